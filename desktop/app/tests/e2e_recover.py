#!/usr/bin/python3
"""The real launcher against the local store when things go wrong, in the real window with the mouse only
(run by CTest under Xvfb, without a session bus: every home keeps its sign-in in its own encrypted file).

- `two-computers`: two data folders signed in as the same person. The second finds the first one's save;
  then the save changes on both sides, the first one's Play raises the conflict dialog and "Keep both"
  leaves both saves in the store (one in a new slot) and a backup on disk.
- `download`: the launcher is killed (SIGKILL) in the middle of a download and started again: it resumes
  each cut-off chunk with a Range request from its part file's size and fetches nothing else again; the
  game ends installed and playable. Then it is killed while the game runs: the next start picks the
  session up and its play time is reported once.
- `swap`: the launcher is killed in the middle of the install's swap (held there by a preloaded rename
  hook) and started again: the game ends installed and playable, with no chunk fetched again.

Every step leaves a screenshot in the shots folder; the store's log and state are asserted."""

import contextlib
import json
import os
import pathlib
import sys
import time
import zipfile

import e2e_store as es

GAME, TITLE = "tidepool", "Tidepool"
SAVE_FOLDER = pathlib.Path(".local/share/tarvel-local-games") / GAME


class Run:
    """What every scenario shares: the arguments, the checks, one log per launcher session."""

    def __init__(self, args, runner, root):
        self.args = args
        self.runner = runner
        self.check = runner.check
        self.root = root
        self.logs = []
        self.shots = 0

    @contextlib.contextmanager
    def launcher(self, env):
        log = pathlib.Path(f"{self.args.log}.{len(self.logs) + 1}")
        self.logs.append(log)
        with es.launcher_session(self.runner, log, env) as app:
            yield app

    def open(self, app):
        app.shot_count = self.shots  # numbered on across launcher sessions
        opened = app.open(self.args.binary, shots=self.args.shots)
        self.check(opened, "the launcher opens its page")
        return opened

    def finish(self):
        for log in self.logs:
            reports = self.runner.sanitizer_reports(log)
            self.check(not reports, f"no sanitizer reports in {log.name} ({reports[:3]})")
        print(f"{len(self.runner.PASSES)} passed, {len(self.runner.FAILURES)} failed", flush=True)
        return 1 if self.runner.FAILURES else 0


def new_home(run, store, name):
    home = es.LauncherHome(run.root / name, store, keyring=False)
    home.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    return home


def shot(run, app, name):
    app.shot_count = max(app.shot_count, run.shots)
    app.screenshot(name)
    run.shots = app.shot_count


def store_state(store):
    return json.loads((store.folder / "state.json").read_text())


def playtime_reports(store):
    return [r for r in store.requests() if r["method"] == "POST" and r["path"] == "/api/v1/playtime"]


def zip_files(path):
    with zipfile.ZipFile(path) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


def sign_in(run, app, who):
    run.check(app.wait_text("Sign in with Tarvel ID", 30), f"{who}: signed out, the launcher offers the sign-in")
    app.watch("Signed in as ")
    app.click("Sign in with Tarvel ID", role="button")
    signed = app.wait_seen("Signed in as ", 60)
    run.check(signed, f"{who}: the browser's approval signs in")
    return signed


def open_game(run, app, who):
    app.click("Library", role="link")
    listed = app.wait_for("document.querySelector('ul[aria-label=\"Your games\"]')?.innerText.includes("
                          f"{TITLE!r})", 30)
    run.check(listed, f"{who}: the library lists the game")
    heading = f"document.querySelector('main h1')?.textContent === {TITLE!r}"
    shown = False
    for _ in range(3):  # a card re-rendered by a library refresh under the pointer misses the click
        app.click(TITLE, role="link", exact=False)
        shown = app.wait_for(heading, 10)
        if shown:
            break
    run.check(shown, f"{who}: the game's page opens")
    if not shown:
        shot(run, app, f"{who}-no-game-page")
    return shown


