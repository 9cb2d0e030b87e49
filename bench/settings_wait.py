#!/usr/bin/python3
"""Two settings changes at once on a slow disk, in the launcher's real window (run by
bench/settings_wait.sh inside its own Xvfb and D-Bus session, against the local store): on the
settings page, "5 MB/s" (or "Offline mode") and then "Dark" in the same moment, with every fsync of the
launcher's data folder taking the given time (the disk-faults hook preloaded) and, in the same run, with
none slowed (the baseline). Measured: the click's answer (from the click to the first frame that shows
"Dark" chosen), the longest a cheap command of the window thread (ping, get_settings, library_dir,
get_update_settings, get_launch_options) took while the saves ran, the longest the window left a
_NET_WM_PING unanswered (how long the window thread was held) and how long the saves took; then whether
both changes stand in the launcher's record and after a restart. Aims: click and commands within 0.5 s."""

import argparse
import json
import pathlib
import shutil
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "desktop" / "app" / "tests"))
sys.path.insert(0, str(HERE))

import e2e_store as es  # noqa: E402
from window import WindowPing  # noqa: E402

# Makes the first change, then "Dark" in the same task, and from then on asks the cheap commands one
# after another until both changes are in the launcher's record, or until GIVE_UP ms have passed (a
# launcher that lost one of them). Resolves with the milliseconds from the click to the frame that shows
# "Dark", the longest command and the time until both stood (null when they never did).
CHANGE = """
const [first, giveUp, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
const LIMIT = Math.round(5e6 / 1024);  // "5 MB/s" in KiB/s, as the page reckons it
const call = (name, args) => window.__TARVEL__.invoke(name, args ?? {});
const cheap = [['plugin:settings|ping'], ['plugin:settings|get_settings'], ['plugin:settings|library_dir'],
               ['plugin:update|get_update_settings'], ['plugin:play|get_launch_options', {gameSlug: 'lantern-keep'}]];
const dark = document.querySelector('input[type=radio][value=dark]');
const start = performance.now();
if (first === 'limit') {
  const select = document.querySelector('select[id^=bw-]');
  select.value = '5';
  select.dispatchEvent(new Event('change', {bubbles: true}));
} else {
  document.querySelector('input[role=switch]').click();
}
dark.click();
let shown = null;
requestAnimationFrame(() => setTimeout(() => { if (dark.checked) shown = performance.now() - start; }, 0));
const stands = (s) => s && s.theme === 'dark' &&
  (first === 'limit' ? s.downloadLimitKib === LIMIT : s.account && s.account.offlineMode === true);
(async () => {
  let longest = 0;
  let saved = null;
  for (let i = 0; saved === null && performance.now() - start < giveUp; i++) {
    const [name, args] = cheap[i % cheap.length];
    const asked = performance.now();
    const answer = await call(name, args).catch((e) => e);
    longest = Math.max(longest, performance.now() - asked);
    if (name.endsWith('get_settings') && stands(answer)) saved = performance.now() - start;
  }
  while (shown === null) await new Promise((r) => requestAnimationFrame(r));
  done([shown, longest, saved]);
})();
"""

READY = "document.querySelector('input[type=radio][value=dark]') && " \
        "!document.querySelector('input[type=radio][value=dark]').disabled && " \
        "document.querySelector('input[role=switch]') && !document.querySelector('input[role=switch]').disabled"

# Whether both changes stand in the launcher's record and the page shows "Dark" (an async body; FIRST is
# the first change's name).
KEPT = """
const first = FIRST;
const LIMIT = Math.round(5e6 / 1024);
const s = await T.invoke('plugin:settings|get_settings', {});
const page = document.querySelector('input[type=radio][value=dark]').checked;
const changed = first === 'limit' ? s.downloadLimitKib === LIMIT : s.account.offlineMode === true;
return s.theme === 'dark' && changed && page;
"""


