#!/usr/bin/python3
"""The library page of the launcher's real window with many owned games (run by bench/library.sh inside
its own Xvfb and D-Bus session), beside the same page with the local store's one owned game, measured in
the same run. For each size: the library commands the sign-in sent (counted at the store), the library
command's answer as the page gets it with the CPU it cost the launcher and the web process (median of
three commands), the first screen of the list after a reload (from the start of the page's navigation
to the first card painted), the time from a key typed into the search to the list painted with its
result, and the proportional memory of the web process. A page that shows nothing within the limit is
reported as such and the size's other figures are left out. A base (one game) that can't be measured
ends the run with an error. `--store-stopped` measures the page from the saved copy instead (see
`measure_stopped`), beside another launcher with `--before`."""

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
from processes import pss_kib, web_process_mib, web_processes  # noqa: E402
from window import WindowPing, cpu_ticks  # noqa: E402

# Resolves, once the first card of the list is in the page and a frame has been painted with it, with
# the time since the page's navigation started.
FIRST_CARD = """
const done = arguments[arguments.length - 1];
const painted = () => requestAnimationFrame(() => setTimeout(() => done(performance.now()), 0));
if (document.querySelector('ul.grid li')) { painted(); return; }
const seen = new MutationObserver(() => {
  if (document.querySelector('ul.grid li')) { seen.disconnect(); painted(); }
});
seen.observe(document.body, {childList: true, subtree: true});
"""

# The library command's text as the window layer hands it to the page, before the page script reads it:
# milliseconds to the text and its length.
TEXT = """
const done = arguments[arguments.length - 1];
const start = performance.now();
window.webkit.messageHandlers.tarvel.postMessage({cmd: 'plugin:account|library', id: 1e9, args: '{}'})
  .then(undefined, (carrier) => carrier.message)
  .then((text) => done([performance.now() - start, text.length]), () => done([-1, 0]));
"""

# Keeps the longest time between two frames the page painted, from now on, in window.__frameGap.
FRAMES = """
const gap = window.__frameGap = {worst: 0, last: performance.now()};
const frame = () => {
  const now = performance.now();
  gap.worst = Math.max(gap.worst, now - gap.last);
  gap.last = now;
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
return true;
"""

# The longest time between two frames since FRAMES ran (the one still waiting counts up to now).
FRAME_GAP = "const g = window.__frameGap; return g ? Math.max(g.worst, performance.now() - g.last) : null;"

# The library command from the page, as the page's store calls it: milliseconds to the answer.
ANSWER = """
const done = arguments[arguments.length - 1];
const start = performance.now();
window.__TARVEL__.invoke('plugin:account|library', {}).then(
  (answer) => done([performance.now() - start, answer?.data?.items?.length ?? -1]),
  (error) => done([-1, String(error?.message ?? error)]));
"""

# Types `arguments[0]` into the search field a key at a time, each as its own input event, waiting for
# the frame that shows the result before the next; then empties the field the same way. Resolves with
# the milliseconds of each step to its painted frame, the games shown at the end of typing, and the
# milliseconds of each step's own work (the page's reaction and the layout it forces, without waiting
# for a frame).
TYPE = """
const [text, done] = [arguments[0], arguments[arguments.length - 1]];
const field = document.querySelector('input[type=search]');
const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
(async () => {
  field.focus();
  await frame();
  const [times, work] = [[], []];
  const put = async (value) => {
    const start = performance.now();
    field.value = value;
    field.dispatchEvent(new InputEvent('input', {bubbles: true, data: value.slice(-1)}));
    await Promise.resolve();
    document.body.getBoundingClientRect();
    work.push(performance.now() - start);
    await frame();
    times.push(performance.now() - start);
  };
  for (let i = 1; i <= text.length; i++) await put(text.slice(0, i));
  const shown = [...document.querySelectorAll('[role=status]')].map((e) => e.textContent).find((t) => / shown$/.test(t)) ?? '';
  await put('');
  done([times, shown, work]);
})();
"""


TICK_MS = 1000 / os.sysconf("SC_CLK_TCK")


def command_costs(app, games, limit, runs=3):
    """Median answer time of the library command from the page, and the median CPU milliseconds the
    launcher (all its threads) and its web processes spent on it; None when an answer is missing or short."""
    answers, launcher, web = [], [], []
    for _ in range(runs):
        webs = web_processes(app.pid)
        before = (cpu_ticks([app.pid]), cpu_ticks(webs))
        answer = run_async(app, ANSWER, limit)
        if not answer or answer[1] != games:
            return None
        answers.append(answer[0])
        launcher.append((cpu_ticks([app.pid]) - before[0]) * TICK_MS)
        web.append((cpu_ticks(webs) - before[1]) * TICK_MS)
    return statistics.median(answers), statistics.median(launcher), statistics.median(web)


