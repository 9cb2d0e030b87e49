#!/usr/bin/python3
"""Whether the web process's memory grows without bound while the library of many games is used (run by
bench/soak.sh inside its own Xvfb and D-Bus session): a fresh store and launcher home, signed in on the
settings page, then the page reloaded on the library; after the first card, the web process at rest, then
rounds of use (the list scrolled through in jumps, a frame painted at each; a search typed a key at a time
and emptied; the store, downloads, settings and a game's page visited and the list shown again), each
followed by a rest. At each rest the web process's proportional size is sampled: the engine collects garbage
as the page allocates (and the launcher's extension once more when the page rests), so the lowest sample of a
rest (the floor it saws down to) stands for what it keeps, beside the highest. The floors are then given per
10 minutes: a floor that keeps climbing from one stretch to the next is growth without bound, one that levels
off is a working set.

`--json FILE` keeps the rows; `--report BEFORE.json AFTER.json` prints two runs' floors per 10 minutes side
by side (soak.sh runs the two launchers at the same time, each on its own display)."""

import argparse
import contextlib
import json
import os
import pathlib
import re
import signal
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "desktop" / "app" / "tests"))
sys.path.insert(0, str(HERE))

import e2e_store as es  # noqa: E402
from library import FIRST_CARD, TYPE, run_async  # noqa: E402
from processes import pss_kib, web_process_mib  # noqa: E402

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

# Visits each address in `arguments[0]` in turn, waiting until its page has built something under <main>
# and painted a frame; ends back on the library's list with a card painted. The number of pages seen.
VISIT = """
const [addresses, done] = [arguments[0], arguments[arguments.length - 1]];
const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
const shown = (test) => new Promise((resolve) => {
  if (test()) { resolve(); return; }
  const seen = new MutationObserver(() => { if (test()) { seen.disconnect(); resolve(); } });
  seen.observe(document.body, {childList: true, subtree: true, characterData: true});
});
(async () => {
  let seen = 0;
  for (const address of addresses) {
    location.hash = address;
    await shown(() => document.querySelector('main h1') !== null);
    await frame();
    seen++;
  }
  location.hash = '#/library';
  await shown(() => document.querySelector('ul.grid li') !== null);
  await frame();
  done(seen);
})();
"""

# Where the page is and the start of what it shows, for a round that did not finish.
SHOWN = "return location.hash + ': ' + (document.querySelector('main')?.innerText ?? '').slice(0, 300);"

# What the page holds at rest: its elements.
NODES = "return document.getElementsByTagName('*').length;"

QUERIES = ["keep 1", "game 42", "lantern", "extra 9", "hollow", "7"]
STRETCH = 10 * 60

# The engine's log of its collections (JSC_logGC=1): each begins "[GC<heap>: START M <size>kb => <kind>Collection"
# and ends, on the same line or a later one, "=> <size>kb, p=... END]", the heap's size once collected.
GC_START = re.compile(r"\[GC<(\w+)>: START M \d+kb => (\w+)Collection")
GC_END = re.compile(r"\[GC<(\w+)>: .*=> (\d+)kb, p=.*END\]")


class CollectionLog:
    """Reads the engine's collection log as it grows: the script heap's size after each collection. After a
    full one it is what the page's objects still hold; a small (eden) one takes back only objects that have
    not lived through a collection yet, so garbage older than that stays in its figure."""

    def __init__(self, path):
        self.path = path
        self.at = 0
        self.rest = ""
        self.kinds = {}

    def collections(self):
        """(full, MiB after) of each collection logged since the last call."""
        try:
            with open(self.path, "rb") as log:
                log.seek(self.at)
                text = log.read().decode(errors="replace")
                self.at = log.tell()
        except OSError:
            return []
        lines = (self.rest + text).split("\n")
        self.rest = lines.pop()
        done = []
        for line in lines:
            if started := GC_START.search(line):
                self.kinds[started[1]] = started[2]
            if (ended := GC_END.search(line)) and (kind := self.kinds.pop(ended[1], None)):
                done.append((kind == "Full", int(ended[2]) / 1024))
        return done


