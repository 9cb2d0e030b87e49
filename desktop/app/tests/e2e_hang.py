#!/usr/bin/python3
"""The real launcher, signed in, against a store that stops answering (run by CTest under Xvfb, no session
bus). One launcher goes through these scenarios, each a function called from `in_window`, each printing
the seconds it measured:
- the picture server freezes while the store is first shown: each picture is fetched once;
- the storage sends part of each longer chunk and then holds: Pause, Resume and Cancel change the job at
  once, not when the transfer's idle time-out fires;
- the "Stop game" dialog gives way to a notice when the game ends by itself;
- the store's API stops answering just before Play, nothing yet known to be unreachable: the launch
  waits for it, and "Play now" starts the game that was played before at once from the saved copies;
- minutes of unanswered requests that time out, extra calls fired and a reload while calls are open: the
  launcher stays up, says it can't reach the store and shows the copies it saved; Play still starts the
  game and closing the window ends the launcher at once, the game left running and its queue and
  sessions files whole.

With --plain-binary (an optimised launcher without automation, as `scripts/run` builds) the signed-in
data folder is then handed to it, the store still hanging, and it must still run after --plain-seconds."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import e2e_store as es
from e2e_launcher import ask_to_close, launcher_window

TITLE = "Lantern Keep"
OWNED = "Tidepool"
# The storage sends this many bytes of each longer chunk's first request, then holds it.
STALL = 65536
BANNER = "Can't reach Tarvel right now."
HEADING = "document.querySelector('main h1')?.textContent === " + repr(TITLE)
# Calls left open on purpose: each holds a pool thread until its request times out.
FIRE = """
const T = window.__TARVEL__;
for (const [name, args] of [['plugin:account|store_games', {cursor: null}], ['plugin:account|library', {}],
                            ['plugin:account|game', {slug: 'lantern-keep'}], ['plugin:account|status', {}],
                            ['plugin:play|news', {gameSlug: 'tidepool'}]]) {
  T.invoke(name, args).catch(() => {});
}
return true;"""

# A view with a saved copy answers it after a second and leaves one request of its own to the account's
# workers; a store page never seen has nothing saved, so its call holds a command thread while it waits.
UNSEEN_PAGES = """
const T = window.__TARVEL__;
for (let i = 0; i < 8; i++) {
  T.invoke('plugin:account|store_games', {cursor: `unseen-${Date.now()}-${i}`}).catch(() => {});
}
return true;"""


def main():
    parser = es.argument_parser()
    parser.add_argument("--hang-seconds", type=float, default=180)
    parser.add_argument("--plain-binary", help="an optimised launcher built without automation")
    parser.add_argument("--plain-seconds", type=float, default=90)
    # The product's bounds; a sanitizer build is given more room.
    parser.add_argument("--play-within", type=float, default=2.0)
    parser.add_argument("--close-within", type=float, default=3.0)
    parser.add_argument("--control-within", type=float, default=1.0,
                        help="Pause, Resume and Cancel of a download, in seconds")
    parser.add_argument("--held-launch", choices=["either", "online", "offline"], default="either",
                        help="held requests: which road the launch must take (either: whichever the "
                        "machine's speed gives; offline: its lookups are held past its wait; online: "
                        "the store's answers first teach it the longest wait)")
    parser.add_argument("--only-held", action="store_true", help="run only the held-requests scenario")
    args = parser.parse_args()
    runner = es.load_runner(args.runner)

    with es.run_folder(runner, "tarvel-e2e-hang-", f"{args.log}.files") as root:
        if args.only_held:
            held_requests_scenario(runner, args, root)
            return es.finish(runner, held_log(args))
        # The games run until the run ends them (by a signal, or by letting them end): each outlives the
        # launcher's exit, however long the store takes to hold the calls asked for before it.
        with es.LocalStore(args.store, root / "store", ["--hold-games", f"--stall-chunks={STALL}"]) as store:
            home = es.LauncherHome(root / "launcher", store, keyring=False)
            with es.launcher_session(runner, args.log, home) as app:
                hung = in_window(runner, app, args, store, home)
            if hung and args.plain_binary:
                plain(runner, args, store, home, root)
        held_requests_scenario(runner, args, root)
    return es.finish(runner, args.log, held_log(args))


def hung_requests(store):
    return [r for r in store.requests() if r.get("server") == "api" and r.get("status") == 0]


LAUNCHER_AGENT = "TarvelLauncher/"
LIBRARY_LIST = "document.querySelector('ul[aria-label=\"Your games\"]')?.innerText.includes('Tidepool')"


def picture_requests(store):
    """The launcher's own picture downloads (its page's, the web view's, are not counted)."""
    return [r for r in store.requests() if r.get("server") == "api" and r.get("path", "").startswith("/media/")
            and r.get("agent", "").startswith(LAUNCHER_AGENT)]


