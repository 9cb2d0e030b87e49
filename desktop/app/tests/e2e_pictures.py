#!/usr/bin/python3
"""The try-it store as a newcomer meets it in the real window (run by CTest under Xvfb without a session
bus): the store's pictures are drawn, as the real store's would be, though they come over TLS from the
local store's own test certificate; and Tab, pressed through the X server as a person's key is (a
WebDriver key never leaves the page), goes round the store page and the library with every stop on a
control of the page, never for one stop on nothing. Every check waits for the page with a generous
time-out; nothing is timed."""

import sys

import e2e_store as es
from e2e_heal import open_page
from e2e_held_enter import XKeyboard

XK_TAB = 0xFF09
XK_SHIFT = 0xFFE1

SAFETY = 90

# The pictures of the page's main part: how many were drawn, and how many gave way to their stand-in
# (a picture that failed to load).
PICTURES = """(() => {
  const drawn = [...document.querySelectorAll('main img')].filter((i) => i.complete && i.naturalWidth > 0).length;
  return {drawn, failed: document.querySelectorAll('main .stand-in').length};
})()"""

# Counts the Tab presses the page sees (Shift+Tab comes with the key "Unidentified" and the code "Tab").
COUNT_TABS = """
if (window.__e2eTabs === undefined) {
  window.__e2eTabs = 0;
  addEventListener('keydown', (e) => { if (e.code === 'Tab') window.__e2eTabs++; }, true);
}
return true;"""

# Where focus is: on a control of the page (and whether its ring shows), or on nothing.
WHERE = """(() => {
  const e = document.activeElement;
  if (!document.hasFocus() || !e || e === document.body) return null;
  return {name: e.getAttribute('aria-label') || e.textContent.trim().slice(0, 40), ring: e.matches(':focus-visible'),
          skip: e.matches('a.skip')};
})()"""


def pictures_drawn(runner, app):
    check = runner.check
    check(open_page(app, "#/store", "Store"), "the store opens")
    seen = app.wait_for(f"(() => {{ const p = {PICTURES}; return p.drawn > 0 ? p : null; }})()", SAFETY)
    check(seen, f"the store's pictures are drawn ({app.wait_for(PICTURES, 1)})")
    app.screenshot("store")


def tab_goes_round(runner, app, href, heading):
    check = runner.check
    check(open_page(app, href, heading), f"{heading} opens")
    app.run(COUNT_TABS)
    stops = app.run("return document.querySelectorAll('a[href], button, input, select, [tabindex=\"0\"]').length")
    rect = app.driver.request("GET", f"/session/{app.driver.session}/window/rect").get("value") or {}
    keyboard = XKeyboard()
    try:
        # With no window manager the keyboard goes to the window under the pointer.
        keyboard.point_at(rect.get("x", 0) + rect.get("width", 800) / 2, rect.get("y", 0) + rect.get("height", 600) / 2)
        for shift in (False, True):
            key = "Shift+Tab" if shift else "Tab"
            app.run("document.querySelector('a.skip').focus(); return true;")
            nothing, rings, back = [], [], False
            for press in range(stops + 4):
                before = app.run("return [window.__e2eTabs, document.hasFocus()]")
                if shift:
                    keyboard.key(XK_SHIFT, True)
                keyboard.key(XK_TAB, True)
                keyboard.key(XK_TAB, False)
                if shift:
                    keyboard.key(XK_SHIFT, False)
                # The page saw the key, or focus left it (then it never sees the key): either is an event.
                app.wait_for(f"window.__e2eTabs !== {before[0]} || document.hasFocus() !== {str(before[1]).lower()}",
                             SAFETY)
                where = app.run(f"return {WHERE}")
                if where is None:
                    nothing.append(press + 1)
                    continue
                if not where["ring"]:
                    rings.append(where["name"])
                if where["skip"]:
                    back = True
                    break
            check(back, f"{heading}: {key} comes round to \"Skip to content\"")
            check(not nothing, f"{heading}: no {key} stop is on nothing (presses {nothing})")
            check(not rings, f"{heading}: every {key} stop shows its ring ({rings})")
    finally:
        keyboard.close()


def main():
    args = es.argument_parser().parse_args()
    runner = es.load_runner(args.runner)
    with es.run_folder(runner, "tarvel-e2e-pictures-", f"{args.log}.files") as root, \
            es.LocalStore(args.store, root / "store") as store:
        home = es.LauncherHome(root / "launcher", store, keyring=False)
        with es.launcher_session(runner, args.log, home) as app:
            opened = app.open(args.binary, shots=args.shots)
            runner.check(opened, "the launcher opens its page")
            if opened:
                pictures_drawn(runner, app)
                tab_goes_round(runner, app, "#/store", "Store")
                tab_goes_round(runner, app, "#/library", "Library")
            app.screenshot("end")
    return es.finish(runner, args.log)


if __name__ == "__main__":
    sys.exit(main())
