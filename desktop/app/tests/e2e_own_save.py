#!/usr/bin/python3
"""This computer's own save uploads never turn into a save conflict, in the real window against the local
store (run by CTest under Xvfb without a session bus). The owned game is installed and played once; then:
1. the store carries out the next play's save commit and resets the connection instead of answering: the
   launcher finds its own revision at the head by itself, with no conflict dialog and no second upload;
2. the next play's commit is answered 15 s late and Play is pressed while that answer is on its way: the
   game starts, with no conflict dialog.
After each, the store's head is this computer's save, in one slot, with one revision per play, each on the
one before. Then this computer's save is put back to the first play's and changed, so that Play finds a
conflict with the cloud, and:
3. "Keep both" whose commit's answer is lost says it failed; pressed again it takes the slot the store
   made: one new slot, and no failure said;
4. "Keep this computer's" whose commit's answer is lost, then the launcher closed and started: the game's
   page asks nothing, Play is enabled, and the store has no new revision or slot.
Every check waits for an event (a request in the store's log, a text in the page, the sync
state naming a revision) with a generous time-out."""

import datetime
import os
import sys
import time
import zipfile

import e2e_store as es
from e2e_heal import OWNED, SAVES, gate, open_page, play_once, signed_in_with_game
from e2e_slow_store import SAFETY, ThisComputer, press_play, revisions, settled, store_state

CONFLICT = "Which saves do you want to keep?"
COMMITS = SAVES + "/default/revisions/"
DECISION = "Your saves need a decision."
FAILED = "Couldn't sort out the saves."
KEPT_BOTH = "Kept both. This computer's saves are in the cloud as “"
# The computer's name the launcher gives its cloud saves, and so the start of a "keep both" slot's name.
COMPUTER = "E2E Box"
KEPT_SLOT = "default-e2e-box-"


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


def archive_save(store, revision):
    with zipfile.ZipFile(store.folder / "saves" / f"{revision}.zip") as archive:
        names = [n for n in archive.namelist() if n.endswith("progress.sav")]
        return archive.read(names[0]) if names else None


def tidepool_revisions(store):
    return [r for r in store_state(store)["revisions"] if r.get("game") == "tidepool"]


def conflict_raised(runner, app, computer, stale, what):
    """This computer's save as after the first play, then changed: Play finds both sides changed and
    asks. The save as changed, once the dialog shows."""
    computer.put_back(stale)
    changed = computer.save.read_bytes() + f"changed here before {what}\n".encode()
    computer.save.write_bytes(changed)
    # Changed a while before Play, the folder too (the choice before wrote there): a folder written a
    # moment ago is read only once it rests.
    earlier = time.time_ns() - 60 * 10**9
    for path in (computer.save, computer.save.parent):
        os.utime(path, ns=(earlier, earlier))
    app.click("Play", role="button", seconds=30)
    asked = app.wait_text(CONFLICT, SAFETY)
    runner.check(asked, f"{what}: Play finds the conflict and asks")
    app.screenshot(f"{what}-asked")
    return changed if asked else None


def keep_both_lost(runner, app, store, computer, stale):
    """"Keep both" whose new slot's commit answer is lost, pressed again: one new slot, no failure said."""
    check = runner.check
    mine = conflict_raised(runner, app, computer, stale, "keep-both")
    if mine is None:
        return False
    before = len(tidepool_revisions(store))
    today = datetime.datetime.now(datetime.timezone.utc).date()
    # The slot is named after the date: the one after it too, should the run pass midnight.
    gate(store, "\n".join(f"drop {SAVES}/{KEPT_SLOT}{(today + datetime.timedelta(days=d)).strftime('%Y%m%d')}"
                           "/revisions/" for d in (0, 1)))
    since = len(store.requests())
    told = app.told()
    app.click("Keep both", role="button")
    failed = app.wait_told(FAILED, told, SAFETY)
    commits = [r for r in posted(store, since, "/commit") if f"/saves/{KEPT_SLOT}" in r["path"]]
    gate(store)
    check(failed and commits, f"keep both, its answer lost: the store made the slot ({len(commits)} commits) "
                              f"and the page says it failed ({failed})")
    check(CONFLICT in app.text(), "keep both, its answer lost: the dialog stays open")
    if not (failed and commits):
        return False
    told = app.told()
    app.click("Keep both", role="button")
    kept = app.wait_told(KEPT_BOTH, told, SAFETY)
    check(kept, f"keep both, pressed again: the page says where this computer's saves went ({kept})")
    app.screenshot("keep-both-again")
    # The press's answer is the toast above: any failure said for it would have come before.
    later = app.run("return window.__e2eTold?.texts.slice(arguments[0]) || []", told) or []
    check(not any(t.startswith(FAILED) for t in later), f"keep both, pressed again: no failure said ({later})")
    heads = store_state(store)["heads"].get("tidepool", {})
    new_slots = [s for s in heads if s != "default"]
    made = tidepool_revisions(store)[before:]
    check(len(new_slots) == 1 and new_slots[0].startswith(KEPT_SLOT) and len(made) == 1
          and made[0]["slot"] == new_slots[0],
          f"keep both: one new slot with one revision ({heads}, {[(r['id'], r['slot']) for r in made]})")
    check(bool(kept) and bool(new_slots) and new_slots[0] in kept, "keep both: the page names that slot")
    check(bool(made) and archive_save(store, made[0]["id"]) == mine,
          "keep both: the new slot holds this computer's changed save")
    head = heads.get("default")
    check(computer.save.read_bytes() == archive_save(store, head),
          "keep both: this computer now has the cloud's save")
    done = es.wait_for(lambda: f'"{head}"' in computer.state.read_text()
                       and '"conflict": null' in computer.state.read_text(), SAFETY)
    check(done, "keep both: this computer's sync state names the cloud's head and holds no conflict")
    return bool(kept and done)