def show_game_page(app):
    """The store, then the game's store page: a fresh answer of each, naming the game's pictures."""
    app.click("Store", role="link")
    app.click(TITLE, role="link", exact=False, seconds=30)
    shown = app.wait_for(HEADING, 30)
    app.click("Library", role="link")
    return shown and app.wait_for(LIBRARY_LIST, 30)


def frozen_pictures(runner, app, store):
    """The picture server holds every request while the game's page is first shown, again and again; once
    it answers, each picture is fetched once."""
    check = runner.check
    before = len(picture_requests(store))
    store.process.send_signal(signal.SIGUSR2)
    refreshes = 4
    shown = all([show_game_page(app) for _ in range(refreshes)])
    store.process.send_signal(signal.SIGUSR2)
    shown = show_game_page(app) and shown
    check(shown, f"the game's page shows {refreshes} times while its pictures are held, then once more")
    # The held pictures are answered (and logged) first; then settled: no new picture request for 3 s
    # (the launcher's queued downloads run back to back).
    es.wait_for(lambda: len(picture_requests(store)) > before, 90)
    count, still = -1, 0
    deadline = time.monotonic() + 90 * es.PATIENCE
    while still < 6 and time.monotonic() < deadline:
        now = len(picture_requests(store))
        still = still + 1 if now == count else 0
        count = now
        time.sleep(0.5)
    fetched = picture_requests(store)[before:]
    paths = {r["path"] for r in fetched}
    check(paths, f"the launcher fetched the store's pictures ({len(paths)} of them)")
    check(len(fetched) <= 12 and len(fetched) == len(paths),
          f"each picture was fetched once over {refreshes + 1} refreshes: {len(fetched)} requests for "
          f"{len(paths)} pictures")


def open_library_page(app, title):
    app.click("Library", role="link")
    app.wait_for(LIBRARY_LIST, 30)
    opened = f"document.querySelector('main h1')?.textContent === {title!r}"
    # Records whether a click reached the card's link: one that never did (the pointer's press and its
    # release landing on two different drawings of the list) opened nothing, and is made again, as a user
    # would, with a line in the log. A click that reached it and opened nothing is a fault.
    app.run("const title = arguments[0]; window.__cardClicked = false; document.addEventListener('click', (e) => {"
            " if (e.target.closest?.('a')?.textContent.includes(title)) window.__cardClicked = true;"
            " }, true);", title)
    app.click(title, role="link", exact=False)
    if app.wait_for(opened, 30):
        return True
    if app.wait_for(f"!({opened}) && window.__cardClicked === false && ({LIBRARY_LIST})", 1):
        print(f"note: no click reached the card of {title}; clicked again", flush=True)
        app.click(title, role="link", exact=False)
    return app.wait_for(opened, 30)


def press_play(app):
    """Presses Play: whether the game started (its Stop button shows) and the seconds that took."""
    app.watch("Stop game")
    start = time.monotonic()
    app.click("Play", role="button")
    started = es.wait_for(lambda: app.seen("Stop game"), 120)
    return started, time.monotonic() - start


