#!/usr/bin/python3
"""The real launcher as a new user against the local store, whose identity service's gate holds the requests
it names, run by CTest under Xvfb without a session bus. Access tokens are stale at once, so every request
that needs one renews it. From a cold start it signs in, though another local program sends the sign-in's
port a callback of its own first, installs the owned game, then:
1. a renewal of the session is held by the identity service; the person signs out, a store request fails
   and the store's probe is held, and "Sign in with Tarvel ID" pressed right then opens the browser;
2. signed out while the game runs, the save the game made is not lost: once the person signs in again it
   is on the cloud within seconds, and the game's card never says "You're not signed in." meanwhile;
3. the after-game upload reset once while every other request is answered: the save is on the cloud
   within seconds of the store answering again, not at the next periodic pass minutes later.
Every check waits for an event (a request in the store's log, an address handed to the browser, a text in
the page) with a generous time-out; the seconds printed are measurements, never the verdict."""

import sys
import time

import e2e_store as es
from e2e_heal import gate, install_owned, open_page, requested, signed_in

# Long enough for any step on a loaded machine; the launcher's own aim is 15 s.
SAFETY = 60
SAVES = "/api/v1/games/tidepool/saves"
BANNER = "Can't reach Tarvel right now."


def id_gate(store, rule=None):
    """From the next request on, the identity service's gate applies `rule`; None opens it."""
    path = store.folder / "id-gate"
    if rule is None:
        path.unlink(missing_ok=True)
    else:
        path.write_text(rule + "\n")


def held_renewals(store):
    return [r for r in store.requests() if r.get("server") == "id" and r.get("path") == "/token"
            and r.get("status") == 0]


def sign_out(runner, app):
    runner.check(open_page(app, "#/settings", "Settings"), "the settings page opens")
    app.click("Sign out", role="button", seconds=30)
    # The toast that says so goes by itself, and an earlier sign-out's may still show: the one this
    # confirmation brings is waited for.
    since = app.told()
    # The confirmation's own button, once its dialog shows: before that the press would find the page's.
    runner.check(app.wait_for("document.querySelector('[role=dialog]') !== null", SAFETY),
                 "the sign-out asks to be confirmed")
    app.click("Sign out", role="button", seconds=30)  # the confirmation
    runner.check(app.wait_told("Signed out.", since, SAFETY), "the person is signed out")


def sign_in(runner, app, home, what):
    """Presses "Sign in with Tarvel ID" on the page shown; True once the browser was handed an address."""
    opened = len(home.browser_opened())
    app.click("Sign in with Tarvel ID", role="button", seconds=30)
    handed = es.wait_for(lambda: len(home.browser_opened()) > opened, SAFETY)
    runner.check(handed, f"{what}: the press opens the browser")
    return bool(handed)


def press_after_sign_out(runner, app, store, home):
    check = runner.check
    id_gate(store, "hold /token")
    app.run("window.__TARVEL__.invoke('plugin:account|library', {}).catch(() => {}); return true;")
    check(es.wait_for(lambda: held_renewals(store), SAFETY), "the renewal of the session is held")
    sign_out(runner, app)
    # A store request fails and the store's probe is held: the page says the store can't be reached.
    (store.folder / "gate").write_text("reset /api/v1/games/\nhold /api/v1/games\n")
    app.run("window.__TARVEL__.invoke('plugin:account|game', {slug: 'lantern-keep'}).catch(() => {}); return true;")
    check(app.wait_text(BANNER, SAFETY), "the store can't be reached")
    # The old renewal stays held; the identity service answers what comes next, the new sign-in's own
    # token request among it, which the browser's approval may send before this test could open the gate.
    id_gate(store)
    since = app.told()
    pressed = sign_in(runner, app, home, "right after the sign-out, the old renewal still out")
    gate(store)
    if not pressed:
        # Signed in all the same, for the steps after this one.
        app.wait_gone(BANNER, SAFETY)
        sign_in(runner, app, home, "a second press, the store answering again")
    check(app.wait_told("Signed in as ", since, SAFETY), "the sign-in pressed then ends signed in")


def running(app):
    return app.driver.call("return await T.invoke('plugin:play|running');") or []


