#!/usr/bin/python3
"""Play against a store that has just turned slow, in the real window (run by CTest under Xvfb without a
session bus). The owned game is installed and played twice, so the cloud holds a newer save than the one
this computer is then put back to (its save file and sync state as after the first play: the other
computer's progress is only in the cloud). From a cold start, nothing slow seen before:
1. every answer of the store's API comes late: the page says at once that the launch checks with the
   store and offers "Play now"; the launch waits, and the game starts on the cloud's newest save, with
   no conflict after;
2. the store holds every request and the launcher is closed while Play waits for it, by SIGTERM (as a
   logout ends it) and by the window's close button: no game starts and no play is recorded, and the next
   start plays the game at once;
3. the store holds every request: the library, the game's details and the cloud-save list are all out at
   once, the game does not start by itself, and "Play now" starts it on this computer's save (its requests
   stay held: a launcher that found the store away starts a game at once, so this comes last).
Every check waits for an event (a request in the store's log, a text in the page) with a generous
time-out; the seconds printed are measurements. `--play-now-within` is the product's bound for "Play
now", which a sanitizer build is given more room for.

`--scenario` chooses the scenarios and their order, "refused" (a store that resets every request) among
them. Each scenario prints its time from Play to the game's start and the save it started on ("FIGURE"
lines)."""

import json
import os
import signal
import sys
import time

import e2e_store as es
from e2e_heal import SAVES, gate, open_page, play_once, signed_in_with_game
from e2e_launcher import ask_to_close, launcher_window

LIBRARY, GAME = "/api/v1/library", "/api/v1/games/tidepool"
CHECKING = "Checking your library and cloud saves"
PLAY_NOW = "Play now"
# Long enough for any step on a loaded machine.
SAFETY = 90


def store_state(store):
    return json.loads((store.folder / "state.json").read_text())


def revisions(store, count):
    """The store's revisions once it has at least `count` of them; None when it never does."""
    return es.wait_for(lambda: (lambda r: r if len(r) >= count else None)(store_state(store)["revisions"]),
                       SAFETY)


class ThisComputer:
    """The game's save file and its sync state, taken as they are and put back later."""

    def __init__(self, home):
        self.save = home.home / ".local/share/tarvel-local-games/tidepool/progress.sav"
        self.state = home.data / "play" / "saves" / "tidepool.json"

    def take(self):
        return self.save.read_bytes(), self.save.stat().st_mtime_ns, self.state.read_bytes()

    def put_back(self, taken):
        data, mtime, state = taken
        self.save.write_bytes(data)
        os.utime(self.save, ns=(mtime, mtime))
        self.state.write_bytes(state)


def settled(runner, store, computer, what):
    """Whether this computer's sync state has come to name the store's newest revision: the run that sent
    it is over, and its state may be taken or replaced."""
    newest = store_state(store)["revisions"][-1]["id"]
    done = es.wait_for(lambda: f'"{newest}"' in computer.state.read_text(), SAFETY)
    runner.check(done, f"{what}: this computer's sync state names the revision it sent ({newest})")
    return bool(done)


def requested(store, since, path, held=False):
    return [r for r in store.requests()[since:] if r.get("server") == "api" and r.get("method") == "GET"
            and r.get("path") == path and (not held or r.get("status") == 0)]


def press_play(app, keyboard=False):
    # What an earlier play showed is forgotten: each play is watched afresh.
    texts = ["Stop game", CHECKING, PLAY_NOW]
    app.run("const w = window.__e2eWatch; if (w) for (const t of arguments[0]) w.texts[t] = false; return true;",
            texts)
    app.watch(*texts)
    if keyboard:
        app.run("[...document.querySelectorAll('main button')].find((b) => b.textContent.trim() === 'Play')"
                ".focus(); return true;")
        start = time.monotonic()
        app.press("Enter")
    else:
        start = time.monotonic()
        app.click("Play", role="button", seconds=30)
    return start


# What a screen reader announces: the live region's text, and what "Play now" is described by.
ANNOUNCED = """
const status = [...document.querySelectorAll('[role=status]')].map((e) => e.textContent.trim()).join(' ');
const now = [...document.querySelectorAll('button')].find((b) => b.textContent.trim().startsWith('Play now'));
const described = now && document.getElementById(now.getAttribute('aria-describedby') || '')?.textContent.trim();
return [status, described || ''];"""


