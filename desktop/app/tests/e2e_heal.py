#!/usr/bin/python3
"""The real launcher as a new user against the local store behind its gate (which resets, answers 502 or 503,
delays or holds the requests it names), run by CTest under Xvfb without a session bus. From a cold start
it signs in, installs and plays the owned game, then:
1. one reset request marks the store unreachable; once the store answers again the banner goes without
   anyone doing anything, and "Try again" sends a request at once;
2. Play after that asks the store (library, cloud saves), and a play launched during a 502 burst has its
   saves uploaded and its playtime reported once the store is back;
3. a store that answers every request in 1.5 s is waited for: the launch asks for the cloud saves first,
   and the page says what it waits for;
4. a claim the store takes its time over stays "Claiming…" when its page is left and shown again, and a
   second ask for it sends no second claim.
Every check waits for an event (a request in the store's log, a text in the page) with a generous
time-out; the seconds printed are measurements, never the verdict."""

import sys
import time

import e2e_store as es
from e2e_hang import TIMED, timed_result

OWNED = "Tidepool"
CLAIMABLE = "Lantern Keep"
BANNER = "Can't reach Tarvel right now."
SAVES = "/api/v1/games/tidepool/saves"
# Long enough for any step on a loaded machine; the launcher's own aim is 10 s.
SAFETY = 60


gate = es.LocalStore.gate


def api_requests(store, since=0):
    return [r for r in store.requests()[since:] if r.get("server") == "api"]


def requested(store, since, method, path_start):
    return [r for r in api_requests(store, since) if r.get("method") == method
            and r.get("path", "").startswith(path_start)]


def open_page(app, href, heading):
    """Goes to `href` as a link there would; True once the page's heading is `heading`."""
    app.run("location.hash = arguments[0]; return true;", href)
    return bool(app.wait_for(f"document.querySelector('main h1')?.textContent === {heading!r}", 30))


def install_owned(runner, app):
    runner.check(open_page(app, "#/library/tidepool", OWNED), "the owned game's library page opens")
    app.click("Install", role="button", seconds=30)
    installed = es.wait_for(lambda: app.find("Play", role="button", seconds=0) is not None, 180)
    runner.check(installed, "the owned game installs")
    return bool(installed)


def signed_in(runner, app, args):
    """Opens the page and signs in through the browser; whether it signed in. The toast that says so goes
    after a few seconds, so it is recorded as it shows."""
    runner.check(app.open(args.binary, shots=args.shots), "the launcher opens its page")
    app.watch("Signed in as ")
    app.click("Sign in with Tarvel ID", role="button")
    done = app.wait_seen("Signed in as ", SAFETY)
    runner.check(done, "the browser's approval signs in")
    return bool(done)


def signed_in_with_game(runner, app, args):
    """Opens the page, signs in through the browser and installs the owned game; whether it signed in."""
    done = signed_in(runner, app, args)
    if done:
        install_owned(runner, app)
    return done


def play_once(runner, app, store, what):
    """Presses Play on the open library page; True once the game has run and, let by the test, ended."""
    app.watch("Stop game")
    app.click("Play", role="button", seconds=30)
    started = es.wait_for(lambda: app.seen("Stop game"), SAFETY)
    runner.check(started, f"{what}: the game starts")
    ended = started and store.end_game() and es.wait_for(
        lambda: app.find("Play", role="button", seconds=0) is not None, SAFETY)
    runner.check(ended, f"{what}: the game ends by itself once let")
    return bool(ended)


def blip(runner, app, store, rule, command, what):
    """The store's gate applies `rule` while the page runs `command`; then it opens again."""
    gate(store, rule)
    app.run(TIMED, command, f"plugin:account|{command}", {"slug": "lantern-keep"} if command == "game" else {})
    runner.check(app.wait_text(BANNER, SAFETY), what)
    gate(store)


def heals_by_itself(runner, app, store):
    check = runner.check
    gate(store, "reset /api/v1/")
    app.run(TIMED, "blip", "plugin:account|game", {"slug": "lantern-keep"})
    check(app.wait_text(BANNER, SAFETY), "one reset request brings the offline banner")
    # "Try again" inside the hold-back, the store still resetting: its own request goes out at once. Its
    # answer is in once the button no longer says "Trying…"; by then the store must have been asked.
    before = len(store.requests())
    start = time.monotonic()
    app.watch("Trying…")
    app.click("Try again", role="button", seconds=30)
    es.wait_for(lambda: app.seen("Trying…"), SAFETY)
    app.wait_gone("Trying…", SAFETY)
    took = time.monotonic() - start
    asked = [r for r in api_requests(store, before) if r.get("path", "").startswith("/api/v1/")]
    check(asked, f"\"Try again\" asks the store at once: {len(asked)} requests, answered in {took:.2f} s")
    gate(store)
    back = len(store.requests())
    start = time.monotonic()
    gone = app.wait_gone(BANNER, SAFETY)
    took = time.monotonic() - start
    check(gone, f"the banner goes by itself once the store answers again: {took:.2f} s after the store was "
                f"back ({len(api_requests(store, back))} requests, nobody touching anything)")


