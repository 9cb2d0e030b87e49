#!/usr/bin/python3
"""Play pressed on a card of a long library, scrolled far, while the store holds its answers, in the real
window (run by CTest under Xvfb without a session bus): the card itself says at once, in view, that the
launch checks with the store, its Play waits disabled as "Starting…", and its "Play now" starts the game;
nothing is put above the list, no error is made up, and wherever the page moves focus (to "Play now",
then to the card once the game runs) its ring shows. Once by the keyboard, once by the mouse. Every
check waits for the page or the store with a generous time-out; nothing is timed."""

import sys

import e2e_store as es
from e2e_heal import OWNED, install_owned, open_page, signed_in

EXTRA = 3000
SAFETY = 90
CHECKING = "Checking your library and cloud saves with Tarvel before the game starts…"
gate = es.LocalStore.gate

# The owned game's card, once built; its parts by what they are.
CARD = f"""[...document.querySelectorAll('ul[aria-label="Your games"] > li')]
  .find((li) => li.querySelector('h2')?.textContent === {OWNED!r})"""

# Whether the element is wholly inside the main element's visible band.
WHOLLY = """((e) => {
  if (!e) return false;
  const r = e.getBoundingClientRect();
  const m = document.querySelector('main').getBoundingClientRect();
  return r.height > 0 && r.top >= m.top - 1 && r.bottom <= m.bottom + 1;
})"""

# The focused element: where it is, what it is, and whether its ring shows.
FOCUS = f"""(() => {{
  const e = document.activeElement;
  const card = {CARD};
  return {{
    inCard: !!card && card.contains(e),
    what: e.hasAttribute('data-launch-now') ? 'play-now' : e.matches('a.cover') ? 'cover' : e.tagName,
    ring: e.matches(':focus-visible'),
  }};
}})()"""


def held_play(runner, app, store, how):
    """Presses Play on the far card `how` ("keyboard" or "mouse") with every store answer held."""
    check = runner.check
    # Scrolled again at each look: the list may still be taking in its new order.
    card = app.wait_for(f"(() => {{ const m = document.querySelector('main'); m.scrollTop = m.scrollHeight;"
                        f" return {WHOLLY}(({CARD})?.querySelector('.act button')); }})()", SAFETY)
    check(card, f"{how}: the owned game's card is in view at the end of the list")
    scrolled = app.run("return document.querySelector('main').scrollTop")
    check(scrolled > 20000, f"{how}: the list is scrolled far ({scrolled} px)")
    gate(store, "hold /api/v1/")
    app.watch("already running")
    if how == "keyboard":
        app.run(f"({CARD}).querySelector('.act button').focus(); return true;")
        app.press("Enter")
    else:
        app.click(f"Play {OWNED}", role="button")
    starting = app.wait_for(f"(() => {{ const b = ({CARD})?.querySelector('.act button');"
                            f" return b && b.disabled && b.textContent.trim() === 'Starting…'; }})()", SAFETY)
    check(starting, f"{how}: the card's Play waits, disabled, as \"Starting…\"")
    line = app.wait_for(f"{WHOLLY}([...(({CARD})?.querySelectorAll('p') ?? [])]"
                        f".find((p) => p.textContent.trim() === {CHECKING!r}))", SAFETY)
    check(line, f"{how}: the card says in view that the launch checks with the store")
    now = app.wait_for(f"(() => {{ const f = {FOCUS}; return f.inCard && f.what === 'play-now' ? f : null; }})()",
                       SAFETY)
    check(now and now["ring"], f"{how}: focus is on the card's \"Play now\", its ring showing ({app.wait_for(FOCUS, 1)})")
    # The list may move by the card's new height (it keeps its first row in view), never by a note above it.
    check(app.run("return document.querySelectorAll('.note-banner').length") == 0
          and app.run(f"return {WHOLLY}(document.activeElement)"),
          f"{how}: nothing is put above the list, and \"Play now\" stays in view")
    app.screenshot(f"{how}-held")
    app.watch("Playing")
    if how == "keyboard":
        app.press("Enter")
    else:
        app.click("Play now without the check", role="button")
    started = app.wait_seen("Playing", SAFETY)
    check(started, f"{how}: \"Play now\" starts the game")
    cover = app.wait_for(f"(() => {{ const f = {FOCUS}; return f.inCard && f.what === 'cover' ? f : null; }})()",
                         SAFETY)
    check(cover and cover["ring"], f"{how}: once the game runs, focus is on the card's cover, its ring showing "
                                   f"({app.wait_for(FOCUS, 1)})")
    app.screenshot(f"{how}-playing")
    check(not app.seen("already running"), f"{how}: no error is made up ({app.seen_toasts()})")
    gate(store)
    store.end_game()
    check(app.wait_for(f"(() => {{ const b = ({CARD})?.querySelector('.act button');"
                       f" return b && !b.disabled && b.textContent.trim() === 'Play'; }})()", SAFETY),
          f"{how}: the game ends once let, and the card offers Play again")


def main():
    args = es.argument_parser().parse_args()
    runner = es.load_runner(args.runner)
    with es.run_folder(runner, "tarvel-e2e-card-play-", f"{args.log}.files") as root, \
            es.LocalStore(args.store, root / "store", [f"--extra-owned={EXTRA}", "--hold-games"]) as store:
        home = es.LauncherHome(root / "launcher", store, keyring=False)
        with es.launcher_session(runner, args.log, home) as app:
            if signed_in(runner, app, args) and install_owned(runner, app):
                runner.check(open_page(app, "#/library", "Library"), "the library opens")
                runner.check(app.wait_text(" games shown", SAFETY), "the library lists its games")
                # By name the owned game comes after every made-up one: far down the list.
                app.choose("Sort by", "Name")
                for how in ("keyboard", "mouse"):
                    held_play(runner, app, store, how)
            app.screenshot("end")
    return es.finish(runner, args.log)


if __name__ == "__main__":
    sys.exit(main())
