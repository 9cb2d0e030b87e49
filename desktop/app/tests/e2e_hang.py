#!/usr/bin/python3
"""The real launcher, signed in, against a store whose API accepts connections and never answers (run by
CTest under Xvfb, no session bus): after a tour online, the store's API hangs (SIGUSR1) and the tour goes
on for minutes of unanswered requests that time out, with extra calls fired and a reload while calls
are open. The launcher must stay up, say it can't reach the store and show the copies it saved; Play must
still start the installed game at once, and closing the window must end the launcher at once, the game
left running and its queue and sessions files whole. Before all that, the picture server freezes while
the store is first shown: each picture must be fetched once, not once per answer that names it.

With --plain-binary (an optimised launcher without automation, as `scripts/run` builds) the signed-in
data folder is then handed to it, the store still hanging, and it must still run after --plain-seconds."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

import e2e_store as es
from e2e_launcher import ask_to_close, launcher_window

TITLE = "Lantern Keep"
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


def main():
    parser = es.argument_parser()
    parser.add_argument("--hang-seconds", type=float, default=180)
    parser.add_argument("--plain-binary", help="an optimised launcher built without automation")
    parser.add_argument("--plain-seconds", type=float, default=90)
    # The product's bounds; a sanitizer build is given more room.
    parser.add_argument("--play-within", type=float, default=2.0)
    parser.add_argument("--close-within", type=float, default=3.0)
    args = parser.parse_args()
    runner = es.load_runner(args.runner)

    root = pathlib.Path(tempfile.mkdtemp(prefix="tarvel-e2e-hang-"))
    print(f"files of this run: {root}", flush=True)
    # Long enough for the game to outlive the launcher's exit.
    with es.LocalStore(args.store, root / "store", ["--game-seconds=60"]) as store:
        home = es.LauncherHome(root / "launcher", store, keyring=False)
        with es.launcher_session(runner, args.log, home) as app:
            hung = in_window(runner, app, args, store, home)
        if hung and args.plain_binary:
            plain(runner, args, store, home, root)
    held_requests_scenario(runner, args, root)
    return es.finish(runner, args.log)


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
    # Settled: no new picture request for 3 s (the launcher's queued downloads run back to back).
    count, still = -1, 0
    deadline = time.monotonic() + 90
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


def install_owned(runner, app):
    check = runner.check
    app.click("Library", role="link")
    app.wait_for(LIBRARY_LIST, 30)
    app.click("Tidepool", role="link", exact=False)
    check(app.wait_for("document.querySelector('main h1')?.textContent === 'Tidepool'", 30),
          "the owned game's library page opens")
    app.click("Install", role="button")
    # The page's "ready to play" toast needs the queue it last read to still hold the job, which a fast
    # install can outrun; the Play button is what the finished install always leaves.
    installed = es.wait_for(lambda: "Tidepool is ready to play." in app.text()
                            or app.find("Play", role="button", seconds=0) is not None, 180)
    check(installed, "the owned game installs while the store answers")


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
    deadline = time.monotonic() + 120
    while len(hung_api_requests(store)) - held < threads and time.monotonic() < deadline:
        app.run(FIRE)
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
    app.watch("Stop game")
    start = time.monotonic()
    app.click("Play", role="button")
    started = es.wait_for(lambda: app.seen("Stop game"), 120)
    took = time.monotonic() - start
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
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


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


def in_window(runner, app, args, store, home):
    check = runner.check
    check(app.open(args.binary, shots=args.shots), "the launcher opens its page")
    check(app.wait_text("Sign in with Tarvel ID", 30), "signed out, the launcher offers the sign-in")
    app.click("Sign in with Tarvel ID", role="button")
    check(app.wait_text("Signed in as ", 60), "the browser's approval signs in")
    if runner.FAILURES:
        return False
    frozen_pictures(runner, app, store)
    # The pictures' outcome is their own: the rest of the run goes on after it either way.
    failures = len(runner.FAILURES)
    # Online first, so each page has a copy saved.
    app.click("Store", role="link")
    check(app.wait_text(TITLE, 30), "online, the store lists the games")
    app.click(TITLE, role="link", exact=False)
    check(app.wait_for(HEADING, 30), "online, the game's store page opens")
    app.click("Library", role="link")
    check(app.wait_for("document.querySelector('ul[aria-label=\"Your games\"]')?.innerText.includes('Tidepool')",
                       30), "online, the library lists the owned game")
    install_owned(runner, app)
    app.screenshot("online")
    if len(runner.FAILURES) > failures:
        return False

    store.process.send_signal(signal.SIGUSR1)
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
    check(app.wait_text("Offline copy", 60) and app.wait_text("Tidepool", 5),
          "the library shows its saved copy")
    app.click("Store", role="link")
    check(app.wait_text("this is the store as this computer saw it", 60) and app.wait_text(TITLE, 5),
          "the store shows its saved copy")
    app.screenshot("hanging")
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
# the store list must answer, and closing the window end the launcher, whatever is held.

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


def hold(store, *names):
    """From now on the store holds every request to the servers `names` (read and never answered)."""
    (store.folder / "hold").write_text(",".join(names))
    store.process.send_signal(signal.SIGUSR1)


def held(store, server, path_start=""):
    """The requests to `server` whose path starts with `path_start` that the store read and never answered."""
    return [r for r in store.requests() if r.get("server") == server and r.get("status") == 0
            and r.get("path", "").startswith(path_start)]


def timed(app, key, name, args, seconds):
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


def held_requests_scenario(runner, args, root):
    check = runner.check
    bound = args.play_within
    with es.LocalStore(args.store, root / "held-store", ["--game-seconds=4", "--token-seconds=30"]) as store:
        home = es.LauncherHome(root / "held-launcher", store, keyring=False)
        with es.launcher_session(runner, args.log, home) as app:
            check(app.open(args.binary, shots=args.shots), "held requests: the launcher opens its page")
            app.click("Sign in with Tarvel ID", role="button")
            signed_in = app.wait_text("Signed in as ", 60)
            check(signed_in, "held requests: the browser's approval signs in")
            if not signed_in:
                return
            # Online first, so the store list has a copy saved.
            app.click("Store", role="link")
            check(app.wait_text(TITLE, 30), "held requests: online, the store lists the games")
            install_owned(runner, app)
            app.watch("Stop game")
            app.click("Play", role="button")
            started = es.wait_for(lambda: app.seen("Stop game"), 60)
            check(started, "held requests: the game starts")
            if not started:
                return
            # The saves the game writes as it ends go up after its exit: that upload is held.
            hold(store, "saves")
            upload = es.wait_for(lambda: held(store, "api", "/api/v1/games/tidepool/saves"), 90)
            check(upload, f"the after-exit upload of the game's saves is held ({len(upload or [])} requests)")
            took = timed(app, "restore", "plugin:play|restore_backup",
                         {"gameSlug": "tidepool", "backupId": "0000000001000-before-download.zip"}, 60)
            within(check, took, bound, "Restore answers while the after-exit upload is held")

            # A refresh of the session held by the identity service, then the update check by its server.
            hold(store, "saves", "identity", "updates")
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
