#!/usr/bin/python3
"""Whether the web process's memory grows without bound while the library of many games is used (run by
bench/soak.sh inside its own Xvfb and D-Bus session): a fresh store and launcher home, signed in on the
settings page, then the page reloaded on the library; after the first card, the web process at rest, then
rounds of use (the list scrolled through in jumps, a frame painted at each; a search typed a key at a time
and emptied), each followed by a rest. At each rest the web process's resident size is sampled: the
engine collects garbage on its own timers and no page can force it, so the lowest sample of a rest (the
floor it saws down to) stands for what it keeps, beside the highest. The rounds' floors are then compared
with the first rest's: a floor that keeps climbing round after round is growth without bound, one that
levels off is a working set."""

import argparse
import contextlib
import os
import pathlib
import signal
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "desktop" / "app" / "tests"))
sys.path.insert(0, str(HERE))

import e2e_store as es  # noqa: E402
from library import FIRST_CARD, TYPE, run_async, web_processes  # noqa: E402
from window import pss_kib  # noqa: E402

# Scrolls the page's area through the whole list in `arguments[0]` jumps spread over it (a stride prime to
# the count, so every part is visited in no fixed order), a frame painted after each; back to the top.
SCROLL = """
const [steps, done] = [arguments[0], arguments[arguments.length - 1]];
const main = document.querySelector('main');
const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
(async () => {
  for (let i = 1; i <= steps; i++) {
    main.scrollTop = (main.scrollHeight - main.clientHeight) * (((i * 7919) % steps) / steps);
    await frame();
  }
  main.scrollTop = 0;
  await frame();
  done(document.querySelectorAll('ul.grid li').length);
})();
"""

QUERIES = ["keep 1", "game 42", "lantern", "extra 9", "hollow", "7"]


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def rest(app, seconds, every=0.5):
    """The web processes' resident size sampled through a rest: (lowest, highest, PSS at the end) in MiB."""
    samples = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        samples.append(rss_kib(web_processes(app.pid)) / 1024)
        time.sleep(every)
    return min(samples), max(samples), pss_kib(web_processes(app.pid)) / 1024


def soak(args, runner):
    root = pathlib.Path(tempfile.mkdtemp(prefix=f"tarvel-soak-{args.games}-"))
    rows = []
    with es.LocalStore(args.store, root / "store", [f"--extra-owned={args.games - 1}"]) as store:
        home = es.LauncherHome(root / "launcher", store)
        with es.launcher_session(runner, root / "launcher.log", home) as app:
            try:
                if not app.open(args.launcher):
                    sys.exit("soak.py: the launcher's page did not open")
                app.driver.request("POST", f"/session/{app.driver.session}/timeouts", {"script": int(args.limit * 1000)})
                app.run("location.hash = '#/settings'")
                app.click("Sign in with Tarvel ID", role="button")
                if not app.wait_text("Signed in as", args.limit):
                    sys.exit("soak.py: the sign-in did not end")
                app.run("history.replaceState(null, '', '#/library')")
                app.driver.request("POST", f"/session/{app.driver.session}/refresh", {}, timeout=args.limit)
                if run_async(app, FIRST_CARD, args.limit) is None:
                    sys.exit(f"soak.py: no card within {args.limit:.0f} s")
                started = time.monotonic()
                rows.append(("start", 0, *rest(app, args.rest)))
                print(f"start: {rows[-1]}", file=sys.stderr, flush=True)
                for n in range(1, args.rounds + 1):
                    scrolled = run_async(app, SCROLL, args.limit, args.steps)
                    typed = run_async(app, TYPE, args.limit, QUERIES[n % len(QUERIES)])
                    if scrolled is None or typed is None:
                        sys.exit(f"soak.py: round {n} did not finish within {args.limit:.0f} s")
                    rows.append((f"round {n}", time.monotonic() - started, *rest(app, args.rest)))
                    print(f"{rows[-1]}", file=sys.stderr, flush=True)
            finally:
                with contextlib.suppress(Exception):
                    if app.pid is not None:
                        os.kill(app.pid, signal.SIGKILL)
                app.pid = None
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--store", required=True, help="tarvel-local-store")
    parser.add_argument("--runner", required=True, help="the window layer's end-to-end runner")
    parser.add_argument("--games", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=12)
    parser.add_argument("--steps", type=int, default=60, help="jumps through the list per round")
    parser.add_argument("--rest", type=float, default=20, help="seconds of rest sampled after each round")
    parser.add_argument("--limit", type=float, default=180, help="seconds a step may take before the run ends")
    args = parser.parse_args()
    rows = soak(args, es.load_runner(args.runner))

    print(f"web process at {args.games:,} games: at rest after the first card, then after each round (the list "
          f"scrolled through in {args.steps} jumps, a search typed and emptied) and {args.rest:.0f} s of rest; "
          f"resident size sampled every 0.5 s through each rest (MiB)")
    print(f"{'':>10}{'minutes':>9}{'floor':>8}{'highest':>9}{'PSS at end':>12}{'floor over start':>18}")
    start_floor = rows[0][2]
    for label, at, floor, high, pss in rows:
        print(f"{label:>10}{at / 60:>9.1f}{floor:>8.0f}{high:>9.0f}{pss:>12.0f}{floor - start_floor:>+18.0f}")
    # The floor saws: it climbs while the engine leaves garbage and drops when it collects. What it drops
    # back to (the lowest floor of a stretch of rounds) is what is kept; growth without bound raises it.
    floors = [r[2] for r in rows[1:]]
    if len(floors) >= 4:
        half = len(floors) // 2
        early, late = min(floors[:half]), min(floors[half:])
        print(f"lowest floor over rounds 1 to {half}: {early:.0f} MiB, over rounds {half + 1} to {len(floors)}: "
              f"{late:.0f} MiB ({late - early:+.0f} MiB, {(late - early) / max(1, len(floors) - half):+.1f} MiB a "
              f"round); highest floor {max(floors):.0f} MiB, start {start_floor:.0f} MiB")

if __name__ == "__main__":
    main()