def late_answers(runner, app, store, computer, stale, newest, delay_ms):
    """Every answer `delay_ms` late: the launch waits for the store and starts the game on the newest save."""
    check = runner.check
    computer.put_back(stale)
    head = revisions(store, 2)[-1]
    count = len(store_state(store)["revisions"])
    before = len(store.requests())
    gate(store, f"delay={delay_ms} /api/v1/")
    start = press_play(app)
    es.wait_for(lambda: app.seen(PLAY_NOW) or app.seen("Stop game"), SAFETY)
    shown = time.monotonic() - start
    check(app.seen(PLAY_NOW) and app.seen(CHECKING),
          f"{delay_ms} ms late: the page says the launch checks with the store and offers \"Play now\" "
          f"({shown:.2f} s after Play)")
    started = es.wait_for(lambda: app.seen("Stop game"), SAFETY)
    took = time.monotonic() - start
    check(started, f"{delay_ms} ms late: the game starts, {took:.2f} s after Play")
    save = computer.save.read_bytes()
    check(save.startswith(newest), f"{delay_ms} ms late: the game started on the cloud's newest save "
                                  f"({len(save)} bytes, the newest has {len(newest)})")
    asked = {path: len(requested(store, before, path)) for path in (LIBRARY, GAME, SAVES)}
    check(all(asked.values()), f"{delay_ms} ms late: the launch asked for the library, the game and the "
                               f"cloud saves ({asked})")
    ended = store.end_game() and es.wait_for(lambda: app.find("Play", role="button", seconds=0) is not None,
                                             SAFETY)
    check(ended, f"{delay_ms} ms late: the game ends by itself once let")
    gate(store)
    after = revisions(store, count + 1)
    check(after is not None and after[-1]["parentId"] == head["id"],
          f"{delay_ms} ms late: the game's save went up on the newest one, no conflict "
          f"({after[-1] if after else None})")
    # Kept by this computer too before the next scenario puts its old save back.
    settled(runner, store, computer, f"{delay_ms} ms late")
    check("Which saves do you want to keep?" not in app.text(), f"{delay_ms} ms late: no conflict dialog")
    print(f"FIGURE {delay_ms} ms per answer: game started {took:.2f} s after Play, on the newest save: "
          f"{save.startswith(newest)}", flush=True)
    return after


def held_requests(runner, app, args, store, computer, stale):
    """Every request held: the lookups all go out at once, nothing starts until "Play now"."""
    check = runner.check
    computer.put_back(stale)
    before = len(store.requests())
    gate(store, "hold /api/v1/")
    start = press_play(app, keyboard=True)
    out = es.wait_for(lambda: all(requested(store, before, path, held=True) for path in (LIBRARY, GAME, SAVES))
                      or app.seen("Stop game"), SAFETY) and not app.seen("Stop game")
    if app.seen("Stop game"):
        print(f"FIGURE held: the game started by itself {time.monotonic() - start:.2f} s after Play, on "
              f"this computer's save: {computer.save.read_bytes().startswith(stale[0])}", flush=True)
    check(out, "held: the library, the game's details and the cloud-save list are all out before any answer "
               f"({[(r['path'], r['status']) for r in store.requests()[before:] if r.get('server') == 'api']})")
    check(not app.seen("Stop game"), "held: the game has not started by itself")
    announced = app.run(ANNOUNCED)
    check(announced and CHECKING in announced[0] and CHECKING in announced[1],
          f"held: the page's live status says the launch checks with the store, and describes \"Play now\" "
          f"({announced})")
    focus = app.focused()
    check(focus and focus[1].startswith("Play now"), f"held: the keyboard is on \"Play now\" ({focus})")
    app.screenshot("held-checking")
    pressed = time.monotonic()
    if focus and focus[1].startswith("Play now"):
        app.press("Enter")
    else:
        app.click("Play now", role="button", exact=False, seconds=30)
    started = es.wait_for(lambda: app.seen("Stop game"), SAFETY)
    took = time.monotonic() - pressed
    check(started and took <= args.play_now_within,
          f"held: \"Play now\" starts the game in {took:.2f} s (at most {args.play_now_within:g} s); "
          f"{pressed - start:.2f} s after Play")
    check(computer.save.read_bytes().startswith(stale[0]), "held: the game started on this computer's save")
    print(f"FIGURE held: \"Play now\" pressed {pressed - start:.2f} s after Play started the game "
          f"{took:.2f} s later, on this computer's save", flush=True)
    app.screenshot("held-played-now")
    store.end_game()
    es.wait_for(lambda: app.find("Play", role="button", seconds=0) is not None, SAFETY)


