#!/usr/bin/python3
"""The main road in the real window, as a new user with the mouse and keyboard only (run by CTest under a
private session bus and Xvfb): the library signed out, sign-in through the browser, the store, a game's
page, claim, install, play, the play time and the saves uploaded, the news, the launcher update on offer,
a setting kept across a restart, and the uninstall, with focus kept on the page. Every step leaves a
screenshot in the shots folder.

With --install-build the launcher is first installed by `cmake --install` into a fresh prefix and the road
runs on that copy, far from the build folder: it plays with the helper installed beside it, tells once
that the helper is missing when it is taken away, and, being no AppImage, says it can't update itself."""

import pathlib
import shutil
import subprocess
import sys
import tempfile

import e2e_store as es


def main():
    parser = es.argument_parser()
    parser.add_argument("--install-build", help="a build folder to install the launcher from first")
    parser.add_argument("--cmake", default="cmake")
    args = parser.parse_args()
    runner = es.load_runner(args.runner)

    args.helper = None
    with es.run_folder(runner, "tarvel-e2e-road-", f"{args.log}.files") as root:
        if args.install_build:
            prefix = root / "prefix"
            done = subprocess.run([args.cmake, "--install", args.install_build, "--prefix", str(prefix)],
                                  capture_output=True, text=True)
            print(done.stdout + done.stderr, flush=True)
            args.binary = prefix / "bin" / "tarvel-launcher"
            args.helper = prefix / "bin" / "tarvel-launch-helper"
            runner.check(done.returncode == 0 and args.binary.is_file(),
                         f"`cmake --install` puts the launcher into a fresh prefix ({prefix})")
            if runner.FAILURES:
                return es.finish(runner, args.log)
            runner.check(args.helper.is_file(), "and its launch helper beside it")
        # The game runs until the test, done looking at it running, lets it end.
        with es.LocalStore(args.store, root / "store", ["--offer-update", "--hold-games"]) as store:
            home = es.LauncherHome(root / "launcher", store)
            with es.launcher_session(runner, args.log, home) as app:
                road(runner, app, args, store, home)
    return es.finish(runner, args.log)


GAME, TITLE = "lantern-keep", "Lantern Keep"


def road(runner, app, args, store, home):
    check = runner.check
    check(app.open(args.binary, shots=args.shots), "the launcher opens its page")
    steps = [lambda: sign_in(check, app, home), lambda: one_library_command(check, store),
             lambda: open_owned_game_by_keyboard(check, app),
             lambda: limit_speed(check, app), lambda: claim_in_store(check, app), lambda: install(check, app),
             lambda: play(check, app, store, home), lambda: helper_missing(check, app, args),
             lambda: read_news(check, app), lambda: update_offered(check, app, args),
             lambda: setting_kept(check, app, args, home), lambda: uninstall(check, app)]
    for step in steps:
        failed = len(runner.FAILURES)
        step()
        # A step that failed leaves the next one nothing to stand on.
        if len(runner.FAILURES) > failed:
            check(app.running(), "the launcher is still running")
            return


def sign_in(check, app, home):
    check(app.wait_text("Sign in with Tarvel ID"), "signed out, the library offers the sign-in")
    app.screenshot("signed-out")
    app.watch("Finish signing in in your browser…", "Signed in as ")
    app.click("Sign in with Tarvel ID", role="button")
    app.screenshot("signing-in")
    signed = app.wait_seen("Signed in as ", 60)
    check(signed, f"the browser's approval signs in (browser was handed {home.browser_opened()})")
    toasts = app.seen_toasts()
    check(any(t.startswith("Signed in as ") and t.endswith(".") and len(t) > len("Signed in as .")
              for t in toasts), f"the toast names the person ({toasts})")
    check(app.seen("Finish signing in in your browser…"),
          "\"Finish signing in in your browser…\" shows while the browser is out")
    shown = app.wait_for("document.querySelector('ul[aria-label=\"Your games\"]')?.innerText")
    check(shown and "Tidepool" in shown and "Not installed" in shown,
          f"the owned game shows in the library, not installed ({shown!r})")
    app.screenshot("signed-in")
    return signed


def one_library_command(check, store):
    """The sign-in asked the store for the library once, whatever account events it caused (a game's
    page asks again for its play time, so this is counted before one opens)."""
    def asked():
        return sum(1 for r in store.requests() if r.get("server") == "api" and r.get("path") == "/api/v1/library")
    # A second ask would follow the first at once; the wait only lets it arrive.
    es.wait_for(lambda: asked() > 1, 2)
    check(asked() == 1, f"the sign-in sent one library command ({asked()})")