def run_async(app, script, limit, *args):
    driver = app.driver
    driver.request("POST", f"/session/{driver.session}/timeouts", {"script": int(limit * 1000)})
    answer = driver.request("POST", f"/session/{driver.session}/execute/async",
                            {"script": script, "args": list(args)}, timeout=limit)
    value = answer.get("value") if isinstance(answer, dict) else None
    if value is None or (isinstance(value, dict) and "error" in value):
        sys.exit(f"settings_wait.py: the page did not answer ({value})")
    return value


def measure(args, runner, launcher, store, first, fsync_ms):
    root = pathlib.Path(tempfile.mkdtemp(prefix="tarvel-settings-bench-"))
    try:
        home = es.LauncherHome(root / "launcher", store, keyring=False)
        home.env.update(LD_PRELOAD=args.disk_faults, TARVEL_SLOW_FSYNC_MS=str(fsync_ms),
                        TARVEL_SLOW_FSYNC_MATCH=str(home.data))
        with es.launcher_session(runner, root / "launcher.log", home) as app:
            if not app.open(launcher):
                sys.exit("settings_wait.py: the launcher's page did not open")
            app.run("location.hash = '#/settings'")
            if not app.wait_for(READY, 60):
                sys.exit("settings_wait.py: the settings page did not show its controls")
            ping = WindowPing("Tarvel Launcher")
            try:
                es.wait_for(lambda: ping.answers > 0, 10)
                ping.worst()
                # Given up on at seven eighths of the script's own limit, so a lost change is told as such
                # (and a short --limit still leaves the asking some time).
                shown, longest, saved = run_async(app, CHANGE, args.limit, first, args.limit * 875)
                held = ping.worst() * 1000
            finally:
                ping.stop()
            kept_live = app.driver.call(KEPT.replace("FIRST", json.dumps(first))) is True
            app.stop()
            if not app.open(launcher):
                sys.exit("settings_wait.py: the launcher's page did not open again")
            app.run("location.hash = '#/settings'")
            app.wait_for(READY, 60)
            kept = app.driver.call(KEPT.replace("FIRST", json.dumps(first))) is True
            app.stop()
        return shown, longest, held, saved, bool(kept_live), bool(kept)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", action="append", required=True, help="NAME=PATH, one per launcher")
    parser.add_argument("--store", required=True)
    parser.add_argument("--runner", required=True)
    parser.add_argument("--disk-faults", required=True)
    parser.add_argument("--fsync-ms", type=int, default=3000)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--limit", type=float, default=120)
    args = parser.parse_args()
    runner = es.load_runner(args.runner)
    root = pathlib.Path(tempfile.mkdtemp(prefix="tarvel-settings-store-"))
    print(f"{'launcher':>9} {'change':>13} {'fsync':>7} {'click (ms)':>11} {'command (ms)':>13} "
          f"{'window held (ms)':>17} {'saved (s)':>10} {'both kept':>10} {'after restart':>14}  aims")
    try:
        with es.LocalStore(args.store, root / "store") as store:
            for _ in range(args.runs):
                for first, label in (("limit", "5 MB/s + Dark"), ("offline", "offline + Dark")):
                    # Interleaved, so a machine that slows down affects every side alike.
                    for fsync_ms in (0, args.fsync_ms):
                        for named in args.launcher:
                            name, path = named.split("=", 1)
                            shown, longest, held, saved, kept_live, kept = measure(args, runner, path, store, first,
                                                                                  fsync_ms)
                            met = shown <= 500 and longest <= 500 and held <= 500 and kept_live and kept
                            stood = "never" if saved is None else f"{saved / 1000:.2f}"
                            print(f"{name:>9} {label:>13} {fsync_ms / 1000:>6.1f}s {shown:>11.0f} {longest:>13.0f} "
                                  f"{held:>17.0f} {stood:>10} {'yes' if kept_live else 'NO':>10} "
                                  f"{'yes' if kept else 'NO':>14}  {'met' if met else 'NOT met'}", flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