def settled(count, quiet=1.5, limit=30):
    """`count()` once it has not changed for `quiet` seconds (or after `limit` seconds)."""
    deadline = time.monotonic() + limit
    last, since = count(), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < quiet:
        time.sleep(0.25)
        now = count()
        if now != last:
            last, since = now, time.monotonic()
    return last


def library_requests(store):
    return sum(1 for r in store.requests() if r.get("server") == "api" and r.get("path") == "/api/v1/library")


def run_async(app, script, limit, *args):
    """An asynchronous script's value, or None when the page hasn't answered within `limit` seconds."""
    driver = app.driver
    try:
        answer = driver.request("POST", f"/session/{driver.session}/execute/async",
                                {"script": script, "args": list(args)}, timeout=limit)
    except OSError:
        return None
    value = answer.get("value") if isinstance(answer, dict) else None
    return None if isinstance(value, dict) and "error" in value else value


def measure(args, runner, games, query):
    """One size: a fresh store and launcher home; sign in on the settings page (which doesn't show the
    library), then reload the page on the library and measure."""
    figures = {"games": games}
    root = pathlib.Path(tempfile.mkdtemp(prefix=f"tarvel-library-bench-{games}-"))
    with es.LocalStore(args.store, root / "store", [f"--extra-owned={games - 1}"]) as store:
        home = es.LauncherHome(root / "launcher", store)
        with es.launcher_session(runner, root / "launcher.log", home) as app:
            try:
                if not app.open(args.launcher):
                    sys.exit("library.py: the launcher's page did not open")
                app.run("location.hash = '#/settings'")
                # Only the sign-in's commands: a launcher may ask at start with a session kept from before
                # (the keyring outlives a size), so its asks are let in first.
                before = settled(lambda: library_requests(store))
                app.click("Sign in with Tarvel ID", role="button")
                # The page learns the library as the sign-in ends, so a page that can't cope freezes here.
                if not app.wait_text("Signed in as", args.limit):
                    figures["first"] = None
                    figures["memory"] = web_process_mib(app.pid)
                    return figures
                # Commands still on their way when the toast shows are counted too.
                es.wait_for(lambda: library_requests(store) - before >= 2, 3)
                figures["sign-in commands"] = library_requests(store) - before
                # A fresh page on the library, without the hash change showing it in this one.
                app.run("history.replaceState(null, '', '#/library')")
                app.driver.request("POST", f"/session/{app.driver.session}/refresh", {}, timeout=60)
                shown = run_async(app, FIRST_CARD, args.limit)
                figures["memory"] = web_process_mib(app.pid)
                if shown is None:
                    figures["first"] = None
                    return figures
                figures["first"] = shown
                costs = command_costs(app, games, args.limit)
                figures["answer"], figures["launcher cpu"], figures["web cpu"] = costs or (None, None, None)
                typed = run_async(app, TYPE, args.limit, query)
                if typed:
                    times, figures["shown"], work = typed
                    figures["typing"] = (statistics.median(times[:-1]), max(times[:-1]), times[-1],
                                         statistics.median(work[:-1]))
                figures["memory"] = max(figures["memory"], web_process_mib(app.pid))
                return figures
            finally:
                # A page still busy may not let the session end; the launcher is ours to stop.
                with contextlib.suppress(Exception):
                    if app.pid is not None:
                        os.kill(app.pid, signal.SIGKILL)
                app.pid = None


def reload_and_watch(app, ping, args):
    """The page reloaded on the library: its first card (from the navigation's start), the longest the
    window left a ping unanswered from the reload to `args.after` seconds after the first card, and then
    the proportional memory of the launcher alone and of its web processes; None when no card shows."""
    app.run("history.replaceState(null, '', '#/library')")
    ping.worst()
    app.driver.request("POST", f"/session/{app.driver.session}/refresh", {}, timeout=args.limit)
    app.run(FRAMES)
    shown = run_async(app, FIRST_CARD, args.limit)
    if shown is None:
        return None
    offline = app.run("return document.body.innerText.includes('Offline copy')")
    time.sleep(args.after)
    figures = {"first": shown, "unanswered": ping.worst() * 1000, "no frame": app.run(FRAME_GAP), "offline": offline,
               "launcher": pss_kib([app.pid]) / 1024, "web": web_process_mib(app.pid)}
    # The command's text alone once more, the list shown: the first card's time less this is about the
    # page's own part, the reading of the text included.
    answer = run_async(app, TEXT, args.limit)
    figures["answer"] = answer[0] if answer and answer[0] >= 0 else None
    return figures