def play_asks_the_store(runner, app, store):
    check = runner.check
    # A blip the launcher heals from by itself, then Play.
    blip(runner, app, store, "reset /api/v1/", "game", "before Play: a reset brings the banner")
    check(app.wait_gone(BANNER, SAFETY), "before Play: the banner goes by itself")
    before = len(store.requests())
    if play_once(runner, app, store, "Play after a healed blip"):
        check(requested(store, before, "GET", "/api/v1/library"), "Play after a blip checks the library with the store")
        check(requested(store, before, "GET", SAVES), "Play after a blip asks the store for the cloud saves")

    # A burst of failures (502) at Play: the game runs from what this computer has; its saves and playtime
    # go up once the store is back, nobody doing anything. (A store that says it is busy is there: no
    # banner for it.)
    gate(store, "502 /api/v1/")
    app.run(TIMED, "burst", "plugin:account|library", {})
    check(app.wait_text(BANNER, SAFETY), "a burst of failures brings the banner")
    play_once(runner, app, store, "Play during a burst of failures")
    burst_end = len(store.requests())
    gate(store)
    start = time.monotonic()
    uploaded = es.wait_for(lambda: [r for r in requested(store, burst_end, "POST", SAVES)
                                    if r.get("status") == 200], SAFETY)
    took = time.monotonic() - start
    check(uploaded, f"the save upload queued during the burst goes out once the store is back: {took:.2f} s")
    reported = es.wait_for(lambda: requested(store, burst_end, "POST", "/api/v1/playtime"), SAFETY)
    check(reported, "the playtime of the play during the burst is reported once the store is back")


def slow_store_is_waited_for(runner, app, store):
    check = runner.check
    gate(store, "delay=1500 /api/v1/")
    # The launcher learns how long the store takes from its answers.
    app.run(TIMED, "slow", "plugin:account|library", {})
    took = timed_result(app, "slow", SAFETY)
    check(took is not None, f"the slow store answers the library in {took or 0:.2f} s")
    before = len(store.requests())
    app.watch("Checking your library and cloud saves")
    if play_once(runner, app, store, "Play against a store answering in 1.5 s"):
        check(requested(store, before, "GET", SAVES), "the launch waited for the slow store's cloud saves")
        check(app.seen("Checking your library and cloud saves"), "the page said what the launch waited for")
    gate(store)


def a_busy_store_is_no_outage(runner, app, store):
    check = runner.check
    # The store list, never saved on this computer, while the store answers 503 with Retry-After 10: the
    # page says so at once (the store asked once, still refusing), calls nothing offline, and shows the
    # list by itself once the store takes it again.
    gate(store, "busy /api/v1/games")
    before = len(store.requests())
    start = time.monotonic()
    check(open_page(app, "#/store", "Store"), "the store page opens")
    said = app.wait_text("Tarvel's store is busy right now. Trying again in 10 seconds.", SAFETY)
    took = time.monotonic() - start
    asked = [r for r in requested(store, before, "GET", "/api/v1/games") if r.get("path") == "/api/v1/games"]
    check(said, f"the busy store is said so while it still refuses: {took:.2f} s after the click")
    check(len(asked) == 1, f"the click did not wait out the Retry-After: {len(asked)} request(s) for the list")
    check(not app.seen(BANNER), "nothing calls the computer offline")
    gate(store)
    check(app.wait_text(CLAIMABLE, SAFETY), "the list shows once the store takes it again, nobody asking")


def one_claim(runner, app, store):
    check = runner.check
    claim = "/api/v1/games/lantern-keep/claim"
    # The store answers the claim only once the test has looked at it from both pages and asked again.
    gate(store, f"wait {claim}")
    check(open_page(app, "#/store/lantern-keep", CLAIMABLE), "the claimable game's store page opens")
    before = len(store.requests())
    # Watched from before the press: should the launcher's own request time-out (30 s) end the claim
    # while a slow test still looks, its page asks the library and says the game is in it then, and that
    # toast goes by itself before the gate opens.
    done = f"{CLAIMABLE} is in your library."
    app.watch(done)
    pressed = time.monotonic()
    app.click("Claim free game", role="button", seconds=30)
    check(app.find("Claiming…", role="button", seconds=SAFETY) is not None, "the claim shows \"Claiming…\"")
    check(open_page(app, "#/library", "Library"), "the library opens meanwhile")
    check(open_page(app, "#/store/lantern-keep", CLAIMABLE), "the store page is shown again")
    again = app.find("Claiming…", role="button", seconds=10) is not None
    check(again, "shown again, the store page still says \"Claiming…\"")
    app.run(TIMED, "claim-2", "plugin:account|claim", {"slug": "lantern-keep"})
    held = time.monotonic() - pressed
    early = app.seen(done)
    gate(store)
    check(not early, f"the claim waits for the store's answer ({held:.1f} s held before the gate opened)")
    check(app.wait_seen(done, SAFETY), "the claim ends in the library")
    # The store logs a request as it reads it, before the gate lets its answer go: a second claim sent
    # for the second ask is in the log by the time that ask is answered.
    check(timed_result(app, "claim-2", SAFETY) is not None, "the second ask is answered")
    claims = requested(store, before, "POST", claim)
    check(len(claims) == 1, f"one claim reached the store ({len(claims)})")


def main():
    args = es.argument_parser().parse_args()
    runner = es.load_runner(args.runner)
    with es.run_folder(runner, "tarvel-e2e-heal-", f"{args.log}.files") as root, \
            es.LocalStore(args.store, root / "store", ["--hold-games"]) as store:
        home = es.LauncherHome(root / "launcher", store, keyring=False)
        with es.launcher_session(runner, args.log, home) as app:
            if signed_in_with_game(runner, app, args):
                if play_once(runner, app, store, "the first play"):
                    heals_by_itself(runner, app, store)
                    play_asks_the_store(runner, app, store)
                    slow_store_is_waited_for(runner, app, store)
                    a_busy_store_is_no_outage(runner, app, store)
                    one_claim(runner, app, store)
                app.screenshot("end")
    return es.finish(runner, args.log)


if __name__ == "__main__":
    sys.exit(main())
