#!/usr/bin/python3
"""The library page of the launcher's real window with many owned games (run by bench/library.sh inside
its own Xvfb and D-Bus session), beside the same page with the local store's one owned game, measured in
the same run. For each size: the library command's answer as the page gets it, the first screen of the
list after a reload (from the start of the page's navigation to the first card painted), the time from
a key typed into the search to the list painted with its result, and the proportional memory of the
web process. A page that shows nothing within the limit is reported as such and the size's other
figures are left out."""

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
from window import process_tree, pss_kib  # noqa: E402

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


def web_process_mib(launcher_pid):
    """PSS of the launcher's web processes (the engine names them in their command)."""
    pids = []
    for pid in process_tree(launcher_pid):
        try:
            if pathlib.Path(f"/proc/{pid}/comm").read_text().startswith("WebKitWebProces"):
                pids.append(pid)
        except OSError:
            pass
    return pss_kib(pids) / 1024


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
                app.click("Sign in with Tarvel ID", role="button")
                # The page learns the library as the sign-in ends, so a page that can't cope freezes here.
                if not app.wait_text("Signed in as", args.limit):
                    figures["first"] = None
                    figures["memory"] = web_process_mib(app.pid)
                    return figures
                # A fresh page on the library, without the hash change showing it in this one.
                app.run("history.replaceState(null, '', '#/library')")
                app.driver.request("POST", f"/session/{app.driver.session}/refresh", {}, timeout=60)
                shown = run_async(app, FIRST_CARD, args.limit)
                figures["memory"] = web_process_mib(app.pid)
                if shown is None:
                    figures["first"] = None
                    return figures
                figures["first"] = shown
                answer = run_async(app, ANSWER, args.limit)
                figures["answer"] = answer[0] if answer and answer[1] == games else None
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--store", required=True, help="tarvel-local-store")
    parser.add_argument("--runner", required=True, help="the window layer's end-to-end runner")
    parser.add_argument("--limit", type=float, default=90, help="seconds a step may take before it counts as frozen")
    parser.add_argument("--query", default="keep 1", help="typed into the search, a key at a time")
    parser.add_argument("counts", nargs="*", type=int, default=[1000, 10000, 100000])
    args = parser.parse_args()
    runner = es.load_runner(args.runner)

    rows = []
    for games in [1, *args.counts]:
        started = time.monotonic()
        figures = measure(args, runner, games, args.query)
        print(f"{games} games measured in {time.monotonic() - started:.0f} s: {figures}", file=sys.stderr, flush=True)
        rows.append(figures)

    def ms(value):
        return f"{value:.0f}" if value is not None else "-"

    print(f"library page in the real window; typing {args.query!r} a key at a time, then emptying the field; "
          f"a step over {args.limit:.0f} s counts as frozen")
    print(f"{'owned games':>12}{'answer ms':>11}{'first screen ms':>17}{'key median ms':>15}{'key max ms':>12}"
          f"{'key work ms':>13}{'empty ms':>10}{'web MiB':>9}  shown after typing")
    for row in rows:
        label = f"{row['games']:,}" + (" (base)" if row["games"] == 1 else "")
        if row["first"] is None:
            print(f"{label:>12}{'-':>11}{'frozen':>17}{'-':>15}{'-':>12}{'-':>13}{'-':>10}{row['memory']:>9.0f}  "
                  f"nothing shown within {args.limit:.0f} s")
            continue
        median, worst, empty, work = row.get("typing", (None, None, None, None))
        print(f"{label:>12}{ms(row.get('answer')):>11}{ms(row['first']):>17}{ms(median):>15}{ms(worst):>12}"
              f"{ms(work):>13}{ms(empty):>10}{row['memory']:>9.0f}  {row.get('shown', '-')}")
    print("goals at 100,000 games: first screen within 2 s of the answer, a key within 100 ms, "
          "web process under 1 GiB")


if __name__ == "__main__":
    main()
