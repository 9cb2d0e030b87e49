#!/usr/bin/python3
"""The real launcher against the local store (its game held until the test lets it end), run by CTest under
Xvfb without a session bus: the process that keeps the game's processes is killed from outside while the
game plays, as a task manager's "End process" does. The page still shows the game playing with Stop, and
Stop says "Stopping…" with Stop off while it waits (the game ignores the polite signal, so it waits), ends
every process of the game and gives Play back; its end is said once, when the game has ended.
Then Stop is confirmed and the launcher closed, and once more killed, as soon as the page says it is
stopping, while the game ignores the polite signal: the game is gone within 15 s of the confirm, its play is
recorded as ended, and the page opened again never shows the game playing. Last the launcher is closed by
its window while the game plays, and once more ended by the system (SIGTERM, as at a logout), each time the
game ending while no launcher runs: the play is stored as long as it ran up to the close, within 2 s.
Every check waits for an event (a process gone, a text in the page) with a generous time-out."""

import contextlib
import json
import os
import signal
import sys
import time

import e2e_store as es
from e2e_heal import SAFETY, open_page, signed_in_with_game
from e2e_launcher import ask_to_close, launcher_window, process_ended

OWNED = "Tidepool"


def running_session(home):
    path = home.data / "play" / "sessions.json"
    try:
        running = json.loads(path.read_text()).get("running") or []
    except (OSError, ValueError):
        return None
    return running[0] if len(running) == 1 else None


def alive(pid):
    """Whether `pid` is a live process (a zombie counts as ended)."""
    try:
        stat = open(f"/proc/{pid}/stat").read()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2] not in "ZXx"


def exists(pid):
    return os.path.exists(f"/proc/{pid}")


def keeper_killed(runner, app, home):
    check = runner.check
    check(open_page(app, "#/library/tidepool", OWNED), "the owned game's page opens")
    app.watch("Stop game")
    app.click("Play", role="button", seconds=30)
    check(es.wait_for(lambda: app.seen("Stop game"), SAFETY), "the game starts")
    session = es.wait_for(lambda: running_session(home), SAFETY)
    check(session and session.get("gameSession"), f"the play names the game's keeper and its session ({session})")
    if not session or not session.get("gameSession"):
        return
    keeper, game = session["pid"], session["gameSession"]
    os.kill(keeper, signal.SIGKILL)
    # The launcher, its parent, has looked at it once it is gone for good.
    check(es.wait_for(lambda: not exists(keeper), SAFETY), "the launcher sees its game's keeper end")
    check(alive(game), "the game plays on")
    check(app.find("Stop game", role="button", seconds=0) is not None and app.find("Play", role="button", seconds=0)
          is None, "the page still shows the game playing, with Stop")
    check(running_session(home) is not None, "the play is still recorded as running")

    app.watch("Stopping…")
    since = app.told()
    app.click("Stop game", role="button")
    dialog = es.wait_for(lambda: app.run("return document.querySelector('[role=dialog]') !== null;"), 10)
    check(dialog, "Stop game asks first")
    app.run("return [...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === "
            "'Stop game').click();")
    check(es.wait_for(lambda: app.seen("Stopping…"), SAFETY), "the bar says the game is stopping")
    check(app.wait_told(f"Stopping {OWNED}…", since, SAFETY), "a screen reader is told the game is stopping")
    # The game ignores the polite signal: its end is said only once it has ended, and once.
    told = app.wait_told(f"{OWNED} has ", since, SAFETY)
    check(told is not None and not alive(game), f"the stop's end is said once the game has ended ({told!r})")
    check(es.wait_for(lambda: not alive(game), SAFETY), "Stop ends the game's processes")
    check(app.enabled("Play", role="button", seconds=SAFETY) is True, "Play comes back once the game is stopped")
    check(running_session(home) is None, "the play is recorded as ended")
    ends = [t for t in app._quiet("return window.__e2eTold?.texts.slice(arguments[0]) || []", since) or []
            if t.startswith(f"{OWNED} has ")]
    check(len(ends) == 1, f"one sentence for one end ({ends})")


# Records from now on whether the game page's big button ever read "Playing" (a state quicker than a poll).
WATCH_PLAYING = """
  const w = window.__e2ePlaying || (window.__e2ePlaying = {seen: false, observer: null});
  const look = () => {
    for (const b of document.querySelectorAll('main button')) if (b.textContent.trim() === 'Playing') w.seen = true;
  };
  look();
  if (!w.observer) {
    w.observer = new MutationObserver(look);
    w.observer.observe(document.body, {subtree: true, childList: true, characterData: true});
  }
  return true;
"""


def confirm_stop(app):
    app.click("Stop game", role="button")
    if not es.wait_for(lambda: app.run("return document.querySelector('[role=dialog]') !== null;"), 10):
        return False
    app.run("return [...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === "
            "'Stop game').click();")
    return True


def start_playing(runner, app, home, how):
    """Play on the owned game's page; its running session once the launcher has recorded one that names the
    game's session, or None."""
    check = runner.check
    check(open_page(app, "#/library/tidepool", OWNED), f"{how}: the owned game's page opens")
    app.watch("Stop game")
    app.click("Play", role="button", seconds=30)
    check(es.wait_for(lambda: app.seen("Stop game"), SAFETY), f"{how}: the game starts")
    session = es.wait_for(lambda: running_session(home), SAFETY)
    check(session and session.get("gameSession"), f"{how}: the play is recorded ({session})")
    return session if session and session.get("gameSession") else None