def install_owned(runner, app):
    """Installs the owned game from its library page while the store answers."""
    check = runner.check
    check(open_library_page(app, OWNED), "the owned game's library page opens")
    app.click("Install", role="button")
    # The page's "ready to play" toast needs the queue it last read to still hold the job, which a fast
    # install can outrun; the Play button is what the finished install always leaves.
    installed = es.wait_for(lambda: f"{OWNED} is ready to play." in app.text()
                            or app.find("Play", role="button", seconds=0) is not None, 180)
    check(installed, "the owned game installs while the store answers")


def part_files(home):
    """What the install has of each chunk under way: a ".part" file's size, or, for a file whose chunks are
    written straight into it, the bytes its tmp holds on the disk (the tmp is made at full size, sparse)."""
    parts = {}
    for part in home.home.rglob("*.part"):
        try:  # a chunk's ".part" is renamed once it is whole, maybe between the listing and this
            parts[part.name[:-len(".part")]] = part.stat().st_size
        except FileNotFoundError:
            pass
    for tmp in home.home.rglob("staging/files/*.tmp"):
        try:
            parts[tmp.name] = tmp.stat().st_blocks * 512
        except FileNotFoundError:
            pass
    return parts


def button_gone(app, name):
    return app.find(name, role="button", seconds=0) is None


def timed(predicate, seconds):
    """(whether `predicate` came true within `seconds`, the seconds it took)."""
    start = time.monotonic()
    shown = es.wait_for(predicate, seconds)
    return bool(shown), time.monotonic() - start


def pause_and_resume_stalled(runner, app, args, home):
    """The owned game's install stalls mid-chunk: Pause ends the transfer at once (not when its idle
    time-out fires), Resume goes on at once, and the install then finishes."""
    check = runner.check
    check(open_library_page(app, OWNED), "the owned game's library page opens")
    app.click("Install", role="button")
    stalled = es.wait_for(lambda: STALL in part_files(home).values(), 60)
    check(stalled, f"the install is under way and stalled, a part file at {STALL} bytes ({part_files(home)})")
    app.click("Pause", role="button")
    paused, took = timed(lambda: app.find("Resume", role="button", seconds=0) is not None, 90)
    check(paused and took <= args.control_within,
          f"Pause of the stalled download shows Resume in {took:.2f} s (at most {args.control_within:g} s)")
    app.screenshot("paused-stalled")
    app.click("Resume", role="button")
    resumed, took = timed(lambda: button_gone(app, "Resume"), 30)
    check(resumed and took <= args.control_within,
          f"Resume goes on with the download in {took:.2f} s (at most {args.control_within:g} s)")
    # The page's "ready to play" toast needs the queue it last read to still hold the job, which a fast
    # install can outrun; the Play button is what the finished install always leaves.
    installed = es.wait_for(lambda: f"{OWNED} is ready to play." in app.text()
                            or app.find("Play", role="button", seconds=0) is not None, 180)
    check(installed, "the resumed install finishes")


def cancel_stalled(runner, app, args, home):
    """A claimed game's install stalls mid-chunk: confirming Cancel on the Downloads page takes the job off
    at once."""
    check = runner.check
    app.click("Store", role="link")
    app.click(TITLE, role="link", exact=False, seconds=30)
    app.wait_for(HEADING, 30)
    app.click("Claim free game", role="button")
    check(app.wait_text("In your library", 30), "the free game is claimed")
    check(open_library_page(app, TITLE), "the claimed game's library page opens")
    before = set(part_files(home))
    app.click("Install", role="button")
    # Each chunk stops at STALL bytes; chunks written into one file add up there (in whole disk blocks), so
    # a file is taken as stalled once it holds that much and no more comes.
    last = {}

    def held_still():
        now = {name: size for name, size in part_files(home).items() if name not in before and size >= STALL}
        still = any(last.get(name) == size for name, size in now.items())
        last.clear()
        last.update(now)
        if not still:
            time.sleep(0.5)  # the next look compares what came meanwhile
        return still

    stalled = es.wait_for(held_still, 60)
    check(stalled, f"the claimed game's install stalls mid-chunk ({part_files(home)})")
    app.click("Downloads", role="link")
    cancel = f"Cancel install of {TITLE}"
    app.click(cancel, role="button", seconds=30)
    app.click("Cancel download", role="button")
    gone, took = timed(lambda: button_gone(app, cancel), 90)
    check(gone and took <= args.control_within,
          f"Cancel takes the stalled download off the queue in {took:.2f} s (at most {args.control_within:g} s)")
    app.screenshot("cancelled-stalled")


