#!/usr/bin/python3
"""The real launcher, signed in, against a store whose API accepts connections and never answers (run by
CTest under Xvfb, no session bus): after a tour online, the store's API hangs (SIGUSR1) and the tour goes
on for minutes of unanswered requests that time out, with extra calls fired and a reload while calls
are open. The launcher must stay up, say it can't reach the store and show the copies it saved.

With --plain-binary (an optimised launcher without automation, as `scripts/run` builds) the signed-in
data folder is then handed to it, the store still hanging, and it must still run after --plain-seconds."""

import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

import e2e_store as es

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
    args = parser.parse_args()
    runner = es.load_runner(args.runner)

    root = pathlib.Path(tempfile.mkdtemp(prefix="tarvel-e2e-hang-"))
    print(f"files of this run: {root}", flush=True)
    with es.LocalStore(args.store, root / "store") as store:
        home = es.LauncherHome(root / "launcher", store, keyring=False)
        with es.launcher_session(runner, args.log, home) as app:
            hung = in_window(runner, app, args, store)
        if hung and args.plain_binary:
            plain(runner, args, store, home, root)
    return es.finish(runner, args.log)


def hung_requests(store):
    return [r for r in store.requests() if r.get("server") == "api" and r.get("status") == 0]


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


def in_window(runner, app, args, store):
    check = runner.check
    check(app.open(args.binary, shots=args.shots), "the launcher opens its page")
    check(app.wait_text("Sign in with Tarvel ID", 30), "signed out, the launcher offers the sign-in")
    app.click("Sign in with Tarvel ID", role="button")
    check(app.wait_text("Signed in as ", 60), "the browser's approval signs in")
    # Online first, so each page has a copy saved.
    app.click("Store", role="link")
    check(app.wait_text(TITLE, 30), "online, the store lists the games")
    app.click(TITLE, role="link", exact=False)
    check(app.wait_for(HEADING, 30), "online, the game's store page opens")
    app.click("Library", role="link")
    check(app.wait_for("document.querySelector('ul[aria-label=\"Your games\"]')?.innerText.includes('Tidepool')",
                       30), "online, the library lists the owned game")
    app.screenshot("online")
    if runner.FAILURES:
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
    check(app.stop(), "the launcher quits when asked")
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


if __name__ == "__main__":
    sys.exit(main())