def keep_local_lost(runner, app, store, computer, stale):
    """"Keep this computer's" whose commit answer is lost; True once the store carried it out."""
    check = runner.check
    if conflict_raised(runner, app, computer, stale, "keep-local") is None:
        return False
    gate(store, f"drop {COMMITS}")
    since = len(store.requests())
    told = app.told()
    app.click("Keep this computer's", role="button")
    failed = app.wait_told(FAILED, told, SAFETY)
    commits = posted(store, since, "/commit")
    gate(store)
    check(failed and commits, f"keep this computer's, its answer lost: the store carried out the commit "
                              f"({len(commits)}) and the page says it failed ({failed})")
    app.screenshot("keep-local-lost")
    return bool(failed and commits)


def no_question_after_restart(runner, app, args, store, computer, landed):
    """Started again after a keep whose answer was lost: the game's page asks nothing and Play is enabled;
    the store has no new revision or slot."""
    check = runner.check
    check(app.open(args.binary, shots=args.shots), "started again: the launcher opens its page")
    app.watch(CONFLICT, DECISION)
    check(open_page(app, "#/library/tidepool", OWNED), "started again: the game's page opens")
    # The card says "Synced" once the status it shows holds no conflict.
    synced = app.wait_for("[...document.querySelectorAll('.card')].some((c) => c.innerText.includes('Synced '))",
                          SAFETY)
    check(synced, "started again: the cloud-save card says the saves are synced")
    app.screenshot("started-again")
    check(not app.seen(DECISION) and not app.seen(CONFLICT), "started again: no question about the saves, "
                                                             "not even for a moment")
    check(app.enabled("Play", seconds=SAFETY) is True, "started again: Play is enabled")
    state = store_state(store)
    heads = state["heads"].get("tidepool", {})
    check(tidepool_revisions(store)[-1]["id"] == landed and heads.get("default") == landed,
          f"started again: no new revision, the kept one is the head ({heads})")
    check(len(heads) == 2, f"started again: no new slot ({heads})")
    sync_state = computer.state.read_text()
    check(f'"{landed}"' in sync_state and '"conflict": null' in sync_state,
          "started again: this computer's sync state names the kept revision and holds no conflict")


def main():
    args = es.argument_parser().parse_args()
    runner = es.load_runner(args.runner)
    again = f"{args.log}.again"
    with es.run_folder(runner, "tarvel-e2e-own-save-", f"{args.log}.files") as root, \
            es.LocalStore(args.store, root / "store", ["--hold-games"]) as store:
        home = es.LauncherHome(root / "launcher", store, keyring=False)
        home.env["COMPUTERNAME"] = COMPUTER
        computer = ThisComputer(home)
        landed = None
        with es.launcher_session(runner, args.log, home) as app:
            if signed_in_with_game(runner, app, args):
                app.watch(CONFLICT)
                first = (play_once(runner, app, store, "the first play") and revisions(store, 1)
                         and settled(runner, store, computer, "the first play"))
                stale = first and computer.take()
                if first and answer_reset(runner, app, store, computer):
                    one_save(runner, store, computer, "reset", 2)
                    if answer_late(runner, app, store, computer):
                        one_save(runner, store, computer, "late", 4)
                        if (keep_both_lost(runner, app, store, computer, stale)
                                and keep_local_lost(runner, app, store, computer, stale)):
                            landed = tidepool_revisions(store)[-1]["id"]
            app.screenshot("end")
            runner.check(app.stop(), "the launcher ends")
        if landed:
            with es.launcher_session(runner, again, home) as app:
                no_question_after_restart(runner, app, args, store, computer, landed)
                app.screenshot("end-again")
    return es.finish(runner, args.log, *([again] if landed else []))


if __name__ == "__main__":
    sys.exit(main())
