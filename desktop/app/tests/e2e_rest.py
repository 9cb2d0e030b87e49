#!/usr/bin/python3
"""The page's memory given back once it rests, in the real window (run by CTest under Xvfb without a
session bus): the page makes a few hundred MiB of objects and lets them go, as a large library's rounds
of scrolling and searching do, and then nobody touches it. The engine collects only while the page
allocates, so without a collection made at rest the web process would keep that memory for good. Every
check waits for the process with a generous time-out; nothing is timed."""

import sys

import e2e_store as es
from processes import web_process_mib

SAFETY = 120
# About 350 MiB of small objects, made and let go at once.
GARBAGE = "window.__e2eGarbage = Array.from({length: 2e6}, (_, i) => ({i, s: 'x' + i, t: [i]})); " \
          "window.__e2eGarbage = null; return true;"


def garbage_given_back(runner, app):
    check = runner.check
    # The page at rest after its start: what it holds.
    start = web_process_mib(app.pid)
    check(start > 0, f"the launcher's web process is found ({start:.0f} MiB)")
    check(app.run(GARBAGE), "the page made its objects and let them go")
    grown = web_process_mib(app.pid)
    check(grown > start + 200, f"the web process holds the garbage ({start:.0f} -> {grown:.0f} MiB)")
    back = es.wait_for(lambda: web_process_mib(app.pid) < start + 100, SAFETY)
    end = web_process_mib(app.pid)
    check(back, f"at rest the web process gives the garbage back ({grown:.0f} -> {end:.0f} MiB, "
                f"having started at {start:.0f} MiB)")
    print(f"FIGURE web process: {start:.0f} MiB at the start, {grown:.0f} MiB with the garbage, "
          f"{end:.0f} MiB at rest", flush=True)
    check(app.wait_for("document.querySelector('nav[aria-label=Main]') !== null", SAFETY),
          "the page still answers")


def main():
    args = es.argument_parser().parse_args()
    runner = es.load_runner(args.runner)
    with es.run_folder(runner, "tarvel-e2e-rest-", f"{args.log}.files") as root, \
            es.LocalStore(args.store, root / "store") as store:
        home = es.LauncherHome(root / "launcher", store, keyring=False)
        with es.launcher_session(runner, args.log, home) as app:
            opened = app.open(args.binary, shots=args.shots)
            runner.check(opened, "the launcher opens its page")
            if opened:
                garbage_given_back(runner, app)
            app.screenshot("end")
    return es.finish(runner, args.log)


if __name__ == "__main__":
    sys.exit(main())