def game_pids(home):
    sessions = read_json(data_file(home, "sessions.json")) or {}
    return [s.get("pid") for s in _running_sessions(sessions.get("running", sessions))]


def end_game(pid):
    """Ends the game and what it started, as the game quitting does; only a process that is the game. The
    session names the game's keeper, below which the game leads a process group of its own (a play of an
    earlier version names the game itself)."""
    try:
        if b"tidepool" not in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes():
            return
    except OSError:
        return
    try:
        below = [int(p) for p in pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except (OSError, ValueError):
        below = []
    for process in below or [pid]:
        try:
            group = os.getpgid(process)
            if group == process:
                os.killpg(group, signal.SIGTERM)
            else:
                os.kill(process, signal.SIGTERM)
        except OSError:
            pass


def end_games(app, home):
    for pid in game_pids(home):
        end_game(pid)
    return app.enabled("Play", role="button", seconds=30) is True


DIALOG_OPEN = "document.querySelector('[role=dialog], dialog[open]') !== null"


def stop_dialog_when_game_ends(runner, app, home):
    """The "Stop game" dialog is open when the game ends by itself: it gives way to a notice, and nothing
    says the game couldn't be stopped."""
    check = runner.check
    check(open_library_page(app, OWNED), "the installed game's page opens")
    app.click("Play", role="button")
    check(app.wait_text("Stop game", 30), "Play starts the game while the store answers")
    app.click("Stop game", role="button")
    check(app.wait_for(DIALOG_OPEN, 10), "Stop game asks first")
    pids = game_pids(home)
    check(pids, f"the game's session is stored ({pids})")
    app.watch(f"{OWNED} has already stopped.")
    for pid in pids:
        end_game(pid)
    closed, took = timed(lambda: not app.run(f"return {DIALOG_OPEN};"), 30)
    check(closed, f"the Stop dialog closes once the game ended by itself ({took:.1f} s)")
    if not closed:
        app.click("Cancel", role="button")  # so that the scenarios after this one can go on
    check(app.wait_seen(f"{OWNED} has already stopped.", 10) and "Couldn't stop" not in app.text(),
          "a notice says the game has already stopped")
    check(app.enabled("Play", role="button", seconds=30) is True, "the ended game offers Play again")


def play_from_cold_hang(runner, app, args, store, home):
    """The store's API stops answering just before Play, with nothing yet known to be unreachable: the
    launch waits for it, and "Play now" starts the game played before from the saved copies within the
    bound."""
    check = runner.check
    check(open_library_page(app, OWNED), "the installed game's page opens")
    offered = app.enabled("Play", role="button", seconds=30) is True
    check(offered, "the game played before offers Play")
    if not offered:
        return False
    held = len(hung_requests(store))
    store.process.send_signal(signal.SIGUSR1)
    app.watch("Stop game")
    app.click("Play", role="button")
    # The launch waits for a store that may only be slow; the player goes on without it.
    out = es.wait_for(lambda: len(hung_requests(store)) > held, 60)
    check(out, f"the store holds the launch's requests ({len(hung_requests(store)) - held} of them)")
    check(not app.seen("Stop game"), "the game does not start by itself while the store holds its answers")
    start = time.monotonic()
    app.click("Play now", role="button", exact=False, seconds=30)
    started = es.wait_for(lambda: app.seen("Stop game"), 120)
    took = time.monotonic() - start
    check(started and took <= args.play_within,
          f"\"Play now\" right after the store stopped answering starts the game in {took:.2f} s "
          f"(at most {args.play_within:g} s)")
    app.screenshot("played-cold-hang")
    ended = end_games(app, home)
    check(ended, "the game ends and offers Play again")
    return ended


def data_file(home, name):
    found = sorted(home.data.rglob(name))
    return found[0] if found else None


def read_json(path):
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError, AttributeError):
        return None


