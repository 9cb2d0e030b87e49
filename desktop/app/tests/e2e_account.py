#!/usr/bin/python3
"""Runs the real launcher as a new user would (fresh data folder, no session bus) against a TLS fake of the
store API, with WebKitWebDriver under Xvfb (run by CTest): the page asks for the store's first page, then
asks again once the server has gone and gets the copy kept the first time."""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

from e2e_store import load_runner, wait_for


STORE_GAMES = ("try { return await T.invoke('plugin:account|store_games', {cursor: null}); }"
               " catch (e) { return {rejected: e}; }")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runner", required=True, help="the window layer's end-to-end runner (Driver, check)")
    parser.add_argument("--log", required=True)
    parser.add_argument("--fake-store", required=True, help="the store API stand-in program")
    args = parser.parse_args()
    runner = load_runner(args.runner)
    check = runner.check

    root = pathlib.Path(tempfile.mkdtemp(prefix="tarvel-e2e-account-"))
    data = root / "xdg" / "com.tarvel.launcher"
    data.mkdir(parents=True)
    (root / "home").mkdir()
    (root / "config").mkdir()
    store = subprocess.Popen([args.fake_store], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        base, authority = store.stdout.readline().split()
        (data / "settings.json").write_text(json.dumps({"account": {"apiUrl": base}}))
        env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        env.update(HOME=str(root / "home"), XDG_DATA_HOME=str(root / "xdg"), XDG_CONFIG_HOME=str(root / "config"),
                   SSL_CERT_FILE=authority)
        with runner.webdriver_session(args.log, env) as driver:
            drive(driver, args, check, data, store)
    finally:
        if store.poll() is None:
            store.stdin.close()
            store.wait(timeout=30)
    reports = runner.sanitizer_reports(args.log)
    check(not reports, f"no sanitizer reports from the launcher ({reports[:3]})")
    print(f"{len(runner.PASSES)} passed, {len(runner.FAILURES)} failed", flush=True)
    return 1 if runner.FAILURES else 0


def drive(driver, args, check, data, store):
    if not driver.wait_ready(time.monotonic() + 30):
        check(False, "the driver answers")
        return
    driver.open(args.binary, ["--automation"])
    check(wait_for(lambda: driver.run("return typeof window.__TARVEL__") == "object"), "the launcher opens its page")

    page = {"items": [{"id": "g1", "slug": "alpha", "title": "Alpha", "short": "A game.", "capsuleUrl": None,
                       "iconUrl": None, "platforms": ["linux-x64"], "price": {"model": "free", "display": "Free"},
                       "releasedAt": None}], "nextCursor": None}
    fresh = driver.call(STORE_GAMES)
    check(fresh == {"data": page, "offline": False, "cachedAt": None}, f"the first page comes fresh ({fresh})")
    kept_file = data / "cache" / "public" / "games.json"
    kept = json.loads(kept_file.read_text()) if kept_file.exists() else {}
    check(kept.get("data") == page and isinstance(kept.get("cachedAt"), str),
          f"the page is kept in cache/public/games.json ({kept})")
    status = driver.call("return await T.invoke('plugin:account|status');")
    check(isinstance(status, dict) and status.get("tokenStore") == "encrypted-file" and status.get("signedIn") is False,
          f"without a session bus the sign-in would be kept in the encrypted file pair ({status})")

    store.stdin.close()
    store.wait(timeout=30)
    offline = driver.call(STORE_GAMES)
    check(offline == {"data": page, "offline": True, "cachedAt": kept.get("cachedAt")},
          f"with the server gone the kept copy answers, dated ({offline})")


if __name__ == "__main__":
    sys.exit(main())