def rest(app, seconds, every=0.5):
    """The web processes' proportional size sampled through a rest, and the launcher's at its end:
    (lowest, highest, launcher) in MiB."""
    samples = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        samples.append(web_process_mib(app.pid))
        time.sleep(every)
    return min(samples), max(samples), pss_kib([app.pid]) / 1024


def soak(args, runner):
    root = pathlib.Path(tempfile.mkdtemp(prefix=f"tarvel-soak-{args.games}-"))
    rows = []

    engine_log = CollectionLog(root / "launcher.log")

    def note(label, began, started, app):
        low, high, launcher = rest(app, args.rest)
        nodes = app.run(NODES)
        done = engine_log.collections()
        full = [size for is_full, size in done if is_full]
        rows.append({"label": label, "at": began - started, "floor": low, "highest": high,
                     "launcher": launcher, "nodes": nodes, "load": os.getloadavg()[0],
                     "heap": full[-1] if full else None, "full": len(full),
                     "small": len(done) - len(full), "last": done[-1][1] if done else None})
        print(f"{args.name}: {json.dumps(rows[-1])}", file=sys.stderr, flush=True)

    with es.LocalStore(args.store, root / "store", [f"--extra-owned={args.games - 1}"]) as store:
        home = es.LauncherHome(root / "launcher", store)
        home.env["JSC_logGC"] = "1"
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
                note("start", started, started, app)
                n = 0
                while (n < args.rounds if args.minutes is None
                       else time.monotonic() - started < args.minutes * 60):
                    n += 1
                    began = time.monotonic()
                    scrolled = run_async(app, SCROLL, args.limit, args.steps)
                    typed = run_async(app, TYPE, args.limit, QUERIES[n % len(QUERIES)])
                    game = f"#/library/extra-game-{(n * 7919) % (args.games - 1) + 1}"
                    visited = run_async(app, VISIT, args.limit, ["#/store", "#/downloads", "#/settings", game])
                    if scrolled is None or typed is None or visited is None:
                        failed = [name for name, value in (("the scroll", scrolled), ("the search", typed),
                                                           ("the visits", visited)) if value is None]
                        with contextlib.suppress(Exception):
                            failed.append("the page at " + app.run(SHOWN))
                        sys.exit(f"soak.py: round {n} did not finish within {args.limit:.0f} s; no answer from "
                                 + "; ".join(failed))
                    note(f"round {n}", began, started, app)
            finally:
                with contextlib.suppress(Exception):
                    if app.pid is not None:
                        os.kill(app.pid, signal.SIGKILL)
                app.pid = None
    return rows


def mib(value):
    """A figure in whole MiB, or "-" for none."""
    return "-" if value is None else f"{value:.0f}"


