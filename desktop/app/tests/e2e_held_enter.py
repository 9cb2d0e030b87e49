#!/usr/bin/python3
"""Enter held down on Play in the real window (run by CTest under Xvfb without a session bus), the key
pressed through the X server's test extension so that the server repeats it as it does a person's held
key, while the store holds every answer: the launch waits for the store and focus goes on to "Play now
without the check", which the key's repeats must not press (the cloud check is not skipped, the game
doesn't start). The key is held until the page has seen it repeated, an event, never a time; then "Play
now" pressed once starts the game. Every check waits for the page or the store with a generous time-out."""

import ctypes
import sys

import e2e_store as es
from e2e_heal import gate, signed_in_with_game

SAFETY = 90
# Repeats the page must have seen before the key goes up: the first press and these, as in a held second.
REPEATS = 5
XK_RETURN = 0xFF0D
HURRIED = "Starting without the cloud check…"
PLAY_NOW = "Play now without the check"

# Every Enter the page gets, in the order it gets them: [repeat flag, cancelled before the page saw it].
RECORD_KEYS = """
if (!window.__e2eKeys) {
  window.__e2eKeys = [];
  addEventListener('keydown', (e) => e.key === 'Enter' && window.__e2eKeys.push([e.repeat, e.defaultPrevented]), true);
}
return true;"""


class XKeyboard:
    """The X server's keyboard and pointer through its test extension: a key held here is repeated by the
    server itself (a WebDriver key action is not)."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display to press keys on")

    def point_at(self, x, y):
        """Puts the pointer at (x, y): with no window manager the keyboard goes to the window under it."""
        self.xtst.XTestFakeMotionEvent(self.display, -1, int(x), int(y), 0)
        self.x11.XFlush(self.display)

    def key(self, keysym, down):
        self.xtst.XTestFakeKeyEvent(self.display, self.x11.XKeysymToKeycode(self.display, keysym), down, 0)
        self.x11.XFlush(self.display)

    def close(self):
        self.x11.XCloseDisplay(self.display)


def hold_enter_on_play(runner, app, store):
    check = runner.check
    gate(store, "hold /api/v1/")
    app.watch(HURRIED, "Stop game")
    app.run("[...document.querySelectorAll('main button')].find((b) => b.textContent.trim() === 'Play').focus();"
            " return true;")
    app.run(RECORD_KEYS)
    rect = app.driver.request("GET", f"/session/{app.driver.session}/window/rect").get("value") or {}
    keyboard = XKeyboard()
    try:
        keyboard.point_at(rect.get("x", 0) + rect.get("width", 800) / 2, rect.get("y", 0) + rect.get("height", 600) / 2)
        keyboard.key(XK_RETURN, True)
        try:
            moved = app.wait_for(f"document.activeElement?.textContent.trim() === {PLAY_NOW!r}", SAFETY)
            repeated = app.wait_for(f"(window.__e2eKeys || []).length > {REPEATS}", SAFETY)
        finally:
            keyboard.key(XK_RETURN, False)
    finally:
        keyboard.close()
    keys = app.run("return window.__e2eKeys")
    check(moved, f"Play pressed by the held key: the launch waits for the store and focus is on \"{PLAY_NOW}\"")
    check(repeated, f"the X server repeated the held key to the page ({len(keys or [])} presses: {keys})")
    # The page has handled every repeat by now; what a press of "Play now" shows would be showing.
    check(app.wait_for("document.readyState === 'complete'", SAFETY), "the page answers")
    app.screenshot("held")
    check(not app.seen(HURRIED) and not app.seen("Stop game"),
          "the repeats don't press \"Play now\": the launch still waits for the store")
    check(app.find(PLAY_NOW, role="button", seconds=5) is not None, f"\"{PLAY_NOW}\" is still offered")
    flagged = sum(1 for repeat, _ in (keys or []) if repeat)
    print(f"FIGURE held Enter: {len(keys or [])} presses reached the page, {flagged} flagged as repeats",
          flush=True)
    # One press of its own still works.
    app.press("Enter")
    check(app.wait_seen("Stop game", SAFETY), "\"Play now\" pressed once starts the game")
    gate(store)
    store.end_game()
    check(es.wait_for(lambda: app.find("Play", role="button", seconds=0) is not None, SAFETY),
          "the game ends once let, and Play is back")


def main():
    args = es.argument_parser().parse_args()
    runner = es.load_runner(args.runner)
    with es.run_folder(runner, "tarvel-e2e-held-enter-", f"{args.log}.files") as root, \
            es.LocalStore(args.store, root / "store", ["--hold-games"]) as store:
        home = es.LauncherHome(root / "launcher", store, keyring=False)
        with es.launcher_session(runner, args.log, home) as app:
            if signed_in_with_game(runner, app, args):
                hold_enter_on_play(runner, app, store)
            app.screenshot("end")
    return es.finish(runner, args.log)


if __name__ == "__main__":
    sys.exit(main())