def install(run, app, who):
    app.watch(f"{TITLE} is downloading.", f"{TITLE} is ready to play.")
    app.click("Install", role="button")
    run.check(app.wait_seen(f"{TITLE} is downloading."), f"{who}: Install starts the download")
    shot(run, app, f"{who}-installing")
    ready = app.wait_seen(f"{TITLE} is ready to play.", 180)
    run.check(ready, f"{who}: the game installs and is ready to play")
    if not ready:
        print(app.text(), flush=True)
    return ready


def play(run, app, who):
    """Plays the game through the page, lets it end once it shows as running; True when it ran and ended."""
    if not app.click("Play", role="button"):
        return False
    running = app.wait_text("Stop game", 30)
    run.check(running, f"{who}: Play starts the game (\"Stop game\" shows)")
    ended = running and run.store.end_game() and app.wait_gone("Stop game", 60)
    run.check(ended, f"{who}: the game ends by itself once let")
    return ended


def wait_installed(app):
    """Whether the library comes to list the game as installed (a job that finished before the page
    listened shows no toast)."""
    app.click("Library", role="link")
    return app.wait_text("Installed · 1.0.0", 120)


def wait_revisions(store, count, seconds=60):
    return es.wait_for(lambda: (lambda s: s if len(s["revisions"]) >= count else None)(store_state(store)),
                       seconds)


