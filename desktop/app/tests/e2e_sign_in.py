#!/usr/bin/python3
"""The real launcher as a new user against the local store, whose identity service fails token requests
as its file "id-gate" says (an overloaded 503 with an OAuth error record, a reset, a hold, or the refresh
token refused for good), run by CTest under Xvfb without a session bus. The store hands out access tokens
that are stale at once, so every call that needs one renews the sign-in first. From a cold start it signs
in and installs the owned game, then:
1. while the identity service answers 503, or holds the request, Play starts the installed game (offline
   if need be), and the page says it is the identity service that can't be reached, not the store;
2. while it resets every token request with a game page open, the launcher asks it again only every few
   seconds, never probes the store (which answers every request), and the banner changes once; once it
   answers again the banner goes by itself;
3. a refresh token it refuses for good signs the person out on every view at once, and says why once.
Every check waits for an event (a request in the store's log, a text in the page) with a generous
time-out; the seconds and counts printed are measurements, and the verdicts on counts are upper bounds a
slow machine only makes easier to meet."""

import sys
import time

import e2e_store as es
from e2e_hang import TIMED
from e2e_heal import gate, install_owned, signed_in

OWNED = "Tidepool"
CLAIMABLE = "Lantern Keep"
STORE_BANNER = "Can't reach Tarvel right now."
ID_BANNER = "Can't reach Tarvel ID right now."
SIGN_IN = "Sign in with Tarvel ID"
# Long enough for any step on a loaded machine; the launcher's own aim is a few seconds.
SAFETY = 60
# How long the launcher is watched while the identity service resets every token request.
WINDOW = 15
# At most this many token requests in that window: the first, then one after each pause of 1, 2, 4 and
# 5 s. A launcher that asks at every request of its page sends three times as many.
MOST_TOKEN_REQUESTS = 6

# Records each change of which banner texts the page shows, as it happens.
RECORD_BANNERS = """
const texts = arguments[0];
const log = window.__banners = {states: []};
const look = () => {
  const body = document.body.innerText;
  const state = texts.map((t) => body.includes(t)).join(',');
  if (log.states[log.states.length - 1] !== state) log.states.push(state);
};
look();
new MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true});
return true;"""


def id_gate(store, rule=None):
    """From the next request on, the identity service's gate applies `rule` ("MODE PATH-START")."""
    gate(store, rule, "id-gate")


def token_requests(store, since=0):
    return [r for r in store.requests()[since:] if r.get("server") == "id" and r.get("path") == "/token"]


def store_probes(store, since=0):
    return [r for r in store.requests()[since:] if r.get("server") == "api" and r.get("path") == "/api/v1/games"
            and r.get("query") == "limit=1"]


def open_page(app, href, heading):
    """Goes to `href` as a link there would; True once the page's heading is `heading`."""
    app.run("location.hash = arguments[0]; return true;", href)
    return bool(app.wait_for(f"document.querySelector('main h1')?.textContent === {heading!r}", 30))


def status(app, key):
    """The account status as the launcher answers it now; None when it did not answer in time."""
    app.run("""const [key] = arguments; window.__status = window.__status || {}; window.__status[key] = null;
               window.__TARVEL__.invoke('plugin:account|status', {}).then((s) => { window.__status[key] = s; });
               return true;""", key)
    return es.wait_for(lambda: app._quiet("return window.__status[arguments[0]]", key), SAFETY)


def play(runner, app, what):
    """Presses Play on the open library page; the seconds until the game ran, or None when it did not."""
    app.watch("Stop game")
    start = time.monotonic()
    app.click("Play", role="button", seconds=30)
    outcome = es.wait_for(lambda: "started" if app.seen("Stop game") else
                          next((t for t in app.toasts() if "Couldn't start" in t), None), SAFETY)
    took = time.monotonic() - start
    started = outcome == "started"
    runner.check(started, f"{what}: the game starts ({outcome or 'nothing'} after {took:.2f} s)")
    if started:
        ended = es.wait_for(lambda: app.find("Play", role="button", seconds=0) is not None, SAFETY)
        runner.check(ended, f"{what}: the game ends by itself")
    return took if started else None


def banner_goes_once_it_answers(runner, app, store):
    id_gate(store)
    start = time.monotonic()
    gone = app.wait_gone(ID_BANNER, SAFETY)
    runner.check(gone, f"the identity service back: its banner goes by itself ({time.monotonic() - start:.2f} s)")


