#!/usr/bin/python3
"""The try-it store as a newcomer meets it in the real window (run by CTest under Xvfb without a session
bus): the store's pictures are drawn, as the real store's would be, though they come over TLS from the
local store's own test certificate; and Tab goes round the store page and the library with every stop on
a control of the page, never for one stop on nothing. Every check waits for the page with a generous
time-out; nothing is timed."""

import sys

import e2e_store as es
from e2e_heal import open_page

SAFETY = 90

# The pictures of the page's main part: how many were drawn, and how many gave way to their stand-in
# (a picture that failed to load).
PICTURES = """(() => {
  const drawn = [...document.querySelectorAll('main img')].filter((i) => i.complete && i.naturalWidth > 0).length;
  return {drawn, failed: document.querySelectorAll('main .stand-in').length};
})()"""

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
    app.run("document.querySelector('a.skip').focus(); return true;")
    stops = app.run("return document.querySelectorAll('a[href], button, input, select, [tabindex=\"0\"]').length")
    for key in ("Tab", "Shift+Tab"):
        app.run("document.querySelector('a.skip').focus(); return true;")
        nothing, rings, back = [], [], False
        for press in range(stops + 4):
            app.press(key)
            where = app.wait_for(WHERE, 2)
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
