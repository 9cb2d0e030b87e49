#!/usr/bin/python3
"""The real launcher against the local store (its game held until the test lets it end), run by CTest under
Xvfb without a session bus: the process that keeps the game's processes is killed from outside while the
game plays, as a task manager's "End process" does. The page still shows the game playing with Stop, and
Stop says "Stopping…" with Stop off while it waits (the game ignores the polite signal, so it waits), ends
every process of the game and gives Play back.
Every check waits for an event (a process gone, a text in the page) with a generous time-out."""

import json
import os
import signal
import sys

import e2e_store as es
from e2e_heal import SAFETY, open_page, signed_in_with_game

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
    app.click("Stop game", role="button")
    dialog = es.wait_for(lambda: app.run("return document.querySelector('[role=dialog]') !== null;"), 10)
    check(dialog, "Stop game asks first")
    app.run("return [...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === "
            "'Stop game').click();")
    check(es.wait_for(lambda: app.seen("Stopping…"), SAFETY), "the bar says the game is stopping")
    check(es.wait_for(lambda: not alive(game), SAFETY), "Stop ends the game's processes")
    check(app.enabled("Play", role="button", seconds=SAFETY) is True, "Play comes back once the game is stopped")
    check(running_session(home) is None, "the play is recorded as ended")


def main():
    args = es.argument_parser().parse_args()
    runner = es.load_runner(args.runner)
    with es.run_folder(runner, "tarvel-e2e-keeper-", f"{args.log}.files") as root, \
            es.LocalStore(args.store, root / "store", ["--hold-games", "--games-ignore-term"]) as store:
        home = es.LauncherHome(root / "launcher", store, keyring=False)
        with es.launcher_session(runner, args.log, home) as app:
            if signed_in_with_game(runner, app, args):
                keeper_killed(runner, app, home)
            app.screenshot("end")
    return es.finish(runner, args.log)


if __name__ == "__main__":
    sys.exit(main())