def plays_whatever_the_identity_service_does(runner, app, store):
    check = runner.check
    check(open_page(app, "#/library/tidepool", OWNED), "the owned game's library page opens again")
    app.watch(STORE_BANNER)
    # A 503 answer to the renewal that Play's own lookups start.
    id_gate(store, "503 /token")
    before = len(token_requests(store))
    play(runner, app, "Play with the identity service answering 503")
    check(token_requests(store, before), "503: the launcher asked the identity service for a token")
    check(app.wait_text(ID_BANNER, SAFETY), "503: the page says Tarvel ID can't be reached")
    # A renewal held: the launcher tries again by itself, and that request is never answered.
    id_gate(store, "hold /token")
    before = len(token_requests(store))
    check(es.wait_for(lambda: token_requests(store, before), SAFETY),
          "hold: the launcher tries the identity service again by itself, and is held")
    play(runner, app, "Play with the identity service holding the token request")
    check(not app.seen(STORE_BANNER), "the page never said the store can't be reached")
    answered = status(app, "after-play")
    check(answered and answered.get("serverReachable") is True,
          f"the store, which answered every request, counts as reachable ({answered})")
    banner_goes_once_it_answers(runner, app, store)


def no_loop_while_it_resets(runner, app, store):
    check = runner.check
    check(open_page(app, "#/library/tidepool", OWNED), "a game page is open")
    app.run(RECORD_BANNERS, [STORE_BANNER, ID_BANNER])
    id_gate(store, "reset /token")
    # Something on the page needs a token now: the library, asked as the page would.
    app.run(TIMED, "library", "plugin:account|library", {})
    check(app.wait_text(ID_BANNER, SAFETY), "a reset token request: the page says Tarvel ID can't be reached")
    at = len(store.requests())
    start = time.monotonic()
    time.sleep(WINDOW)  # a measurement window: the verdicts below are upper bounds
    asked = token_requests(store, at)
    probes = store_probes(store, at)
    states = app._quiet("return window.__banners.states") or []
    print(f"in {time.monotonic() - start:.1f} s of resets: {len(asked)} token requests, {len(probes)} store "
          f"probes, banner states {states}", flush=True)
    check(len(asked) <= MOST_TOKEN_REQUESTS,
          f"token requests back off: {len(asked)} in {WINDOW} s (at most {MOST_TOKEN_REQUESTS})")
    check(not probes, f"the store, which answers, is never probed ({len(probes)} probes)")
    check(states[-1:] == ["false,true"], f"the page still says Tarvel ID can't be reached ({states})")
    check(len(states) <= 2, f"the banner changed once: {max(len(states) - 1, 0)} changes")
    banner_goes_once_it_answers(runner, app, store)


def refused_for_good_signs_out(runner, app, store):
    check = runner.check
    check(open_page(app, "#/store/lantern-keep", CLAIMABLE), "the claimable game's store page opens")
    check(app.find("Claim free game", role="button", seconds=SAFETY) is not None, "signed in, it can be claimed")
    id_gate(store, "400 /token")
    before = len(token_requests(store))
    # The store page asks again, as it does at every account event: its requests renew the sign-in.
    app.run(TIMED, "game", "plugin:account|game", {"slug": "lantern-keep"})
    check(es.wait_for(lambda: [r for r in token_requests(store, before) if r.get("status") == 400], SAFETY),
          "the identity service refuses the refresh token for good")
    start = time.monotonic()
    check(app.find("Sign in to claim", role="button", seconds=SAFETY) is not None,
          f"the store page shows the sign-in control ({time.monotonic() - start:.2f} s)")
    told = es.wait_for(lambda: [t for t in app.toasts() if "signed out" in t], SAFETY)
    check(told, f"the page says why the person was signed out ({told})")
    for href, heading in (("#/settings", "Settings"), ("#/library", "Library")):
        check(open_page(app, href, heading), f"{heading} opens")
        check(app.find(SIGN_IN, role="button", seconds=SAFETY) is not None, f"{heading} shows {SIGN_IN!r}")
    check("Signed in with Tarvel ID." not in app.text(), "nothing says signed in any more")
    answered = status(app, "after-refusal")
    check(answered and answered.get("signedIn") is False, f"the status agrees: signed out ({answered})")
    told = [t for t in app.toasts() if "signed out" in t]
    check(len(told) <= 1, f"told once: {told}")


def main():
    args = es.argument_parser().parse_args()
    runner = es.load_runner(args.runner)
    with es.run_folder(runner, "tarvel-e2e-sign-in-", f"{args.log}.files") as root, \
            es.LocalStore(args.store, root / "store", ["--game-seconds=2", "--token-seconds=30"]) as store:
        home = es.LauncherHome(root / "launcher", store, keyring=False)
        with es.launcher_session(runner, args.log, home) as app:
            if signed_in(runner, app, args) and install_owned(runner, app):
                plays_whatever_the_identity_service_does(runner, app, store)
                app.screenshot("played")
                no_loop_while_it_resets(runner, app, store)
                app.screenshot("no-loop")
                refused_for_good_signs_out(runner, app, store)
            app.screenshot("end")
    return es.finish(runner, args.log)


if __name__ == "__main__":
    sys.exit(main())
