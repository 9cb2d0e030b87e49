#!/usr/bin/python3
"""The player's other moves while Play waits for the store, in the real window against the local store
(run by CTest under Xvfb without a session bus), the store holding every API request until the test has
acted, and each game running until the test lets it end:
1. Play, then Sign out: the launch ends there, said once, and no game starts when the store answers;
2. a game that runs when the player signs out stays in view, with Stop, on its page and in the library;
3. Play, then Uninstall at once: Uninstall waits while the game starts, the launcher refuses to remove
   the files of a game being started or played, in words, and the game starts and ends from its files;
   never "No such file or directory".
Every check waits for an event (a request in the store's log, a text or a toast in the page, a command's
answer) with a generous time-out; nothing is timed."""

import sys

import e2e_store as es
from e2e_heal import gate, install_owned, open_page, requested, signed_in
from e2e_signin import sign_in, sign_out

SAFETY = 60
OWNED = "Tidepool"
PAGE = "#/library/tidepool"
CHECKING = "Checking your library and cloud saves with Tarvel before the game starts…"

# Runs a command of the page's bridge, its answer or refusal kept under `key`.
ASK = """const [key, name, args] = arguments;
window.__asked = window.__asked || {};
delete window.__asked[key];
window.__TARVEL__.invoke(name, args).then((value) => { window.__asked[key] = {value: value ?? null}; },
                                          (error) => { window.__asked[key] = {error}; });
return true;"""


def ask(app, key, name, args=None):
    """The answer ({value} or {error}) of the page's command `name`, once it came; None when it did not."""
    app.run(ASK, key, name, args or {})
    return es.wait_for(lambda: app._quiet("return window.__asked?.[arguments[0]] ?? null", key), SAFETY)


def running(app, key):
    answer = ask(app, key, "plugin:play|running")
    return [g["gameSlug"] for g in answer["value"]] if answer and "value" in answer else answer


def held_play(runner, app, store, what):
    """Presses Play on the game's page while the store keeps every answer until the gate opens; True once
    the page waits for the store and the store holds the launch's library request."""
    check = runner.check
    check(open_page(app, PAGE, OWNED), f"{what}: the game's page opens")
    before = len(store.requests())
    gate(store, "wait /api/v1/")
    app.click("Play", role="button", seconds=30)
    waiting = app.wait_text(CHECKING, SAFETY)
    check(waiting, f"{what}: Play waits for the store")
    # An answer the gate keeps is logged before it is sent.
    held = es.wait_for(lambda: requested(store, before, "GET", "/api/v1/library"), SAFETY)
    check(held, f"{what}: the store holds the launch's library request")
    return bool(waiting and held)


def sign_out_during_the_check(runner, app, store):
    check = runner.check
    if not held_play(runner, app, store, "sign-out"):
        return
    app.watch("Stop game", " is running.")
    since = app.told()
    sign_out(runner, app)
    told = app.wait_told("Couldn't start", since, SAFETY)
    check(told == f"Couldn't start {OWNED}. You signed out before the game started.",
          f"the sign-out ends the launch, in words ({told!r})")
    # The launch has ended (its failure was said): what the store answers now starts nothing.
    gate(store)
    check(running(app, "after-sign-out") == [], "no game runs or is being started once the store answers")
    check(open_page(app, PAGE, OWNED), "the game's page opens signed out")
    check(not app.seen("Stop game") and not app.seen(" is running."), "no game was started or announced")
    starts = [t for t in app.seen_toasts() if t.startswith("Couldn't start")]
    check(len(starts) == 1, f"the end of the launch is said once ({app.seen_toasts()})")
    app.screenshot("signed-out-launch-ended")