def alive(pid):
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except (OSError, IndexError):
        return False


def hung_api_requests(store):
    return [r for r in hung_requests(store) if r.get("path", "").startswith("/api/")]


def hold_pool(check, app, store, when):
    """A user clicking about the store once the launcher tries it again: as many of its calls held by the
    store as the command pool has threads (2 to 8), all sent before what follows."""
    threads = min(max(os.cpu_count() or 2, 2), 8)
    held = len(hung_api_requests(store))
    deadline = time.monotonic() + 120 * es.PATIENCE
    while len(hung_api_requests(store)) - held < threads and time.monotonic() < deadline:
        app.run(FIRE)
        app.run(UNSEEN_PAGES)
        es.wait_for(lambda: len(hung_api_requests(store)) - held >= threads, 1)
    new = len(hung_api_requests(store)) - held
    check(new >= threads, f"{when}, the store holds {new} new calls (the pool has {threads} threads)")


def play_and_close(runner, app, args, home, store):
    """The store hanging and the launcher saying so: Play starts the installed game within the bound,
    and closing the window ends the launcher within the bound, the game still running."""
    check = runner.check
    app.click("Library", role="link")
    app.wait_for(LIBRARY_LIST, 30)
    app.click("Tidepool", role="link", exact=False)
    check(app.enabled("Play", role="button", seconds=30) is True, "the installed game offers Play")
    hold_pool(check, app, store, "before Play")
    started, took = press_play(app)
    check(started and took <= args.play_within,
          f"Play starts the game in {took:.1f} s while the store hangs (at most {args.play_within:.0f} s)")
    sessions_path = data_file(home, "sessions.json")
    sessions = read_json(sessions_path)
    check(sessions is not None, f"the sessions file reads ({sessions_path})")
    pids = [s.get("pid") for s in _running_sessions(sessions or {})]
    check(pids, f"the session of the game is stored ({pids})")
    queue_path = data_file(home, "queue.json")
    queue_before = queue_path.read_bytes() if queue_path else None

    hold_pool(check, app, store, "before closing")
    # Closed as a window manager's close button does.
    window = launcher_window()
    check(window is not None, "the launcher's window is found")
    start = time.monotonic()
    ask_to_close(window)
    ended = es.wait_for(lambda: not app.running(), 180)
    took = time.monotonic() - start
    app.stop(seconds=30)
    check(ended and took <= args.close_within,
          f"closing the window ends the launcher in {took:.1f} s while the store hangs "
          f"(at most {args.close_within:.0f} s)")
    check(any(alive(pid) for pid in pids), "the game runs on after the launcher closed")
    after = read_json(sessions_path)
    # The game's record is kept up to date while it runs; which session and process it names stays.
    def ids(records):
        return sorted((r.get("id"), r.get("pid")) for r in _running_sessions(records or {}))

    check(after is not None and ids(after) == ids(sessions) and ids(after),
          f"the sessions file is whole and still holds the running game ({ids(after)})")
    check(queue_path is not None and read_json(queue_path) is not None
          and queue_path.read_bytes() == queue_before, f"the queue file is whole and unchanged ({queue_path})")
    for pid in pids:
        end_game(pid)


def _running_sessions(sessions):
    """The running-session records, wherever the file keeps them."""
    found = []

    def walk(value):
        if isinstance(value, dict):
            if "pid" in value and "gameSlug" in value:
                found.append(value)
            for item in value.values():
                walk(item)
        elif isinstance(value, list):
            for item in value:
                walk(item)

    walk(sessions)
    return found


def tour(app):
    """Store, a game's page, library and downloads, as a user clicks through them; True while the
    launcher runs."""
    for link, shown in (("Store", None), (TITLE, HEADING), ("Library", None), ("Downloads", None)):
        if not app.running():
            return False
        if app.find(link, "link", exact=False, seconds=5) is not None:
            app.click(link, role="link", exact=False, seconds=5)
        if shown:
            app.wait_for(shown, 3)
        time.sleep(1)  # a user reading the page, while its calls are out
    return app.running()