def sign_in_and_watch(app, ping, args):
    """Signs in on the settings page, then shows the library: the longest the window left a ping
    unanswered from the click, and the longest the page painted no frame from the sign-in's toast (the
    library comes after it; while the browser is out the engine may paint nothing), both to two seconds
    after the first card."""
    app.run("location.hash = '#/settings'")
    ping.worst()
    app.click("Sign in with Tarvel ID", role="button")
    if not app.wait_text("Signed in as", args.limit):
        return None
    app.run(FRAMES)
    app.run("location.hash = '#/library'")
    if run_async(app, FIRST_CARD, args.limit) is None:
        return None
    time.sleep(2)
    return {"unanswered": ping.worst() * 1000, "no frame": app.run(FRAME_GAP)}


def measure_stopped(args, runner, launcher, games):
    """One size from the saved copy: a fresh store and home; sign in on the settings page (the sign-in
    asks for the library, which keeps the saved copy), wait until the library's pictures are saved,
    reload on the library with the store up, then stop the store and reload again."""
    root = pathlib.Path(tempfile.mkdtemp(prefix=f"tarvel-library-stopped-{games}-"))
    figures = {"games": games, "sign-in": None, "online": None, "stopped": None}
    with es.LocalStore(args.store, root / "store", [f"--extra-owned={games - 1}"]) as store:
        home = es.LauncherHome(root / "launcher", store)
        with es.launcher_session(runner, root / "launcher.log", home) as app:
            ping = None
            try:
                if not app.open(launcher):
                    sys.exit("library.py: the launcher's page did not open")
                ping = WindowPing("Tarvel Launcher")
                # The first card from the saved copy may take longer than the driver's 30 s for a script.
                app.driver.request("POST", f"/session/{app.driver.session}/timeouts",
                                   {"script": int(args.limit * 1000)})
                figures["sign-in"] = sign_in_and_watch(app, ping, args)
                if figures["sign-in"] is None:
                    return figures
                pictures = home.data / "cache" / "images"
                figures["pictures"] = settled(lambda: len(list(pictures.glob("*"))) if pictures.is_dir() else 0,
                                              quiet=3, limit=args.limit)
                figures["online"] = reload_and_watch(app, ping, args)
                store.stop()
                figures["stopped"] = reload_and_watch(app, ping, args)
                return figures
            finally:
                if ping:
                    ping.stop()
                with contextlib.suppress(Exception):
                    if app.pid is not None:
                        os.kill(app.pid, signal.SIGKILL)
                app.pid = None