def open_owned_game_by_keyboard(check, app):
    """A search typed, Tab reaches the card found; Enter opens its page with focus on its title, and
    "← Library" by keyboard brings back the whole list with focus on that card, in view."""
    app.click("Search your games", role="textbox")
    app.press(*"Tide")
    check(app.wait_text("1 game shown"), "the search finds the game")
    for _ in range(8):
        app.press("Tab")
        focus = app.focused()
        if focus and focus[0] == "A" and "Tidepool" in focus[1]:
            break
    check(focus and focus[0] == "A" and "Tidepool" in focus[1], f"Tab reaches the game's card ({focus})")
    app.screenshot("card-focused")
    ring = focus_ring(app)
    check(ring is not None and all(close(colour, RING_LIGHT) for colour in ring.values()),
          f"the focused card shows its ring on all four sides ({ring})")
    app.press("Enter")
    title = es.wait_for(lambda: (lambda f: f if f and f[:2] == ["H1", "Tidepool"] else None)(app.focused()), 10)
    check(title, f"Enter on the card opens its page with focus on its title ({app.focused()})")
    check(app.enabled("Install", role="button") is True, "the game's page offers Install, enabled")
    app.screenshot("owned-game-page")
    app.press("Shift+Tab")
    focus = app.focused()
    check(focus and focus[0] == "A" and focus[1] == "← Library", f"Shift+Tab reaches \"← Library\" ({focus})")
    app.press("Enter")
    back = app.wait_for(CARD_IN_VIEW, 10)
    check(back and "Tidepool" in back, f"back in the whole list, focus is on the game's card, in view ({app.focused()})")
    app.screenshot("back-from-search")


# The focused card's title when focus is on a card wholly in the list's view, else null.
CARD_IN_VIEW = """(() => {
  const e = document.activeElement;
  const card = e?.closest('ul[aria-label="Your games"] > li');
  if (!card || document.querySelector('main h1')?.textContent !== 'Library') return null;
  const view = document.querySelector('main').getBoundingClientRect();
  const box = card.getBoundingClientRect();
  return box.top >= view.top - 1 && box.bottom <= view.bottom + 1 ? card.querySelector('h2').textContent : null;
})()"""


RING_LIGHT = (0x1F, 0x24, 0x38)


def close(colour, want, slack=24):
    return all(abs(a - b) <= slack for a, b in zip(colour, want))


