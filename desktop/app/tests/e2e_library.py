#!/usr/bin/python3
"""The library of a person owning thousands of games in the real window, as a mouse user (run by CTest
under Xvfb without a session bus): the list scrolled far by the mouse, with no card focused, then another
page opened by the nav or a key and the list shown again by the nav, the history or a key. Each way back
must show the same cards as before, with focus on one of them. Every check waits for the page with a
generous time-out; nothing is timed."""

import json
import sys

import e2e_store as es
from e2e_heal import signed_in

EXTRA = 3000
SHOWN = f"{EXTRA + 1} games shown"
SAFETY = 60

# The places of the library cards wholly in view in the main element, in order; null off the list.
IN_VIEW = """(() => {
  if (document.querySelector('main h1')?.textContent !== 'Library') return null;
  const view = document.querySelector('main').getBoundingClientRect();
  return [...document.querySelectorAll('ul[aria-label="Your games"] > li')].filter((li) => {
    const r = li.getBoundingClientRect();
    return r.height > 0 && r.top >= view.top - 1 && r.bottom <= view.bottom + 1;
  }).map((li) => Number(li.getAttribute('aria-posinset'))).sort((a, b) => a - b);
})()"""

# The place of the card holding focus, or 0.
FOCUSED_CARD = """(() => {
  const li = document.activeElement?.closest('ul[aria-label="Your games"] > li');
  return li ? Number(li.getAttribute('aria-posinset')) : 0;
})()"""

# Resolves once the main element's scroll position has held for five frames.
SETTLED = """
const done = arguments[arguments.length - 1];
const main = document.querySelector('main');
let [last, same] = [-1, 0];
const step = () => {
  same = main.scrollTop === last ? same + 1 : 0;
  last = main.scrollTop;
  if (same >= 5) done(last); else requestAnimationFrame(step);
};
requestAnimationFrame(step);
"""


def settled(app):
    return app.driver.request("POST", f"/session/{app.driver.session}/execute/async",
                              {"script": SETTLED, "args": []}, timeout=SAFETY).get("value")


def wheel(app, times, delta=400):
    """Turns the mouse wheel over the middle of the list `times` times; False when the driver can't."""
    box = app.run("const r = document.querySelector('main').getBoundingClientRect();"
                  "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];")
    actions = [{"type": "scroll", "x": box[0], "y": box[1], "deltaX": 0, "deltaY": delta, "origin": "viewport"}
               for _ in range(times)]
    answer = app.driver.request("POST", f"/session/{app.driver.session}/actions",
                                {"actions": [{"type": "wheel", "id": "wheel", "actions": actions}]})
    app.driver.request("DELETE", f"/session/{app.driver.session}/actions")
    return isinstance(answer, dict) and answer.get("value") is None


def scroll_far(check, app, by_wheel, road):
    """The list near its middle, by the scroll bar's position and then the wheel where the driver has
    one; focus left where it was. The cards wholly in view then. Each road goes to its own place, well
    away from the card the road before left active: a card still in view is the place kept, and a row of
    it showing would move the view to it."""
    app.run(f"const m = document.querySelector('main'); m.scrollTop = m.scrollHeight / 2 - 2000 + {road * 8000};")
    if by_wheel:
        top = app.run("return document.querySelector('main').scrollTop")
        wheel(app, 5)
        settled(app)
        check(app.run("return document.querySelector('main').scrollTop") > top, "the wheel scrolls the list")
    settled(app)
    shown = app.wait_for(f"(() => {{ const s = {IN_VIEW}; return s && s.length && s[0] > 1000 ? s : null; }})()",
                         SAFETY)
    check(shown, f"the list shows cards far from its top ({shown and [shown[0], shown[-1]]})")
    return shown


def main():
    args = es.argument_parser().parse_args()
    runner = es.load_runner(args.runner)
    check = runner.check
    with es.run_folder(runner, "tarvel-e2e-library-", f"{args.log}.files") as root, \
            es.LocalStore(args.store, root / "store", [f"--extra-owned={EXTRA}"]) as store:
        home = es.LauncherHome(root / "launcher", store, keyring=False)
        with es.launcher_session(runner, args.log, home) as app:
            signed_in(runner, app, args)
            listed = app.wait_text(SHOWN, SAFETY)
            check(listed, f"the library lists every game ({SHOWN})")
            if not listed:
                return es.finish(runner, args.log)
            by_wheel = wheel(app, 1, 0)
            print(f"the driver turns the wheel: {by_wheel}", flush=True)
            ways = [
                ("Downloads by the nav, the nav's Library", "Downloads",
                 lambda: app.click("Downloads", role="link"), lambda: app.click("Library", role="link")),
                ("the Store by the nav, history Back", "Store",
                 lambda: app.click("Store", role="link"), lambda: app.run("history.back()")),
                ("Settings by the nav, Alt+2", "Settings",
                 lambda: app.click("Settings", role="link"), lambda: app.press("Alt+2")),
            ]
            for road, (way, heading, out, back) in enumerate(ways):
                # A mouse user: no card holds focus.
                app.run("document.activeElement?.blur()")
                # The cards in view depend on the page's height, which a toast's row takes from until it
                # goes by itself (the sign-in's, here): both reads are made without one.
                check(app.wait_no_toasts(SAFETY), f"{way}: no toast takes the page's room")
                before = scroll_far(check, app, by_wheel, road)
                check(app.wait_for(FOCUSED_CARD, 1) in (0, None), f"{way}: no card has focus")
                app.screenshot("scrolled")
                out()
                check(app.wait_for(f"document.querySelector('main h1')?.textContent === {heading!r}", SAFETY),
                      f"{way}: the {heading} page opens")
                back()
                check(app.wait_text(SHOWN, SAFETY), f"{way}: the list is back")
                check(app.wait_no_toasts(SAFETY), f"{way}: back, no toast takes the page's room")
                settled(app)
                want = json.dumps(json.dumps(before, separators=(",", ":")))
                same = app.wait_for(f"JSON.stringify({IN_VIEW}) === {want}", 10)
                after = app.wait_for(IN_VIEW, 1)
                check(same, f"{way}: the same cards are in view ({before and [before[0], before[-1]]} before, "
                            f"{after and [after[0], after[-1]]} after)")
                card = app.wait_for(FOCUSED_CARD, 1)
                check(card and after and card in after, f"{way}: focus is on a card in view (card {card})")
                app.screenshot("back")
    return es.finish(runner, args.log)


if __name__ == "__main__":
    sys.exit(main())