# --- two computers ---------------------------------------------------------------------------------
def two_computers(run, store):
    check = run.check
    first, second = new_home(run, store, "first"), new_home(run, store, "second")
    first_save, second_save = first.home / SAVE_FOLDER / "progress.sav", second.home / SAVE_FOLDER / "progress.sav"

    with run.launcher(first.env) as app:
        if not (run.open(app) and sign_in(run, app, "first") and open_game(run, app, "first")
                and install(run, app, "first") and play(run, app, "first")):
            return
        state = wait_revisions(store, 1)
        check(state is not None, "first: the save reaches the store")
        if state is None:
            return
        first_revision = state["revisions"][0]
        check(zip_files(store.folder / "saves" / f"{first_revision['id']}.zip").get("progress.sav")
              == first_save.read_bytes(), "first: the store holds this computer's save")
        shot(run, app, "first-computer-played")
        check(app.stop(), "first: the launcher ends")

    with run.launcher(second.env) as app:
        if not (run.open(app) and sign_in(run, app, "second") and open_game(run, app, "second")
                and install(run, app, "second")):
            return
        check(not second_save.exists(), "second: no save on this computer before playing")
        if not play(run, app, "second"):
            return
        state = wait_revisions(store, 2)
        check(state is not None, "second: its save reaches the store")
        if state is None:
            return
        second_revision = state["revisions"][1]
        played = second_save.read_bytes()
        check(played.startswith(first_save.read_bytes()) and len(played) > first_save.stat().st_size,
              "second: the first computer's save came down before the game ran and the game added to it")
        check(second_revision["parentId"] == first_revision["id"]
              and second_revision["slot"] == first_revision["slot"],
              f"second: its revision follows the first one's in the same slot ({second_revision})")
        shot(run, app, "second-computer-played")
        check(app.stop(), "second: the launcher ends")

    # Played on the first computer meanwhile, away from the launcher: both sides changed.
    mine = first_save.read_bytes() + b"played offline on the first computer\n"
    first_save.write_bytes(mine)
    # Played a while ago: a folder written a moment ago is read only once it rests.
    earlier = time.time_ns() - 60 * 10**9
    os.utime(first_save, ns=(earlier, earlier))
    backups = first.data / "play" / "backups" / GAME
    with run.launcher(first.env) as app:
        if not (run.open(app) and open_game(run, app, "first again")):
            return
        app.click("Play", role="button")
        asked = app.wait_text("Which saves do you want to keep?", 60)
        check(asked, "first again: Play raises the conflict dialog")
        check(app.find("Playing", role="button", seconds=1) is None, "first again: the game did not start")
        shot(run, app, "conflict-dialog")
        if not asked:
            return
        # The dialog is the one answer to the refused launch: its failed play state, which comes before
        # the answer, adds no toast over the dialog's buttons.
        shown = app.toasts()
        check(not any("couldn't start" in t for t in shown), f"first again: no toast besides the dialog ({shown})")
        # The toasts that stay (the conflict's own) keep to their row below the page: the dialog's buttons
        # take the click with them still there.
        app.watch("Kept both. This computer's saves are in the cloud as “")
        check(app.click("Keep both", role="button"), "first again: \"Keep both\" is clicked")
        kept = app.wait_seen("Kept both. This computer's saves are in the cloud as “", 60)
        check(kept, "first again: \"Keep both\" says where this computer's saves went")
        shot(run, app, "kept-both")
        state = wait_revisions(store, 3)
        check(state is not None and len(state["revisions"]) == 3, "keep both: one new revision in the store")
        if state is None:
            return
        slots = state["heads"].get(GAME, {})
        slot = first_revision["slot"]
        new_slots = [s for s in slots if s != slot]
        check(slots.get(slot) == second_revision["id"] and len(new_slots) == 1,
              f"keep both: the slot still holds the second computer's revision, beside one new slot ({slots})")
        kept_revision = state["revisions"][2]
        check(new_slots and kept_revision["slot"] == new_slots[0] and slots[new_slots[0]] == kept_revision["id"]
              and kept_revision["parentId"] is None,
              f"keep both: this computer's saves are the new slot's first revision ({kept_revision})")
        check(new_slots and any(new_slots[0] in t for t in app.seen_toasts()),
              "keep both: the toast names the new slot")
        check(zip_files(store.folder / "saves" / f"{kept_revision['id']}.zip").get("progress.sav") == mine,
              "keep both: the new slot holds this computer's changed save")
        check(first_save.read_bytes() == second_save.read_bytes(),
              "keep both: this computer now has the cloud's save (the second computer's)")
        made = sorted(backups.glob("*-before-keep-cloud.zip")) if backups.exists() else []
        check(len(made) == 1 and zip_files(made[0]).get("progress.sav") == mine,
              f"keep both: a backup of this computer's save was made first ({made})")
        ids = [r["id"] for r in state["revisions"]]
        check(len(set(ids)) == 3 and all((store.folder / "saves" / f"{i}.zip").exists() for i in ids),
              f"no save revision lost: every one is kept ({ids})")

        # With the conflict settled the game plays again and its save follows the slot's head.
        if play(run, app, "first again"):
            state = wait_revisions(store, 4)
            check(state is not None and state["revisions"][3]["parentId"] == second_revision["id"],
                  "after keep both, the next save follows the second computer's revision")
        shot(run, app, "played-after-keep-both")
        counts = es.wait_for(
            lambda: (lambda c: c if len(c) == 3 else None)(store_state(store)["sessionReports"]), 60)
        check(counts and all(n == 1 for n in counts.values()),
              f"each of the three sessions reached the store in exactly one report ({counts})")
        app.stop()


# --- crash during a download and during play ---------------------------------------------------------
def part_files(home):
    return {p.name[:-len(".part")]: p.stat().st_size for p in home.home.rglob("*.part")}


