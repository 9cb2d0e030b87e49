#!/usr/bin/python3
"""Runs the real launcher as a new user would (fresh data folder, no session bus) against the local store,
with WebKitWebDriver under Xvfb (run by CTest): the page asks for the store's first page, then asks again
once the store has gone and gets the copy kept the first time."""

import json
import pathlib
import ssl
import sys
import tempfile
import urllib.request

import e2e_store as es

STORE_GAMES = ("try { return await T.invoke('plugin:account|store_games', {cursor: null}); }"
               " catch (e) { return {rejected: e}; }")


def main():
    args = es.argument_parser(shots=False).parse_args()
    runner = es.load_runner(args.runner)

    root = pathlib.Path(tempfile.mkdtemp(prefix="tarvel-e2e-account-"))
    with es.LocalStore(args.store, root / "store") as store:
        home = es.LauncherHome(root / "launcher", store, keyring=False)
        with es.launcher_session(runner, args.log, home) as app:
            drive(runner.check, app, args, store, home)
    return es.finish(runner, args.log)


def drive(check, app, args, store, home):
    check(app.open(args.binary), "the launcher opens its page")
    # The store's own first page, as any client gets it.
    context = ssl.create_default_context(cafile=store.ca)
    with urllib.request.urlopen(store.api + "/api/v1/games", context=context, timeout=30) as answer:
        page = json.loads(answer.read())
    check(len(page["items"]) > 0 and page.get("nextCursor"), f"the store has a first page and more ({page})")

    fresh = app.driver.call(STORE_GAMES)
    check(fresh == {"data": page, "offline": False, "cachedAt": None}, f"the first page comes fresh ({fresh})")
    kept_file = home.data / "cache" / "public" / "games.json"
    kept = json.loads(kept_file.read_text()) if kept_file.exists() else {}
    check(kept.get("data") == page and isinstance(kept.get("cachedAt"), str),
          f"the page is kept in cache/public/games.json ({kept})")
    status = app.driver.call("return await T.invoke('plugin:account|status');")
    check(isinstance(status, dict) and status.get("tokenStore") == "encrypted-file" and status.get("signedIn") is False,
          f"without a session bus the sign-in would be kept in the encrypted file pair ({status})")

    store.stop()
    offline = app.driver.call(STORE_GAMES)
    check(isinstance(offline, dict) and offline.get("offline") is True and
          offline.get("cachedAt") == kept.get("cachedAt"), f"with the store gone the kept copy answers, dated ({offline})")
    data = offline.get("data") if isinstance(offline, dict) else None
    check(without_pictures(data) == without_pictures(page), "it is the page the store gave")
    # Offline, a picture the launcher has kept comes along as itself; one it has not keeps its address.
    pictures = [(item.get(k), fresh_item.get(k)) for item, fresh_item in zip((data or {}).get("items", []), page["items"])
                for k in ("capsuleUrl", "iconUrl")]
    check(all(now == before or (now or "").startswith("data:image/png;base64,") for now, before in pictures),
          f"each picture is its address or the kept picture ({[p[0][:40] for p in pictures if p[0]]})")


def without_pictures(page):
    if not isinstance(page, dict):
        return page
    return {**page, "items": [{k: v for k, v in item.items() if k not in ("capsuleUrl", "iconUrl")}
                              for item in page.get("items", [])]}

if __name__ == "__main__":
    sys.exit(main())