def closed_while_held(runner, app, args, store, home, how):
    """Every request held and Play pressed, the launcher is closed (`how`: "SIGTERM" or "close button"): the
    launch ends with it, so no game starts and no play is recorded; the next start plays the game."""
    check = runner.check
    before = len(store.requests())
    gate(store, "hold /api/v1/")
    press_play(app)
    held = es.wait_for(lambda: requested(store, before, LIBRARY, held=True) or app.seen("Stop game"), SAFETY)
    check(held and not app.seen("Stop game"), f"{how}: the launch waits for the held library")
    if how == "SIGTERM":
        os.kill(app.pid, signal.SIGTERM)
    else:
        ask_to_close(launcher_window())
    check(es.wait_for(lambda: not app.running(), SAFETY), f"{how}: the launcher ends")
    app.stop()
    gate(store)
    # A launch stores its play, and a marker, before its game may run: with the launcher gone, none can.
    play = home.data / "play"
    sessions = json.loads((play / "sessions.json").read_text()) if (play / "sessions.json").exists() else {}
    check(not sessions.get("running") and not list(play.glob(".launch-*")),
          f"{how}: no game was started and no play recorded ({sessions.get('running')})")
    check(app.open(args.binary, shots=args.shots), f"{how}: the launcher opens again")
    check(open_page(app, "#/library/tidepool", "Tidepool"), f"{how}: the game's page opens again")
    press_play(app)
    check(es.wait_for(lambda: app.seen("Stop game"), SAFETY), f"{how}: the next start plays the game")
    store.end_game()
    es.wait_for(lambda: app.find("Play", role="button", seconds=0) is not None, SAFETY)


def refused(runner, app, store, computer, stale):
    """Every request reset: the game starts at once, offline, on this computer's save."""
    computer.put_back(stale)
    gate(store, "reset /api/v1/")
    start = press_play(app)
    started = es.wait_for(lambda: app.seen("Stop game"), SAFETY)
    took = time.monotonic() - start
    runner.check(started, f"refused: the game starts, {took:.2f} s after Play")
    print(f"FIGURE refused: game started {took:.2f} s after Play, on this computer's save: "
          f"{computer.save.read_bytes().startswith(stale[0])}", flush=True)
    store.end_game()
    es.wait_for(lambda: app.find("Play", role="button", seconds=0) is not None, SAFETY)


def main():
    parser = es.argument_parser()
    parser.add_argument("--delay-ms", type=int, action="append",
                        help="how late the store answers, once per late scenario (default 3000)")
    parser.add_argument("--play-now-within", type=float, default=2.0)
    parser.add_argument("--scenario", action="append", choices=["late", "held", "closed", "refused"],
                        help="the scenarios to run, in order (default: late, closed, then held)")
    args = parser.parse_args()
    runner = es.load_runner(args.runner)
    with es.run_folder(runner, "tarvel-e2e-slow-store-", f"{args.log}.files") as root, \
            es.LocalStore(args.store, root / "store", ["--hold-games"]) as store:
        home = es.LauncherHome(root / "launcher", store, keyring=False)
        computer = ThisComputer(home)
        with es.launcher_session(runner, args.log, home) as app:
            if signed_in_with_game(runner, app, args):
                first = (play_once(runner, app, store, "the first play") and revisions(store, 1)
                         and settled(runner, store, computer, "the first play"))
                stale = first and computer.take()
                second = (first and play_once(runner, app, store, "the second play") and revisions(store, 2)
                          and settled(runner, store, computer, "the second play"))
                runner.check(second, "both plays' saves are in the cloud")
                if second:
                    newest = computer.save.read_bytes()
                    for scenario in args.scenario or ["late", "closed", "held"]:
                        if scenario == "late":
                            for delay_ms in args.delay_ms or [3000]:
                                late_answers(runner, app, store, computer, stale, newest, delay_ms)
                                newest = computer.save.read_bytes()
                        elif scenario == "held":
                            held_requests(runner, app, args, store, computer, stale)
                        elif scenario == "closed":
                            for how in ("SIGTERM", "close button"):
                                closed_while_held(runner, app, args, store, home, how)
                        else:
                            refused(runner, app, store, computer, stale)
            app.screenshot("end")
    return es.finish(runner, args.log)


if __name__ == "__main__":
    sys.exit(main())