def process_ended(pid):
    """Gone, or a zombie nobody reaped yet."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def chunk_files(home):
    return {p.name for p in home.home.rglob("staging/chunks/*") if not p.name.endswith(".part")}


def storage_gets(requests):
    return [r for r in requests if r["server"] == "storage" and r["path"].startswith("/chunks/")]


def download_then_play(run, store, stall):
    check = run.check
    home = new_home(run, store, "home")
    with run.launcher(home.env) as app:
        if not (run.open(app) and sign_in(run, app, "download") and open_game(run, app, "download")):
            return
        app.watch(f"{TITLE} is downloading.")
        app.click("Install", role="button")
        check(app.wait_seen(f"{TITLE} is downloading."), "Install starts the download")
        # The store stops each longer chunk after `stall` bytes: the part file stops growing there.
        stalled = es.wait_for(lambda: stall in part_files(home).values(), 60)
        check(stalled, f"the download is under way, a part file at {stall} bytes ({part_files(home)})")
        shot(run, app, "downloading")
        app.kill()
        check(not app.running(), "the launcher is killed mid-download")
    parts, done = part_files(home), chunk_files(home)
    before = len(store.requests())
    check(parts and not (set(parts) & done), f"part files stay after the kill ({parts}, done {sorted(done)})")

    with run.launcher(home.env) as app:
        if not run.open(app):
            return
        check(wait_installed(app), "restarted, the download resumes by itself and the game is installed")
        shot(run, app, "installed-after-restart")
        after = storage_gets(store.requests()[before:])
        for sha, size in parts.items():
            asked = [r for r in after if r["path"] == f"/chunks/{sha}"]
            check(len(asked) == 1 and asked[0]["range"] == (f"bytes={size}-" if size else None)
                  and asked[0]["status"] == (206 if size else 200),
                  f"the cut-off chunk is asked for once more, from its part file's size {size} ({asked})")
        again = [r["path"] for r in after if r["path"][len("/chunks/"):] in done]
        check(not again, f"no chunk finished before the kill is fetched again ({again})")
        everything = storage_gets(store.requests())
        whole = {}
        for r in everything:
            if r["range"] is None:
                whole[r["path"]] = whole.get(r["path"], 0) + 1
        check(all(n == 1 for n in whole.values()), f"no chunk is fetched whole twice ({whole})")

        if not open_game(run, app, "restarted") or not app.click("Play", role="button"):
            return
        check(app.wait_text("Stop game", 30), "the installed game plays")
        sessions_file = home.data / "play" / "sessions.json"
        running = es.wait_for(lambda: json.loads(sessions_file.read_text()).get("running") if sessions_file.exists()
                              else None, 10)
        check(running and len(running) == 1, f"the session is kept as running ({running})")
        if not running:
            return
        session, pid = running[0]["id"], running[0]["pid"]
        shot(run, app, "playing-before-kill")
        app.kill()
        check(not app.running(), "the launcher is killed while the game runs")
    check(store.end_game() and es.wait_for(lambda: process_ended(pid), 60),
          "the game runs on its own and ends once let")
    check(not any(session in r.get("sessions", []) for r in playtime_reports(store)),
          "the killed launcher never reported the session")

    with run.launcher(home.env) as app:
        if not run.open(app):
            return
        named = es.wait_for(lambda: [r for r in playtime_reports(store) if session in r.get("sessions", [])], 60)
        check(named and named[0]["status"] == 200, f"the next start picks the session up and reports it ({named})")
        # One more session, reported on its own: the picked-up one must not come again with it.
        played = open_game(run, app, "after restart") and play(run, app, "after restart")
        counts = es.wait_for(lambda: (lambda c: c if len(c) == 2 else None)(store_state(store)["sessionReports"]),
                             60) if played else None
        check(counts and counts.get(session) == 1 and all(n == 1 for n in counts.values()),
              f"both sessions reached the store, each in exactly one report ({counts})")
        check(app.wait_text("Less than a minute", 30), "the play time card shows the play")
        shot(run, app, "played-after-restart")
        app.stop()


# --- crash during the swap ----------------------------------------------------------------------------
def swap(run, store):
    check = run.check
    home = new_home(run, store, "home")
    mark = run.root / "held-rename"
    held_env = dict(home.env, LD_PRELOAD=run.args.hold_rename, TARVEL_HOLD_RENAME_FROM="/.tarvel/staging/files/",
                    TARVEL_HOLD_RENAME_NOT_TO="/.tarvel/", TARVEL_HOLD_RENAME_MARK=str(mark),
                    ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                        "verify_asan_link_order=0"])))
    with run.launcher(held_env) as app:
        if not (run.open(app) and sign_in(run, app, "swap") and open_game(run, app, "swap")):
            return
        app.watch(f"{TITLE} is downloading.")
        app.click("Install", role="button")
        check(app.wait_seen(f"{TITLE} is downloading."), "Install starts the download")
        shot(run, app, "installing")
        held = es.wait_for(mark.exists, 120)
        check(held, "the install reaches its swap and is held after its first file moved in")
        if not held:
            return
        source, target = mark.read_text().splitlines()[:2]
        game = pathlib.Path(source[:source.index("/.tarvel/")])
        check((game / ".tarvel" / "journal.json").exists() and pathlib.Path(target).exists(),
              f"mid-swap: the journal is written and one file stands in place ({target})")
        shot(run, app, "held-in-swap")
        app.kill()
        check(not app.running(), "the launcher is killed mid-swap")
    before = len(store.requests())

    # Started again with the swap's roll-back held at its first move back: the game's page says why
    # nothing happens yet. Killed there, the next start rolls back and finishes as if this one never ran.
    rolling_mark = run.root / "held-roll-back"
    rolling_env = dict(held_env, TARVEL_HOLD_RENAME_FROM=f"/{GAME}/", TARVEL_HOLD_RENAME_NOT_TO="",
                       TARVEL_HOLD_RENAME_MARK=str(rolling_mark))
    with run.launcher(rolling_env) as app:
        if not run.open(app):
            return
        check(es.wait_for(rolling_mark.exists, 60), "restarted, the roll-back is held at its first move back")
        if open_game(run, app, "rolling-back"):
            check(app.wait_text("Putting back an interrupted update…", 30),
                  "the game's page says its interrupted update is being put back")
        shot(run, app, "rolling-back")
        app.kill()

    with run.launcher(home.env) as app:
        if not run.open(app):
            return
        check(wait_installed(app), "restarted, the install finishes by itself")
        check(not (game / ".tarvel" / "journal.json").exists(), "the swap's journal is gone")
        installed = json.loads((game / ".tarvel" / "installed.json").read_text())
        check(installed.get("gameSlug") == GAME, f"the installed state names the game ({installed.get('gameSlug')})")
        files = sorted(str(p.relative_to(game)) for p in game.rglob("*") if p.is_file() and ".tarvel" not in p.parts)
        check(files == ["README.txt", f"bin/{GAME}.sh", "data/world.dat"],
              f"every file of the build is in place ({files})")
        again = storage_gets(store.requests()[before:])
        check(not again, f"no chunk is fetched again after the restart ({[r['path'] for r in again]})")
        shot(run, app, "installed-after-swap-kill")
        save = home.home / SAVE_FOLDER / "progress.sav"
        if open_game(run, app, "restarted") and play(run, app, "restarted"):
            check(save.exists() and save.read_text().startswith("played "), "the installed game runs and saves")
        shot(run, app, "played-after-swap-kill")
        app.stop()


def main():
    parser = es.argument_parser()
    parser.add_argument("scenario", choices=["two-computers", "download", "swap"])
    parser.add_argument("--hold-rename", help="the rename hook to preload (swap)")
    args = parser.parse_args()
    runner = es.load_runner(args.runner)
    # The shots of this run only.
    for old in pathlib.Path(args.shots).glob("*.png"):
        old.unlink()
    stall = 65536
    # Each game runs until the test lets it end: a launcher is killed while one runs, whatever the speed.
    options = {"two-computers": [], "download": [f"--stall-chunks={stall}"], "swap": []}[args.scenario]
    with es.run_folder(runner, f"tarvel-e2e-{args.scenario}-", f"{args.log}.files") as root, \
            es.LocalStore(args.store, root / "store", ["--hold-games", *options]) as store:
        run = Run(args, runner, root)
        run.store = store
        if args.scenario == "two-computers":
            two_computers(run, store)
        elif args.scenario == "download":
            download_then_play(run, store, stall)
        else:
            swap(run, store)
    return run.finish()


if __name__ == "__main__":
    sys.exit(main())