def save_made_signed_out(runner, app, store, home):
    check = runner.check
    check(open_page(app, "#/library/tidepool", "Tidepool"), "the owned game's library page opens")
    app.click("Play", role="button", seconds=30)
    check(es.wait_for(lambda: running(app), SAFETY), "the game starts")
    sign_out(runner, app)
    # The game saves while nobody is signed in, then ends.
    saves = home.home / ".local/share/tarvel-local-games/tidepool"
    saves.mkdir(parents=True, exist_ok=True)
    (saves / "signed-out.sav").write_text("made while signed out\n")
    # Signed out, the game's page offers the sign-in in place of "Stop game": the running games' command
    # stops it as the button would.
    app.driver.call("return await T.invoke('plugin:play|force_stop', {gameSlug: 'tidepool', confirm: true});")
    ended = es.wait_for(lambda: running(app) == [], SAFETY)
    check(ended, "the game ends")
    after_exit = es.wait_for(lambda: saves_status(app).get("queuedAt"), SAFETY)
    check(after_exit, "the save made while signed out waits in the queue")
    before = len(store.requests())
    if not sign_in(runner, app, home, "after the play"):
        return
    start = time.monotonic()
    up = es.wait_for(lambda: [r for r in requested(store, before, "POST", SAVES)
                              if r.get("path", "").endswith("/commit") and r.get("status") == 200], SAFETY)
    took = time.monotonic() - start
    check(up, f"the save made while signed out is on the cloud {took:.2f} s after the browser opened")
    # The store logs the commit before the launcher has read its answer: the queue empties a moment later.
    start = time.monotonic()
    es.wait_for(lambda: not saves_status(app).get("queuedAt"), SAFETY)
    status = saves_status(app)
    check(not status.get("queuedAt") and not status.get("lastError"),
          f"the card waits for nothing {time.monotonic() - start:.2f} s later ({status})")
    check(open_page(app, "#/library/tidepool", "Tidepool"), "the game's page opens again")
    check(app.wait_text("Synced ", SAFETY), "its card says the save is synced")
    check("You're not signed in." not in app.text(), "its card doesn't say \"You're not signed in.\"")


def saves_status(app):
    return app.driver.call("return await T.invoke('plugin:play|saves_status', {gameSlug: 'tidepool'});") or {}


def upload_reset_once(runner, app, store, home):
    check = runner.check
    check(open_page(app, "#/library/tidepool", "Tidepool"), "the owned game's library page opens")
    app.click("Play", role="button", seconds=30)
    # Listed once its launch, the before-launch sync included, is over.
    check(es.wait_for(lambda: running(app), SAFETY), "the game starts")
    saves = home.home / ".local/share/tarvel-local-games/tidepool"
    (saves / "after-reset.sav").write_text("made before a reset upload\n")
    # The after-game upload's announcement is reset; every other request is answered.
    gate(store, f"reset {SAVES}/default/uploads")
    app.driver.call("return await T.invoke('plugin:play|force_stop', {gameSlug: 'tidepool', confirm: true});")
    check(es.wait_for(lambda: saves_status(app).get("queuedAt"), SAFETY), "the reset upload waits in the queue")
    before = len(store.requests())
    gate(store)
    start = time.monotonic()
    up = es.wait_for(lambda: [r for r in requested(store, before, "POST", SAVES)
                              if r.get("path", "").endswith("/commit") and r.get("status") == 200], SAFETY)
    took = time.monotonic() - start
    check(up, f"the save whose upload was reset is on the cloud {took:.2f} s after the store answers again")
    # The store logs the commit before the launcher has read its answer: the queue empties a moment later.
    check(es.wait_for(lambda: not saves_status(app).get("queuedAt"), SAFETY), "nothing waits any more")


def main():
    args = es.argument_parser().parse_args()
    runner = es.load_runner(args.runner)
    with es.run_folder(runner, "tarvel-e2e-signin-", f"{args.log}.files") as root, \
            es.LocalStore(args.store, root / "store", ["--game-seconds=900", "--token-seconds=30"]) as store:
        home = es.LauncherHome(root / "launcher", store, keyring=False)
        with es.launcher_session(runner, args.log, home) as app:
            # Another local program answers on the sign-in's port before the browser comes back.
            home.stray_flag.touch()
            first = signed_in(runner, app, args)
            home.stray_flag.unlink()
            runner.check(home.strays_answered() == ["400"],
                         f"the stray callback was refused in its own tab ({home.strays_answered()})")
            if first:
                install_owned(runner, app)
                press_after_sign_out(runner, app, store, home)
                save_made_signed_out(runner, app, store, home)
                upload_reset_once(runner, app, store, home)
                app.screenshot("end")
    return es.finish(runner, args.log)


if __name__ == "__main__":
    sys.exit(main())