def stretches(rows):
    """The rounds' rests by the 10 minutes they began in: (first minute, rests, lowest, median floor,
    highest, launcher's lowest and highest, the machine's load at the rests' ends, lowest and highest,
    the script heap after full collections, lowest and highest (None without any), full collections,
    small collections)."""
    out = []
    rounds = rows[1:]
    for k in range(int(max((r["at"] for r in rounds), default=0) // STRETCH) + 1):
        part = [r for r in rounds if k * STRETCH <= r["at"] < (k + 1) * STRETCH]
        if not part:
            continue
        floors = [r["floor"] for r in part]
        launcher = [r["launcher"] for r in part]
        load = [r["load"] for r in part]
        heap = [r["heap"] for r in part if r.get("heap") is not None]
        out.append((k * 10, len(part), min(floors), statistics.median(floors), max(r["highest"] for r in part),
                    min(launcher), max(launcher), min(load), max(load), min(heap, default=None),
                    max(heap, default=None), sum(r.get("full", 0) for r in part),
                    sum(r.get("small", 0) for r in part)))
    return out


def print_rounds(args, rows):
    print(f"{args.name}: web process at {args.games:,} games: at rest after the first card, then after each "
          f"round (the list scrolled through in {args.steps} jumps, a search typed and emptied, four other "
          f"pages and back) and {args.rest:.0f} s of rest; proportional size sampled every 0.5 s through each "
          f"rest (MiB); since the rest before, the script heap after the last full collection and how many, how "
          f"many small ones, and the heap after the last collection of either kind")
    print(f"{'':>10}{'minutes':>9}{'floor':>8}{'highest':>9}{'launcher':>10}{'elements':>10}{'load':>6}"
          f"{'floor over start':>18}{'script heap':>13}{'full':>6}{'small':>7}{'after last':>12}")
    start = rows[0]["floor"]
    for r in rows:
        print(f"{r['label']:>10}{r['at'] / 60:>9.1f}{r['floor']:>8.0f}{r['highest']:>9.0f}{r['launcher']:>10.0f}"
              f"{r['nodes']:>10}{r['load']:>6.1f}{r['floor'] - start:>+18.0f}{mib(r.get('heap')):>13}"
              f"{r.get('full', 0):>6}{r.get('small', 0):>7}{mib(r.get('last')):>12}")


def print_stretches(named):
    """Floors per 10 minutes of one or more runs, side by side."""
    print("web process per 10 minutes of rounds (MiB): the lowest sample of its rests (what a collection drops "
          "back to), the median of the rests' floors, the highest sample; the launcher's lowest and highest; the "
          "machine's 1-minute load average at the rests' ends; the script heap after full collections (what the "
          "page's objects hold), lowest and highest, how many, and how many small collections")
    head = f"{'minutes':>9}"
    for name, _ in named:
        head += (f" | {name + ' rests':>12}{'lowest':>8}{'median':>8}{'highest':>9}{'launcher':>12}{'load':>10}"
                 f"{'script heap':>13}{'full':>6}{'small':>7}")
    print(head)
    tables = [stretches(rows) for _, rows in named]
    starts = [rows[0]["floor"] for _, rows in named]
    for m in sorted({s[0] for t in tables for s in t}):
        line = f"{f'{m}-{m + 10}':>9}"
        for t in tables:
            found = [s for s in t if s[0] == m]
            if found:
                _, count, low, med, high, l_low, l_high, load_low, load_high, h_low, h_high, full, small = found[0]
                heap = "-" if h_low is None else f"{mib(h_low)}-{mib(h_high)}"
                line += (f" | {count:>12}{low:>8.0f}{med:>8.0f}{high:>9.0f}{f'{l_low:.0f}-{l_high:.0f}':>12}"
                         f"{f'{load_low:.1f}-{load_high:.1f}':>10}{heap:>13}{full:>6}{small:>7}")
            else:
                line += f" | {'':>12}{'':>8}{'':>8}{'':>9}{'':>12}{'':>10}{'':>13}{'':>6}{'':>7}"
        print(line)
    for (name, _), t, start in zip(named, tables, starts):
        if len(t) >= 2:
            lows = [s[2] for s in t]
            print(f"{name}: at rest after the first card {start:.0f} MiB; lowest per 10 minutes "
                  f"{' -> '.join(f'{x:.0f}' for x in lows)} MiB; last stretch over the one before "
                  f"{lows[-1] - lows[-2]:+.0f} MiB, over the first {lows[-1] - lows[0]:+.0f} MiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--report", nargs=2, metavar=("BEFORE", "AFTER"), help="print two runs' rows side by side")
    parser.add_argument("--launcher")
    parser.add_argument("--store", help="tarvel-local-store")
    parser.add_argument("--runner", help="the window layer's end-to-end runner")
    parser.add_argument("--name", default="launcher", help="the run's name in the output")
    parser.add_argument("--json", help="also write the rows to this file")
    parser.add_argument("--games", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=12)
    parser.add_argument("--minutes", type=float, help="rounds until this many minutes have passed (over --rounds)")
    parser.add_argument("--steps", type=int, default=60, help="jumps through the list per round")
    parser.add_argument("--rest", type=float, default=20, help="seconds of rest sampled after each round")
    parser.add_argument("--limit", type=float, default=180, help="seconds a step may take before the run ends")
    args = parser.parse_args()
    if args.report:
        named = [(pathlib.Path(p).stem, json.loads(pathlib.Path(p).read_text())) for p in args.report]
        print_stretches(named)
        return
    if not (args.launcher and args.store and args.runner):
        parser.error("--launcher, --store and --runner are needed for a run")
    rows = soak(args, es.load_runner(args.runner))
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(rows))
    print_rounds(args, rows)
    print_stretches([(args.name, rows)])


if __name__ == "__main__":
    main()