def focus_ring(app):
    """The colours 1px inside the middle of each side of the focused element, as the X screen shows it;
    None when there is none. (The driver's own picture of an element waits for the engine to draw again,
    which a page left idle while a slow test looks may not do.)"""
    box = app.run("const e = document.activeElement; if (!e || e === document.body) return null;"
                  " const r = e.getBoundingClientRect();"
                  " return [r.left + screenX, r.top + screenY, r.width, r.height].map(Math.round);")
    if not isinstance(box, list) or len(box) != 4:
        return None
    left, top, w, h = box
    path = pathlib.Path(tempfile.mkdtemp(prefix="tarvel-ring-")) / "screen.png"
    subprocess.run(["import", "-window", "root", str(path)], check=False, capture_output=True)
    points = {"top": (w // 2, 1), "right": (w - 2, h // 2), "bottom": (w // 2, h - 2), "left": (1, h // 2)}
    colours = {}
    for side, (x, y) in points.items():
        out = subprocess.run(["convert", str(path), "-crop", f"1x1+{left + x}+{top + y}", "-depth", "8", "txt:-"],
                             capture_output=True, text=True).stdout
        hexes = [word for word in out.split() if word.startswith("#") and len(word) >= 7]
        if not hexes:
            return None
        colours[side] = tuple(int(hexes[-1][i:i + 2], 16) for i in (1, 3, 5))
    return colours


def claim_in_store(check, app):
    app.click("Store", role="link")
    check(app.wait_text(TITLE), "the store lists the free game")
    app.screenshot("store")
    app.click(TITLE, role="link", exact=False)
    heading = app.wait_for("document.querySelector('main h1')?.textContent === " + repr(TITLE), 20)
    check(heading and app.wait_text("Free"), "the game's store page opens with its price")
    check(app.wait_text("Keep the lights burning through a long night."), "the page shows the game's text")
    app.screenshot("store-game-page")
    app.watch(f"{TITLE} is in your library.")
    app.click("Claim free game", role="button")
    check(app.wait_seen(f"{TITLE} is in your library."), "claiming says the game is in the library")
    check(app.wait_text("In your library"), "the store page now reads \"In your library\"")
    app.screenshot("claimed")


def limit_speed(check, app):
    """A speed limit, as a user on a slow line sets, so the download lasts long enough to watch."""
    app.click("Settings", role="link")
    app.choose("Download speed limit", "1 MB/s")
    check(app.wait_text("Downloads use up to 1"), "the download speed limit is set")


def install(check, app):
    """From the game's page in the library, where the download shows its progress."""
    app.click("Open in your library", role="link")
    check(app.wait_for("document.querySelector('main h1')?.textContent === " + repr(TITLE)),
          "the game's library page opens")
    app.watch(selector="[role=progressbar]", attribute="aria-valuenow")
    # By keyboard: the button gives way to the download's controls, and focus goes with it.
    button = app.find("Install", role="button")
    check(button and app.run("arguments[0].focus(); return document.activeElement === arguments[0]",
                             {es.ELEMENT: button}), "Install takes focus")
    app.watch(f"{TITLE} is downloading.", f"{TITLE} is ready to play.")
    app.press("Enter")
    check(app.wait_seen(f"{TITLE} is downloading."), "Install starts the download")
    check(app.wait_for("document.querySelector('[role=progressbar]') !== null", 20), "the download shows")
    focus = app.focused()
    check(focus and focus[:2] in (["BUTTON", "Pause"], ["A", "Open Downloads"]),
          f"focus goes from Install to the download's controls, not the document ({focus})")
    app.screenshot("installing")
    check(app.wait_seen(f"{TITLE} is ready to play.", 180), "the toast says the game is ready to play")
    values = app.seen(selector="[role=progressbar]", attribute="aria-valuenow")
    check(any(0 < float(v) < 100 for v in values), f"the download's progress showed on the way ({values})")
    check(app.enabled("Play", role="button") is True, "the game's page offers Play")
    app.screenshot("installed")


def play(check, app, store, home):
    check(app.wait_text("Not played yet"), "before playing, the play time reads \"Not played yet\"")
    # Focus is on Play (where Pause was); Enter disables it while the game starts.
    check((app.focused() or [None])[:2] == ["BUTTON", "Play"], f"Play has the focus ({app.focused()})")
    app.press("Enter")
    running = app.wait_text("Stop game", 30)
    check(running and app.enabled("Playing", role="button") is False,
          "while the game runs its page shows \"Playing\" and \"Stop game\"")
    focus = app.focused()
    check(focus and focus[:2] == ["BUTTON", "Stop game"],
          f"focus goes from Play to Stop game while the game runs, not the document ({focus})")
    app.screenshot("playing")
    app.click("Library", role="link")
    listed = app.wait_for("document.querySelector('ul[aria-label=\"Your games\"]')?.innerText")
    check(listed and "Playing now" in listed, f"the library lists the game as playing now ({listed!r})")
    app.screenshot("playing-in-library")
    app.click(TITLE, role="link", exact=False)
    check(store.end_game() and app.wait_gone("Stop game", 60), "the game ends by itself once let")
    check(app.wait_text("Less than a minute", 30), "the play time card shows the session")
    check(app.wait_text("Last played"), "and when it was last played")
    saves = home.home / ".local/share/tarvel-local-games" / GAME / "progress.sav"
    check(saves.exists(), f"the game wrote its save ({saves})")

    def committed():
        """Revisions whose archive was stored and which were then committed to the game's slot."""
        log = store.requests()
        stored = {r["path"].rsplit("/", 1)[1] for r in log
                  if r["method"] == "PUT" and r["path"].startswith("/storage/") and r["status"] < 300}
        return [r["path"] for r in log if r["method"] == "POST" and r["status"] < 300 and
                r["path"].startswith(f"/api/v1/games/{GAME}/saves/") and r["path"].endswith("/commit") and
                r["path"].split("/")[-2] in stored]

    uploaded = es.wait_for(committed, 60)
    check(uploaded, f"the store holds the save's new revision, its archive put and then committed ({uploaded})")
    reports = [r for r in store.requests() if r["method"] == "POST" and r["path"] == "/api/v1/playtime"]
    check(reports and all(r["status"] == 200 for r in reports), f"the play time reached the store ({reports})")
    check(app.wait_text("Synced ", 30), "the cloud saves card reads synced")
    app.screenshot("played")


def helper_missing(check, app, args):
    """An installed launcher whose helper went missing tells so once, naming the file."""
    if args.helper is None:
        return
    aside = args.helper.with_name("helper-set-aside")
    shutil.move(args.helper, aside)
    try:
        app.click("Play", role="button")
        check(app.wait_text(str(args.helper), 30), f"Play says the launch helper is missing ({args.helper})")
        check(app.enabled("Play", role="button") is True, "the game's page offers Play again")
        shown = app.toasts()
        told = [t for t in shown if str(args.helper) in t]
        check(len(told) == 1, f"one toast tells it ({shown})")
        app.screenshot("helper-missing")
        if told:  # an error toast stays until dismissed, over what the next steps click
            app.click(f"Dismiss: {told[0]}", role="button")
            check(app.wait_gone(str(args.helper)), "the toast goes when dismissed")
    finally:
        shutil.move(aside, args.helper)


def read_news(check, app):
    unread = app.wait_for("(document.body.innerText.match(/(\\d+) unread/) || [])[1]")
    check(unread and int(unread) > 1, f"the news card counts the unread posts ({unread})")
    if not unread:
        return
    app.click("Unread: Night festival", role="button", exact=False)
    check(app.wait_text("Every lantern burns twice as bright."), "opening a post shows its body")
    check(app.wait_for("[...document.querySelectorAll('h4, h5, h6')].some((h) => h.textContent === 'This weekend')"),
          "its Markdown heading is drawn as one")
    check(app.wait_text(f"{int(unread) - 1} unread"), "reading it leaves one fewer unread")
    app.screenshot("news-read")
    app.click("Mark all as read", role="button")
    check(app.wait_gone(" unread"), "\"Mark all as read\" clears the count")


def update_offered(check, app, args):
    check(app.wait_text("Launcher update: version 0.2.0", 60), "the launcher update is offered in a banner")
    if args.helper is not None:
        check(app.wait_text("This copy of the launcher can't update itself."),
              "an installed launcher, no AppImage, says it can't update itself")
        check(app.find("Download update", role="button", seconds=1) is None,
              "and offers no download that must fail")
    app.screenshot("update-offered")


def setting_kept(check, app, args, home):
    app.click("Settings", role="link")
    app.click("Dark", role="radio")
    check(app.wait_for("document.documentElement.dataset.theme === 'dark'", 10), "the page turns dark")
    app.screenshot("settings-dark")
    check(app.stop(), "the launcher ends with its session")
    check(app.open(args.binary), "the launcher starts again")
    check(app.wait_for("document.documentElement.dataset.theme === 'dark'", 10), "it starts dark")
    app.click("Settings", role="link")
    dark = app.wait_for("(() => { const r = [...document.querySelectorAll('input[type=radio]')]"
                        ".find((e) => e.labels[0]?.textContent.trim() === 'Dark'); return r && r.checked; })()")
    check(dark, "the settings page still has \"Dark\" chosen")
    app.click("Library", role="link")
    check(app.wait_text("Installed · 1.0.0"), "signed in still, with the game installed")
    app.screenshot("restarted")


# The focused element as [tag, name], when it is neither the document nor hidden; else null.
FOCUS_SHOWN = """(() => {
  const e = document.activeElement;
  if (!e || e === document.body || e.getClientRects().length === 0) return null;
  if (typeof e.checkVisibility === 'function' && !e.checkVisibility()) return null;
  const by = e.getAttribute('aria-labelledby');
  return [e.tagName, by ? document.getElementById(by)?.textContent : e.getAttribute('aria-label') ?? e.textContent.trim()];
})()"""


def uninstall(check, app):
    """By keyboard from the game's page: the confirmed uninstall disables the button focus went back to,
    and then takes away the whole installation; focus stays on something shown all along, and the end
    is told (its start too, unless the uninstall is over before the launcher answers the command)."""
    app.click(TITLE, role="link", exact=False)
    check(app.wait_for("document.querySelector('main h1')?.textContent === " + repr(TITLE)),
          "the game's library page opens")
    button = app.find("Uninstall", role="button")
    check(button and app.run("arguments[0].focus(); return document.activeElement === arguments[0]",
                             {es.ELEMENT: button}), "Uninstall takes focus")
    app.press("Enter")
    check(app.wait_for("document.querySelector('[role=dialog]') !== null"), "Uninstall asks first")
    # Watched from before the confirm: the toast that tells the end goes by itself after a while.
    ended = f"{TITLE} is uninstalled."
    app.watch(ended)
    app.press("Tab", "Enter")
    check(app.wait_for("document.querySelector('[role=dialog]') === null"), "the confirm closes the dialog")
    focus = app.wait_for(FOCUS_SHOWN, 5)
    check(focus, f"after the confirm focus is on something shown, not the document ({app.focused()})")
    check(es.wait_for(lambda: app.seen(ended), 60), "the end of the uninstall is told")
    check(app.wait_text("Not installed on this computer."), "the game's page says it is no longer installed")
    focus = app.wait_for(FOCUS_SHOWN, 5)
    check(focus, f"after the uninstall focus is on something shown, not the document ({app.focused()})")
    print(f"focus after the uninstall: {focus}", flush=True)
    app.screenshot("uninstalled")


if __name__ == "__main__":
    sys.exit(main())
