#!/usr/bin/python3
"""A cold start after a crash in the middle of a big game's swap (run by bench/ready_recovery.sh inside
its own Xvfb and D-Bus session): in a fresh home whose library holds a first install of N files cut short
before its commit, the launcher starts and rolls it back. Measured from the start: the page's first
paint (as window.py sees it) and the end of the roll-back (the journal gone). With the recovery on the
window thread the page can't paint before it ends; off it, the page paints while it runs."""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

from window import Display, end_session, painted


def run(display, launcher, maker, files):
    with tempfile.TemporaryDirectory(prefix="tarvel-ready-bench-") as home:
        data = pathlib.Path(home, "data", "com.tarvel.launcher")
        library = pathlib.Path(home, "library")
        data.mkdir(parents=True)
        library.mkdir()
        (data / "settings.json").write_text(json.dumps({"libraryDir": str(library)}))
        game = library / "big"
        subprocess.run([maker, str(game), str(files)], check=True, stdout=subprocess.DEVNULL)
        journal = game / ".tarvel" / "journal.json"
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
                   XDG_CACHE_HOME=f"{home}/cache", XDG_STATE_HOME=f"{home}/state")
        start = time.monotonic()
        process = subprocess.Popen([launcher], env=env, start_new_session=True, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        first_paint = recovered = None
        try:
            while first_paint is None or recovered is None:
                now = time.monotonic() - start
                if recovered is None and not journal.exists():
                    recovered = now
                if first_paint is None and painted(display, "Tarvel Launcher"):
                    first_paint = now
                if process.poll() is not None:
                    sys.exit(f"ready_recovery.py: the launcher ended (exit {process.returncode})")
                if now > 300:
                    sys.exit("ready_recovery.py: no paint or no end of the recovery within 300 s")
                time.sleep(0.002)
        finally:
            end_session(process)
        left = sum(1 for _ in (game / "data").rglob("*.bin")) if (game / "data").exists() else 0
        if left:
            sys.exit(f"ready_recovery.py: {left} files still in place after the roll-back")
        return first_paint, recovered


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", action="append", required=True, help="NAME=PATH, one per launcher")
    parser.add_argument("--maker", required=True)
    parser.add_argument("--files", type=int, action="append")
    parser.add_argument("--runs", type=int, default=2)
    args = parser.parse_args()
    display = Display()
    print(f"{'launcher':>10}{'files':>9}{'first paint (s)':>17}{'roll-back ended (s)':>21}  painted first")
    for files in args.files or [100000]:
        for n in range(args.runs):
            # Interleaved, so a machine that slows down affects every launcher alike.
            for named in args.launcher:
                name, path = named.split("=", 1)
                paint, recovered = run(display, path, args.maker, files)
                print(f"{name:>10}{files:>9}{paint:>17.2f}{recovered:>21.2f}  {'yes' if paint < recovered else 'no'}",
                      flush=True)


if __name__ == "__main__":
    main()
