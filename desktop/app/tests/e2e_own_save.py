#!/usr/bin/python3
"""This computer's own save uploads never turn into a save conflict, in the real window against the local
store (run by CTest under Xvfb without a session bus). The owned game is installed and played once; then:
1. the store carries out the next play's save commit and resets the connection instead of answering: the
   launcher finds its own revision at the head by itself, with no conflict dialog and no second upload;
2. the next play's commit is answered 15 s late and Play is pressed while that answer is on its way: the
   game starts, with no conflict dialog.
After each, the store's head is this computer's save, in one slot, with one revision per play, each on the
one before. Every check waits for an event (a request in the store's log, a text in the page, the sync
state naming a revision) with a generous time-out."""

import sys
import zipfile

import e2e_store as es
from e2e_heal import SAVES, gate, play_once, signed_in_with_game
from e2e_slow_store import SAFETY, ThisComputer, press_play, revisions, settled, store_state

CONFLICT = "Which saves do you want to keep?"
COMMITS = SAVES + "/default/revisions/"


def posted(store, since, ending):
    return [r for r in store.requests()[since:] if r.get("server") == "api" and r.get("method") == "POST"
            and r.get("path", "").startswith(SAVES) and r.get("path", "").endswith(ending)]


def one_save(runner, store, computer, what, plays):
    """The store holds this computer's save as its head, in one slot, one revision per play."""
    check = runner.check
    state = store_state(store)
    revisions = [r for r in state["revisions"] if r.get("game") == "tidepool"]
    heads = state["heads"].get("tidepool", {})
    check(list(heads) == ["default"], f"{what}: one slot ({heads})")
    check(len(revisions) == plays, f"{what}: one revision per play ({len(revisions)} for {plays} plays)")
    check(all(r["parentId"] == (revisions[i - 1]["id"] if i else None) for i, r in enumerate(revisions)),
          f"{what}: each revision is on the one before ({[(r['id'], r['parentId']) for r in revisions]})")
    head = heads.get("default")
    cloud = None
    if head:
        with zipfile.ZipFile(store.folder / "saves" / f"{head}.zip") as archive:
            names = [n for n in archive.namelist() if n.endswith("progress.sav")]
            cloud = archive.read(names[0]) if names else None
    check(cloud is not None and cloud == computer.save.read_bytes(),
          f"{what}: the store's head ({head}) is this computer's save")
    sync_state = computer.state.read_text()
    check(f'"{head}"' in sync_state and '"conflict": null' in sync_state,
          f"{what}: this computer's sync state names the head and holds no conflict")


def answer_reset(runner, app, store, computer):
    """The commit carried out, its answer reset: the launcher settles on its own revision by itself."""
    check = runner.check
    since = len(store.requests())
    gate(store, f"drop {COMMITS}")
    played = play_once(runner, app, store, "reset: the play")
    dropped = es.wait_for(lambda: posted(store, since, "/commit"), SAFETY)
    gate(store)
    check(dropped, "reset: the store carried out the save's commit and reset its answer")
    if not (played and dropped):
        return False
    done = revisions(store, 2) and settled(runner, store, computer, "reset")
    check(not app.seen(CONFLICT) and CONFLICT not in app.text(), "reset: no conflict dialog")
    check(len(posted(store, since, "/uploads")) == 1, "reset: the save was announced once, no second upload "
                                                      f"({len(posted(store, since, '/uploads'))})")
    app.screenshot("reset-settled")
    return done


def answer_late(runner, app, store, computer):
    """The commit's answer 15 s late, Play pressed while it is on its way: the game starts."""
    check = runner.check
    since = len(store.requests())
    gate(store, f"delay=15000 {COMMITS}")
    played = play_once(runner, app, store, "late: the play")
    # The store logs the commit as soon as it has carried it out, before its late answer leaves.
    out = played and es.wait_for(lambda: posted(store, since, "/commit"), SAFETY)
    check(out, "late: the save's commit is on its way")
    if not out:
        gate(store)
        return False
    press_play(app)
    started = es.wait_for(lambda: app.seen("Stop game") or app.seen(CONFLICT), SAFETY) and app.seen("Stop game")
    check(started, "late: Play pressed while the commit's answer was on its way starts the game")
    check(not app.seen(CONFLICT), "late: no conflict dialog")
    app.screenshot("late-started")
    gate(store)
    ended = started and store.end_game() and es.wait_for(
        lambda: app.find("Play", role="button", seconds=0) is not None, SAFETY)
    check(ended, "late: the game ends by itself once let")
    # That play's save goes up on the revision the commit made.
    return bool(ended) and bool(revisions(store, 4)) and settled(runner, store, computer, "late")


def main():
    args = es.argument_parser().parse_args()
    runner = es.load_runner(args.runner)
    with es.run_folder(runner, "tarvel-e2e-own-save-", f"{args.log}.files") as root, \
            es.LocalStore(args.store, root / "store", ["--hold-games"]) as store:
        home = es.LauncherHome(root / "launcher", store, keyring=False)
        computer = ThisComputer(home)
        with es.launcher_session(runner, args.log, home) as app:
            if signed_in_with_game(runner, app, args):
                app.watch(CONFLICT)
                first = (play_once(runner, app, store, "the first play") and revisions(store, 1)
                         and settled(runner, store, computer, "the first play"))
                if first and answer_reset(runner, app, store, computer):
                    one_save(runner, store, computer, "reset", 2)
                    if answer_late(runner, app, store, computer):
                        one_save(runner, store, computer, "late", 4)
            app.screenshot("end")
    return es.finish(runner, args.log)


if __name__ == "__main__":
    sys.exit(main())