def sign_in(runner, app, args):
    check = runner.check
    check(app.open(args.binary, shots=args.shots), "the launcher opens its page")
    check(app.wait_text("Sign in with Tarvel ID", 30), "signed out, the launcher offers the sign-in")
    app.watch("Signed in as ")
    app.click("Sign in with Tarvel ID", role="button")
    check(app.wait_seen("Signed in as ", 60), "the browser's approval signs in")
    return not runner.FAILURES


def online_tour(runner, app):
    """Online first, so each page has a copy saved."""
    check = runner.check
    app.click("Store", role="link")
    check(app.wait_text(TITLE, 30), "online, the store lists the games")
    app.click(TITLE, role="link", exact=False)
    check(app.wait_for(HEADING, 30), "online, the game's store page opens")
    app.click("Library", role="link")
    check(app.wait_for(LIBRARY_LIST, 30), "online, the library lists the owned game")


def hang_tour(runner, app, args, store):
    """Minutes of a hanging store: tours with extra calls fired and a reload while calls are open; then
    the pages show their saved copies. True while the launcher runs."""
    check = runner.check
    start = time.monotonic()
    rounds = 0
    reloaded = False
    while time.monotonic() - start < args.hang_seconds:
        if not app.running():
            break
        app.run(FIRE)
        if not tour(app):
            break
        rounds += 1
        if not reloaded and hung_requests(store) and time.monotonic() - start > 20 and app.running():
            # A new document while calls of the old one are still open: their answers find no page.
            app.run(FIRE)
            app.run("location.reload(); return true;")
            app.wait_for("document.querySelector('nav[aria-label=Main]') !== null", 30)
            reloaded = True
        if app.find("Try again", role="button", seconds=0.5) is not None:
            app.click("Try again", role="button", seconds=2)
    lasted = time.monotonic() - start
    alive = app.running()
    hung = hung_requests(store)
    check(alive, f"the launcher still runs after {lasted:.0f} s of a hanging store ({rounds} tours)")
    check(len(hung) >= 3, f"the store held the launcher's requests unanswered ({len(hung)} of them)")
    check(reloaded, "the page was reloaded while calls were open")
    if not alive:
        return False
    app.click("Library", role="link")
    check(app.wait_text(BANNER, 60), "the offline banner says the store can't be reached")
    check(app.wait_text("Offline copy", 60) and app.wait_text(OWNED, 5), "the library shows its saved copy")
    app.click("Store", role="link")
    check(app.wait_text("this is the store as this computer saw it", 60) and app.wait_text(TITLE, 5),
          "the store shows its saved copy")
    app.screenshot("hanging")
    return True


def in_window(runner, app, args, store, home):
    if not sign_in(runner, app, args):
        return False
    # Each scenario's outcome is its own: the next goes on after it either way, as long as the game is
    # installed and the launcher runs.
    frozen_pictures(runner, app, store)
    online_tour(runner, app)
    pause_and_resume_stalled(runner, app, args, home)
    cancel_stalled(runner, app, args, home)
    stop_dialog_when_game_ends(runner, app, home)
    app.screenshot("online")
    # From here on the store's API holds every request.
    if not play_from_cold_hang(runner, app, args, store, home) or not hang_tour(runner, app, args, store):
        return False
    play_and_close(runner, app, args, home, store)
    return not runner.FAILURES


def plain(runner, args, store, home, root):
    """The optimised launcher on the signed-in data folder; its standard error goes to `root`."""
    check = runner.check
    before = len(hung_requests(store))
    env = dict(home.env, WEBKIT_DISABLE_COMPOSITING_MODE="1")
    with open(root / "plain.err", "wb") as err:
        process = subprocess.Popen([args.plain_binary], env=env, stdout=err, stderr=err)
        ended = None
        deadline = time.monotonic() + args.plain_seconds
        while ended is None and time.monotonic() < deadline:
            time.sleep(0.5)
            ended = process.poll()
        check(ended is None, f"the optimised launcher still runs after {args.plain_seconds:.0f} s of a hanging "
                             f"store (exit status {ended})")
        check(len(hung_requests(store)) > before,
              f"it met the hanging store ({len(hung_requests(store)) - before} requests held)")
        if ended is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