def running_game_at_sign_out(runner, app, store, home):
    check = runner.check
    since = app.told()
    sign_in(runner, app, home, "signing in again")
    check(app.wait_told("Signed in as ", since, SAFETY), "signed in again")
    check(open_page(app, PAGE, OWNED), "the game's page opens")
    app.click("Play", role="button", seconds=30)
    check(app.find("Stop game", role="button", seconds=SAFETY) is not None, "the game starts")
    sign_out(runner, app)
    check(open_page(app, "#/library", "Library"), "the library opens signed out")
    listed = f"""document.querySelector('ul[aria-label="Running now"]')?.textContent.includes({OWNED!r})"""
    check(app.wait_for(listed, SAFETY), "the library lists the game as running, with the way to its page")
    check(open_page(app, PAGE, OWNED), "the game's page opens signed out")
    check(app.find("Stop game", role="button", seconds=SAFETY) is not None and
          app.wait_text("Sign in to play", SAFETY), "signed out, the running game's page offers Stop")
    app.screenshot("signed-out-running")
    # By the keyboard alone: Stop, then the confirmation's own Stop, one Tab from its Cancel.
    since = app.told()
    app.run("[...document.querySelectorAll('main button')].find((b) => b.textContent.trim() === 'Stop game')"
            ".focus(); return true;")
    app.press("Enter")
    confirm = ("(() => { const e = document.activeElement;"
               " return !!e?.closest('[role=dialog]') && e.textContent.trim() === 'Stop game'; })()")
    check(app.wait_for("!!document.activeElement?.closest('[role=dialog]')", SAFETY), "Stop asks first")
    app.press("Tab")
    check(app.wait_for(confirm, SAFETY), "one Tab reaches the confirmation's Stop game")
    app.press("Enter")
    check(app.wait_gone("Stop game", SAFETY), "Stop ends the game")
    check(running(app, "after-stop") == [], "no game runs after Stop")
    # Signed out, no Play comes back in Stop's place: focus goes on to a control there, and the end is said.
    focused = app.wait_for("(() => { const e = document.activeElement;"
                           " return e?.matches('button:not([disabled]), a[href]') ? e.textContent.trim() : null; })()",
                           SAFETY)
    check(focused, f"after Stop, focus is on a control ({focused!r})")
    check(app.wait_told(f"{OWNED} has stopped.", since, SAFETY), "the game's end is told")


def uninstall_during_the_check(runner, app, store, home):
    check = runner.check
    since = app.told()
    sign_in(runner, app, home, "signing in for the uninstall")
    check(app.wait_told("Signed in as ", since, SAFETY), "signed in")
    app.watch("No such file or directory")
    if not held_play(runner, app, store, "uninstall"):
        return
    check(app.enabled("Uninstall", seconds=SAFETY) is False, "Uninstall waits while the game starts")
    refused = ask(app, "uninstall-starting", "plugin:downloads|enqueue_uninstall", {"gameSlug": "tidepool"})
    check(refused and refused.get("error", {}).get("code") == "game-running" and
          "starting" in refused["error"].get("message", ""),
          f"an uninstall asked while the game starts is refused in words ({refused})")
    gate(store)
    check(app.find("Stop game", role="button", seconds=SAFETY) is not None,
          "the game starts from its files once the store answers")
    refused = ask(app, "uninstall-running", "plugin:downloads|enqueue_uninstall", {"gameSlug": "tidepool"})
    check(refused and refused.get("error", {}).get("message") ==
          "Close the game first: its files can't be changed while it runs.",
          f"an uninstall asked while the game runs is refused in words ({refused})")
    check(app.enabled("Uninstall", seconds=SAFETY) is False, "Uninstall waits while the game runs")
    check(store.end_game(), "the game ends once let")
    check(app.find("Play", role="button", seconds=SAFETY) is not None, "the page offers Play again")
    installed = ask(app, "installed", "plugin:downloads|installed_games")
    check(installed and [g["gameSlug"] for g in installed.get("value", [])] == ["tidepool"],
          "the game is still installed")
    queue = ask(app, "queue", "plugin:downloads|queue")
    check(queue and "value" in queue and all(j["kind"] != "uninstall" for j in queue["value"]),
          f"no uninstall was queued ({queue})")
    check(not app.seen("No such file or directory"), "no system error reaches the player")
    app.screenshot("uninstall-refused")


def main():
    args = es.argument_parser().parse_args()
    runner = es.load_runner(args.runner)
    with es.run_folder(runner, "tarvel-e2e-launch-moves-", f"{args.log}.files") as root, \
            es.LocalStore(args.store, root / "store", ["--hold-games"]) as store:
        home = es.LauncherHome(root / "launcher", store, keyring=False)
        with es.launcher_session(runner, args.log, home) as app:
            if signed_in(runner, app, args) and install_owned(runner, app):
                sign_out_during_the_check(runner, app, store)
                running_game_at_sign_out(runner, app, store, home)
                uninstall_during_the_check(runner, app, store, home)
            app.screenshot("end")
    return es.finish(runner, args.log)


if __name__ == "__main__":
    sys.exit(main())