def main_stopped(args, runner):
    """The saved copy's figures for each size, each launcher given (the one before a change first), side
    by side; each size is measured with every launcher before the next size."""
    launchers = [("before", args.before), ("after", args.launcher)] if args.before else [("", args.launcher)]
    rows = []
    for games in args.counts:
        for label, launcher in launchers:
            started = time.monotonic()
            figures = measure_stopped(args, runner, launcher, games)
            figures["launcher"] = label
            print(f"{games} games{' ' + label if label else ''} measured in {time.monotonic() - started:.0f} s: "
                  f"{figures}", file=sys.stderr, flush=True)
            rows.append(figures)

    def cell(side, name, width):
        value = side.get(name) if side else None
        # A page that crashed meanwhile answers the driver with an error record.
        value = value if isinstance(value, (int, float)) else None
        return f"{'-' if value is None else f'{value:.0f}':>{width}}"

    print(f"library page in the real window, reloaded with the store up, then with the store stopped (the saved "
          f"copy); memory (PSS) {args.after:.0f} s after the first card; a step over {args.limit:.0f} s counts as "
          f"frozen; 'unanswered' is the longest the window left a _NET_WM_PING waiting, from the reload to then")
    print(f"{'owned games':>12}{'launcher':>9}{'pictures':>9}{'side':>9}{'first card ms':>15}{'unanswered ms':>15}"
          f"{'no frame ms':>13}{'text ms':>11}{'launcher MiB':>14}{'web MiB':>9}  offline badge")
    for row in rows:
        for side in ("sign-in", "online", "stopped"):
            figures = row.get(side)
            print(f"{row['games']:>12,}{row['launcher']:>9}{row.get('pictures', '-'):>9}{side:>9}"
                  f"{cell(figures, 'first', 15)}{cell(figures, 'unanswered', 15)}{cell(figures, 'no frame', 13)}"
                  f"{cell(figures, 'answer', 11)}"
                  f"{cell(figures, 'launcher', 14)}{cell(figures, 'web', 9)}  "
                  f"{'-' if not figures else figures.get('offline', '-')}")
    for row in rows:
        online, stopped = row.get("online"), row.get("stopped")
        if not online or not stopped:
            print(f"aims at {row['games']:,} games ({row['launcher'] or 'launcher'}): frozen")
            continue
        kept = stopped["launcher"] - online["launcher"]
        print(f"aims at {row['games']:,} games ({row['launcher'] or 'launcher'}) from the saved copy: first card "
              f"{stopped['first'] / 1000:.1f} s (within 5 s: {'met' if stopped['first'] <= 5000 else 'missed'}), "
              f"longest unanswered {stopped['unanswered'] / 1000:.1f} s (within 0.5 s: "
              f"{'met' if stopped['unanswered'] <= 500 else 'missed'}), launcher memory {kept:+.0f} MiB over "
              f"online (within 100 MiB: {'met' if kept <= 100 else 'missed'})")
        for side in ("sign-in", "online", "stopped"):
            figures = row.get(side) or {}
            if figures.get("unanswered") is None:
                continue
            print(f"  {side}: longest unanswered {figures['unanswered'] / 1000:.1f} s, longest without a frame "
                  f"{(figures.get('no frame') or 0) / 1000:.1f} s (within 0.5 s: "
                  f"{'met' if max(figures['unanswered'], figures.get('no frame') or 0) <= 500 else 'missed'})"
                  + (f"; first card {(figures['first'] - figures['answer']) / 1000:.1f} s after the time the command's "
                     f"text takes (within 3 s: {'met' if figures['first'] - figures['answer'] <= 3000 else 'missed'})"
                     if figures.get("first") is not None and figures.get("answer") is not None else ""))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--store", required=True, help="tarvel-local-store")
    parser.add_argument("--runner", required=True, help="the window layer's end-to-end runner")
    parser.add_argument("--limit", type=float, default=90, help="seconds a step may take before it counts as frozen")
    parser.add_argument("--query", default="keep 1", help="typed into the search, a key at a time")
    parser.add_argument("--store-stopped", action="store_true",
                        help="each size reloaded with the store up, then stopped (the saved copy)")
    parser.add_argument("--before", help="with --store-stopped: another launcher measured first at each size")
    parser.add_argument("--after", type=float, default=20, help="with --store-stopped: seconds from the first "
                        "card to the memory reading")
    parser.add_argument("counts", nargs="*", type=int, default=[1000, 10000, 100000])
    args = parser.parse_args()
    runner = es.load_runner(args.runner)
    if args.store_stopped:
        main_stopped(args, runner)
        return

    rows = []
    for games in [1, *args.counts]:
        started = time.monotonic()
        figures = measure(args, runner, games, args.query)
        print(f"{games} games measured in {time.monotonic() - started:.0f} s: {figures}", file=sys.stderr, flush=True)
        rows.append(figures)

    def ms(value):
        return f"{value:.0f}" if value is not None else "-"

    base = rows[0]
    if base["first"] is None or base.get("answer") is None:
        sys.exit(f"library.py: the base page with one game could not be measured ({base})")

    print(f"library page in the real window; typing {args.query!r} a key at a time, then emptying the field; "
          f"a step over {args.limit:.0f} s counts as frozen; CPU per library command is the median of three")
    print(f"{'owned games':>14}{'sign-in cmds':>13}{'answer ms':>11}{'launcher CPU ms':>16}{'web CPU ms':>11}"
          f"{'first screen ms':>17}{'over base ms':>13}{'key median ms':>15}{'key max ms':>12}"
          f"{'key work ms':>13}{'empty ms':>10}{'web MiB':>9}  shown after typing")
    for row in rows:
        label = f"{row['games']:,}" + (" (base)" if row["games"] == 1 else "")
        commands = row.get("sign-in commands", "-")
        if row["first"] is None:
            print(f"{label:>14}{commands:>13}{'-':>11}{'-':>16}{'-':>11}{'frozen':>17}{'-':>13}{'-':>15}{'-':>12}"
                  f"{'-':>13}{'-':>10}{row['memory']:>9.0f}  nothing shown within {args.limit:.0f} s")
            continue
        median, worst, empty, work = row.get("typing", (None, None, None, None))
        print(f"{label:>14}{commands:>13}{ms(row.get('answer')):>11}{ms(row.get('launcher cpu')):>16}"
              f"{ms(row.get('web cpu')):>11}{ms(row['first']):>17}{ms(row['first'] - base['first']):>13}"
              f"{ms(median):>15}{ms(worst):>12}{ms(work):>13}{ms(empty):>10}{row['memory']:>9.0f}  "
              f"{row.get('shown', '-')}")

    def aim(games, within_ms):
        row = next((r for r in rows if r["games"] == games), None)
        if row is None:
            return
        over = None if row["first"] is None else row["first"] - base["first"]
        verdict = "frozen" if over is None else f"{over:.0f} ms over the base: {'met' if over <= within_ms else 'missed'}"
        print(f"aim at {games:,} games, the first screen within {within_ms / 1000:.0f} s of the base: {verdict}")

    aim(10000, 1000)
    aim(100000, 5000)
    print("aims at every size: one library command per sign-in; at 100,000 games a key within 100 ms, "
          "web process under 1 GiB")


if __name__ == "__main__":
    main()