# --- Closing, Restore and the account's status while requests are held --------------------------------
# One launcher start against a store of its own whose tokens are stale at once (each request of the
# launcher refreshes the session first): a game's after-exit upload held, then the identity service and
# the update server too, each from its first request on; Restore, the account's status and profile and
# the store list must answer, and closing the window end the launcher, whatever is held. The game runs
# until the test, its hold in place, lets it end; its launch may go online or, on a machine too slow for
# the launch's wait, offline, and both roads must pass (--held-launch makes it take one).

# Starts a command of the page and keeps its round trip, in milliseconds, under `window.__held[key]`
# (negative when it was refused).
TIMED = """
const [key, name, args] = arguments;
const T = window.__TARVEL__;
window.__held = window.__held || {};
window.__held[key] = null;
const start = performance.now();
T.invoke(name, args).then(() => { window.__held[key] = performance.now() - start; },
                          () => { window.__held[key] = -(performance.now() - start); });
return true;"""


TOKEN_SECONDS = 30


def hold(store, *names):
    """From now on the store holds every request to the servers `names` (read and never answered)."""
    (store.folder / "hold").write_text(",".join(names))
    store.process.send_signal(signal.SIGUSR1)


def held(store, server, path_start=""):
    """The requests to `server` whose path starts with `path_start` that the store read and never answered."""
    return [r for r in store.requests() if r.get("server") == server and r.get("status") == 0
            and r.get("path", "").startswith(path_start)]


def timed_command(app, key, name, args, seconds):
    """Runs the page's command `name`; its round trip in seconds, or None when it did not end in time."""
    app.run(TIMED, key, name, args)
    return timed_result(app, key, seconds)


def timed_result(app, key, seconds):
    """The round trip of the command started under `key`, once it ended; None when it did not in time."""
    value = es.wait_for(lambda: app._quiet("return window.__held && window.__held[%s]" % json.dumps(key)),
                        seconds)
    return abs(value) / 1000 if value else None


def within(check, took, bound, what):
    shown = "no answer" if took is None else f"{took:.2f} s"
    check(took is not None and took <= bound, f"{what}: {shown} (at most {bound:.0f} s)")


SAVES = "/api/v1/games/tidepool/saves"


def held_log(args):
    """The held-requests launcher's own log beside the first one's."""
    return f"{args.log}.held"


def launch_road(runner, app, args, store):
    """Presses Play on the open library page, the launch made to take the road `--held-launch` asks for.
    Which road it took (its cloud-save step asks the store only online), or None when no game started."""
    check = runner.check
    if args.held_launch == "online":
        # Answers this slow teach the launcher the longest wait for the store it gives a launch.
        store.gate("delay=2500 /api/v1/library")
        check(timed_command(app, "slow", "plugin:account|library", {}, 60) is not None,
              "held requests: a slow library answer")
        store.gate()
    elif args.held_launch == "offline":
        # The launch's library lookup is answered only once the game runs: past the launch's wait.
        store.gate("wait /api/v1/library")
    before = len(store.requests())
    app.watch("Stop game")
    app.click("Play", role="button")
    started = es.wait_for(lambda: app.seen("Stop game"), 60)
    store.gate()
    check(started, "held requests: the game starts")
    if not started:
        return None
    asked = [r for r in store.requests()[before:]
             if r.get("method") == "GET" and r.get("path", "").startswith(SAVES)]
    road = "online" if asked else "offline"
    check(args.held_launch in ("either", road), f"held requests: the launch went {road}")
    return road