def stop_then_leave(runner, app, home, how):
    """Play, then Stop confirmed and the launcher closed or killed at once; the game's pid and the moment of
    the confirm, or None."""
    check = runner.check
    session = start_playing(runner, app, home, how)
    if not session:
        return None
    game = session["gameSession"]
    app.watch("Stopping…")
    confirmed = confirm_stop(app)
    check(confirmed, f"{how}: Stop game asks first and is confirmed")
    at = time.monotonic()
    check(es.wait_for(lambda: app.seen("Stopping…"), SAFETY), f"{how}: the bar says the game is stopping")
    if how == "closed":
        check(app.stop(), f"{how}: the launcher ends")
    else:
        app.kill()
    return game, at


def after_leaving(runner, app, home, args, how, game, at):
    check = runner.check
    check(app.open(args.binary, shots=args.shots), f"{how}: the launcher opens again")
    app.run(WATCH_PLAYING)
    check(open_page(app, "#/library/tidepool", OWNED), f"{how}: the game's page opens again")
    app.run(WATCH_PLAYING)
    gone = es.wait_for(lambda: not alive(game), max(0.0, 15 - (time.monotonic() - at)))
    check(gone, f"{how}: the game is gone within 15 s of the confirm")
    check(app.enabled("Play", role="button", seconds=SAFETY) is True, f"{how}: Play comes back")
    check(es.wait_for(lambda: running_session(home) is None, SAFETY), f"{how}: the play is recorded as ended")
    check(not app.run("return window.__e2ePlaying?.seen === true;"), f"{how}: the page never showed it playing")


def close_window(app, how="window"):
    """Closes the launcher as a window manager's close button does, or as the system ends it at a logout
    (SIGTERM); True once its process has ended."""
    pid = app.pid
    if how == "terminated":
        os.kill(pid, signal.SIGTERM)
    else:
        ask_to_close(launcher_window())
    ended = es.wait_for(lambda: process_ended(pid), 60)
    with contextlib.suppress(Exception):
        app.driver.close()
    app.pid = None
    return bool(ended)


def closed_while_playing(runner, app, home, store, how):
    """Play for a while, then the launcher closed (`how`: "window" or "terminated") and the game let end;
    the session's id and how long the game had run at the close, or None."""
    check = runner.check
    session = start_playing(runner, app, home, how)
    if not session:
        return None
    started = time.monotonic()
    es.wait_for(lambda: time.monotonic() - started >= 4, 10)  # the game plays a while
    closed = close_window(app, how)
    ran = time.monotonic() - started
    check(closed, f"{how}: closing ends the launcher")
    check(store.end_game(), f"{how}: the game ends while no launcher runs")
    check(es.wait_for(lambda: not alive(session["gameSession"]), SAFETY), f"{how}: the game is gone")
    return session["id"], ran


def stored_after_close(runner, app, home, args, how, session_id, ran):
    check = runner.check
    check(app.open(args.binary, shots=args.shots), f"{how}: the launcher opens again")
    check(es.wait_for(lambda: running_session(home) is None, SAFETY), f"{how}: the play is recorded as ended")
    try:
        pieces = json.loads((home.data / "play" / "sessions.json").read_text()).get("sessions") or []
    except (OSError, ValueError):
        pieces = []
    piece = next((p for p in pieces if p.get("id") == session_id), None)
    length = (piece["endedMs"] - piece["startedMs"]) / 1000 if piece else None
    check(length is not None and abs(length - ran) <= 2,
          f"{how}: the play is stored as long as it ran to the close ({length} s, ran {ran:.1f} s)")


def main():
    args = es.argument_parser().parse_args()
    runner = es.load_runner(args.runner)
    with es.run_folder(runner, "tarvel-e2e-keeper-", f"{args.log}.files") as root, \
            es.LocalStore(args.store, root / "store", ["--hold-games", "--games-ignore-term"]) as store:
        home = es.LauncherHome(root / "launcher", store, keyring=False)
        left = None
        with es.launcher_session(runner, args.log, home) as app:
            if signed_in_with_game(runner, app, args):
                keeper_killed(runner, app, home)
                left = stop_then_leave(runner, app, home, "closed")
            app.screenshot("end")
        if left:
            with es.launcher_session(runner, f"{args.log}.2", home) as app:
                after_leaving(runner, app, home, args, "closed", *left)
                left = stop_then_leave(runner, app, home, "killed")
        played = None
        if left:
            with es.launcher_session(runner, f"{args.log}.3", home) as app:
                after_leaving(runner, app, home, args, "killed", *left)
                played = closed_while_playing(runner, app, home, store, "window")
        if played:
            with es.launcher_session(runner, f"{args.log}.4", home) as app:
                stored_after_close(runner, app, home, args, "window", *played)
                played = closed_while_playing(runner, app, home, store, "terminated")
        if played:
            with es.launcher_session(runner, f"{args.log}.5", home) as app:
                stored_after_close(runner, app, home, args, "terminated", *played)
                app.screenshot("end-again")
    return es.finish(runner, args.log)


if __name__ == "__main__":
    sys.exit(main())