def held_requests_scenario(runner, args, root):
    check = runner.check
    bound = args.play_within
    # The games run until the test lets them end; every token is stale at once, so each request of the
    # launcher refreshes its session first.
    with es.LocalStore(args.store, root / "held-store", ["--hold-games", f"--token-seconds={TOKEN_SECONDS}"]) as store:
        home = es.LauncherHome(root / "held-launcher", store, keyring=False)
        with es.launcher_session(runner, held_log(args), home) as app:
            check(app.open(args.binary, shots=args.shots), "held requests: the launcher opens its page")
            app.watch("Signed in as ")
            app.click("Sign in with Tarvel ID", role="button")
            signed_in = app.wait_seen("Signed in as ", 60)
            check(signed_in, "held requests: the browser's approval signs in")
            if not signed_in:
                return
            # Online first, so the store list and the game's page have copies saved: a launch that goes
            # offline then still knows where the game keeps its saves, and uploads them after its exit.
            app.click("Store", role="link")
            check(app.wait_text(TITLE, 30), "held requests: online, the store lists the games")
            app.click(OWNED, role="link", exact=False, seconds=30)
            check(app.wait_for(f"document.querySelector('main h1')?.textContent === {OWNED!r}", 30),
                  "held requests: online, the owned game's store page opens")
            install_owned(runner, app)
            road = launch_road(runner, app, args, store)
            if road is None:
                return
            # The saves the game writes as it ends go up after its exit: that upload is held, the hold in
            # place before the game is let end.
            hold(store, "saves")
            check(store.end_game(), "held requests: the game ends when the test lets it")
            upload = es.wait_for(lambda: held(store, "api", SAVES), 90)
            check(upload, f"the after-exit upload of the game's saves is held ({len(upload or [])} requests, "
                          f"{road} launch)")
            took = timed_command(app, "restore", "plugin:play|restore_backup",
                         {"gameSlug": "tidepool", "backupId": "0000000001000-before-download.zip"}, 60)
            within(check, took, bound, "Restore answers while the after-exit upload is held")

            # A refresh of the session held by the identity service, then the update check by its server.
            hold(store, "saves", "identity", "updates")
            # A token is renewed only in the last quarter of its life: it gets there while the identity
            # service holds, so the next request's renewal is held (the age of a token has no event).
            time.sleep(TOKEN_SECONDS * 3 / 4 + 1)
            app.run(TIMED, "library", "plugin:account|library", {})
            refresh = es.wait_for(lambda: held(store, "id"), 30)
            check(refresh, f"a refresh of the session is held by the identity service ({len(refresh or [])})")
            # All at once, while the refresh is held: none may wait on it.
            views = {"status": ("plugin:account|status", {}), "store": ("plugin:account|store_games", {"cursor": None}),
                     "me": ("plugin:account|me", {})}
            for key, (name, call_args) in views.items():
                app.run(TIMED, key, name, call_args)
            start = time.monotonic()
            app.click("Store", role="link")
            shown = app.wait_text(TITLE, 60)
            took = time.monotonic() - start if shown else None
            for key, what in (("status", "the account's status answers"), ("store", "the store's list answers"),
                              ("me", "the profile answers")):
                within(check, timed_result(app, key, 60), bound, f"{what} while a refresh is held")
            within(check, took, bound, "the store list shows while a refresh is held")
            app.click("Settings", role="link")
            checking = None
            for _ in range(3):  # a click while the page still settles can miss the button
                app.click("Check now", role="button", seconds=30)
                checking = es.wait_for(lambda: held(store, "api", "/api/v1/launcher/update"), 10)
                if checking:
                    break
            check(checking, "Settings' \"Check now\" is held by the update server")
            app.screenshot("held-requests")

            window = launcher_window()
            check(window is not None, "held requests: the launcher's window is found")
            start = time.monotonic()
            ask_to_close(window)
            ended = es.wait_for(lambda: not app.running(), 180)
            took = time.monotonic() - start if ended else None
            app.stop(seconds=30)
            within(check, took, args.close_within,
                   "closing the window ends the launcher with an upload, a refresh and an update check held")


if __name__ == "__main__":
    sys.exit(main())
