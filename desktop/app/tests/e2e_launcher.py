#!/usr/bin/python3
"""Drives the real launcher with WebKitWebDriver under Xvfb and a private D-Bus session (run by CTest):
window size and its minimum, the saved size across a restart, a second start handing over a deep link,
a broken settings file, "ping" of every plugin, the page's own bridge and the settings commands from the
page."""

import argparse
import ctypes
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

from e2e_store import PATIENCE, load_runner, wait_for


def launcher_window():
    """The X window id of the window titled "Tarvel Launcher", or None."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        if '"Tarvel Launcher"' in line:
            return int(line.split()[0], 16)
    return None


def window_pid(window):
    """The process that owns an X window, as the toolkit announces it (_NET_WM_PID)."""
    if window is None:
        return None
    out = subprocess.run(["xprop", "-id", str(window), "_NET_WM_PID"], capture_output=True, text=True).stdout
    number = out.rsplit("=", 1)[-1].strip()
    return int(number) if number.isdigit() else None


def process_ended(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]


def ask_to_close(window):
    """Sends the window the WM_DELETE_WINDOW request a window manager sends for its close button."""
    if window is None:
        return
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    event = XEvent()
    event.client.type = 33  # ClientMessage
    event.client.window = window
    event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runner", required=True, help="the window layer's end-to-end runner (Driver, check)")
    parser.add_argument("--log", required=True)
    parser.add_argument("--node", required=True)
    parser.add_argument("--web", required=True, help="desktop/web, for the page's bridge code")
    parser.add_argument("--disk-faults", help="the disk-faults hook to preload (holds a window-state save)")
    args = parser.parse_args()
    runner = load_runner(args.runner)
    check = runner.check

    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        check(False, "runs inside a private D-Bus session")
        return 1

    root = pathlib.Path(tempfile.mkdtemp(prefix="tarvel-e2e-"))
    data = root / "xdg" / "com.tarvel.launcher"
    data.mkdir(parents=True)
    (root / "home").mkdir()
    (data / "settings.json").write_text("this is not JSON")
    # A job a closed launcher left queued; the next start leaves it waiting while nobody is signed in.
    (data / "downloads").mkdir()
    (data / "downloads" / "queue.json").write_text(json.dumps({"nextId": 4, "jobs": [{
        "id": 3, "kind": "install", "gameSlug": "demo", "library": str(root / "games"), "channel": "stable",
        "platform": "linux-x64", "status": "queued", "buildId": "", "error": None, "report": None,
        "progress": None}]}))
    # The desktop's default https handler records what it is handed instead of starting a browser.
    opened = root / "opened.txt"
    recorder = root / "recorder.sh"
    recorder.write_text('#!/bin/sh\nprintf \'%s\\n\' "$1" >> "' + str(opened) + '"\n')
    recorder.chmod(0o755)
    (root / "xdg" / "applications").mkdir(parents=True)
    (root / "xdg" / "applications" / "recorder.desktop").write_text(
        f'[Desktop Entry]\nType=Application\nName=Recorder\nExec="{recorder}" %u\nNoDisplay=true\n'
        "MimeType=x-scheme-handler/https;\n")
    (root / "config").mkdir()
    (root / "config" / "mimeapps.list").write_text("[Default Applications]\nx-scheme-handler/https=recorder.desktop\n")
    env = dict(os.environ, HOME=str(root / "home"), XDG_DATA_HOME=str(root / "xdg"),
               XDG_CONFIG_HOME=str(root / "config"))
    if args.disk_faults:
        # Saves of the window's state pass until the test takes "release" away to hold one in its fsync.
        (root / "held").mkdir()
        (root / "held" / "release").write_text("go")
        env.update(LD_PRELOAD=args.disk_faults, TARVEL_SLOW_FSYNC_MATCH=".window-state.json.tmp",
                   TARVEL_HOLD_FSYNC_DIR=str(root / "held"),
                   ASAN_OPTIONS=":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"])))

    def opened_links(count):
        return wait_for(lambda: (lambda lines: lines if len(lines) >= count else None)(
            opened.read_text().splitlines() if opened.exists() else []), 10) or []

    with runner.webdriver_session(args.log, env) as driver:
        drive(driver, args, runner, env, root, data, opened_links)
    reports = runner.sanitizer_reports(args.log)
    check(not reports, f"no sanitizer reports from the launcher ({reports[:3]})")
    print(f"{len(runner.PASSES)} passed, {len(runner.FAILURES)} failed", flush=True)
    return 1 if runner.FAILURES else 0


def drive(driver, args, runner, env, root, data, opened_links):
    """The checks against the running launcher."""
    check = runner.check

    def rect():
        return driver.request("GET", f"/session/{driver.session}/window/rect")["value"]

    def set_rect(width, height):
        driver.request("POST", f"/session/{driver.session}/window/rect", {"width": width, "height": height})

    def start():
        driver.open(args.binary, ["--automation"])
        return wait_for(lambda: driver.run("return typeof window.__TARVEL__") == "object")

    if not driver.wait_ready(time.monotonic() + 30):
        check(False, "the driver answers")
        return
    check(start(), "the launcher opens its page")

    def left_job():
        try:
            return json.loads((data / "downloads" / "queue.json").read_text())["jobs"][0]
        except (OSError, ValueError, KeyError, IndexError):
            return None

    corrupt = data / "settings.json.corrupt"
    check(corrupt.exists() and corrupt.read_text() == "this is not JSON" and not (data / "settings.json").exists(),
          "a settings file that is not JSON is moved aside as settings.json.corrupt")
    entry = root / "xdg" / "applications" / "com.tarvel.launcher-handler.desktop"
    entry_text = entry.read_text() if entry.exists() else ""
    check("MimeType=x-scheme-handler/tarvel-launcher;" in entry_text and
          f'Exec="{os.path.realpath(args.binary)}" %u' in entry_text,
          f"the scheme is registered for the user ({entry_text!r})")
    first = rect()
    check((first["width"], first["height"]) == (1100, 720), f"the window opens at 1100x720 ({first})")
    runner.check_window_on_screen(str(pathlib.Path(args.log).with_suffix(".png")))
    # A file the policy or the page's serving refused would leave its font unloaded.
    fonts = driver.call("const out = {};"
                        " for (const f of ['Bricolage Grotesque', 'Atkinson Hyperlegible Next', 'JetBrains Mono'])"
                        " out[f] = (await document.fonts.load(`16px \"${f}\"`)).map((face) => face.status);"
                        " return [document.styleSheets.length, out];")
    check(fonts == [1, {"Bricolage Grotesque": ["loaded"], "Atkinson Hyperlegible Next": ["loaded"],
                        "JetBrains Mono": ["loaded"]}],
          f"the page's style sheet and its three fonts load from the launcher ({fonts})")
    check_page_shell(driver, check, pathlib.Path(args.log).with_name("e2e-launcher-downloads.png"))
    set_rect(300, 200)
    small = wait_for(lambda: (lambda r: r if (r["width"], r["height"]) != (1100, 720) else None)(rect()), 5) \
        or rect()
    check(small["width"] >= 640 and small["height"] >= 480, f"the window stays at least 640x480 ({small})")

    for plugin in ["downloads", "account", "play", "update", "settings"]:
        answer = driver.call(f"return await T.invoke('plugin:{plugin}|ping');")
        check(answer == {"area": plugin, "version": "0.1.0"}, f"{plugin} answers ping ({answer})")

    # The page's own bridge code against the launcher: one command through it, and one event to a
    # listener it made. The page itself, listening through the same code, takes up the new theme.
    bridge = subprocess.run([args.node, str(pathlib.Path(args.web) / "tests/smoke/bridge-script.mjs")],
                            capture_output=True, text=True, timeout=60)
    check(bridge.returncode == 0, f"the page's bridge builds for the smoke run ({bridge.stderr.strip()})")
    smoke = driver.call(bridge.stdout + """
        const got = [];
        const ping = await TarvelBridge.settingsApi.ping();
        const stop = await TarvelBridge.settingsApi.onChanged((p) => got.push(p));
        const current = await TarvelBridge.settingsApi.get();
        await TarvelBridge.settingsApi.set({...current, theme: 'dark'});
        for (const end = performance.now() + 30000; got.length === 0 && performance.now() < end;) {
          await new Promise((ok) => setTimeout(ok, 10));
        }
        await stop();
        return {ping, got};
    """)
    check(smoke == {"ping": {"area": "settings", "version": "0.1.0"}, "got": [{"type": "settings-changed"}]},
          f"plugin:settings|ping answers through the page's bridge and one event reaches it ({smoke})")
    theme = wait_for(lambda: driver.run("return document.documentElement.dataset.theme") == "dark", 5)
    check(theme, "the page follows the saved theme when settings:changed arrives")

    # Events the page receives from here on.
    driver.call("window.seen = []; for (const name of ['deep-link:open', 'settings:changed'])"
                " await T.listen(name, (p) => window.seen.push([name, p])); return true;")

    began = time.monotonic()
    # A second start that kept running would hold its window open until the time-out, which only guards
    # against that: a loaded machine running the sanitizer build can take many seconds just to start one.
    try:
        code = subprocess.run([args.binary, "tarvel-launcher://open/x"], env=env, stdout=driver.log,
                              stderr=driver.log, timeout=60 * PATIENCE).returncode
    except subprocess.TimeoutExpired:
        code = None
    took = time.monotonic() - began
    check(code == 0, f"a second start hands over and exits (code {code}, {took:.2f} s)")
    links = wait_for(lambda: (lambda s: s if len(s) >= 2 else None)(
        driver.run("return window.seen.filter((e) => e[0] === 'deep-link:open')")), 10)
    expected = [["deep-link:open", {"type": "deep-link", "url": "tarvel-launcher://open/x"}]] * 2
    check(links == expected, f"the page receives two deep-link:open events ({links})")
    focused = wait_for(lambda: driver.run("return document.hasFocus()"), 5)
    check(focused is True, "the first window has the focus after the second start")

    sent = driver.call("return await T.invoke('plugin:settings|set_settings',"
                       " {settings: {schemaVersion: 7, theme: 'dark', zzz: {keep: true}}});")
    stored = json.loads((data / "settings.json").read_text())
    changes = wait_for(lambda: driver.run("return window.seen.filter((e) => e[0] === 'settings:changed')"), 5)
    check(sent.get("schemaVersion") == 7 and stored["schemaVersion"] == 1 and stored["zzz"] == {"keep": True},
          f"set_settings answers 7 while the file keeps 1 ({sent}, {stored.get('schemaVersion')})")
    check(changes == [["settings:changed", {"type": "settings-changed"}]], f"one settings:changed ({changes})")
    refused = driver.call("return await T.invoke('plugin:settings|open_external', {url: 'http://x'});")
    check(refused == {"thrown": "only https links can be opened"}, f"open_external refuses http ({refused})")
    link = "https://tarvel.games/account/privacy?x=1&y=%20#top"
    answer = driver.call(f"return await T.invoke('plugin:settings|open_external', {{url: '{link}'}});")
    check(answer is None and opened_links(1) == [link],
          f"open_external hands the https link unchanged to the browser ({answer}, {opened_links(1)})")

    # Links for a new window leave for the desktop's handler; the page stays where it is.
    page_url = driver.run("return location.href")
    driver.run("for (const [href, target] of [['https://tarvel.games/stay', ''],"
               " ['https://tarvel.games/news', '_blank']]) {"
               " const a = document.createElement('a'); a.href = href; a.target = target;"
               " a.textContent = 'x'; document.body.append(a); a.click(); a.remove(); }")
    check(opened_links(2) == [link, "https://tarvel.games/news"],
          f"a link with target _blank goes to the opener, a plain one does not ({opened_links(2)})")
    check(driver.run("return location.href") == page_url, "the page is not replaced by another site")

    held = root / "held"
    if args.disk_faults:
        (held / "release").unlink()
    set_rect(900, 650)
    if args.disk_faults:
        # The new size's save waits on a slow disk: the window answers meanwhile.
        check(wait_for(lambda: (held / "held-1").exists(), 20), "the window's state is saved on a slow disk")
        answered = []
        asking = threading.Thread(daemon=True, target=lambda: answered.append(
            driver.call("return await T.invoke('plugin:settings|get_settings');")))
        asking.start()
        asking.join(20)
        check(bool(answered) and isinstance(answered[0], dict),
              "a command answers while the window's state waits on the disk")
        (held / "release").write_text("go")
        asking.join()
    state_file = data / ".window-state.json"

    def saved_size():
        try:
            main = json.loads(state_file.read_text())["main"]
            return (main["width"], main["height"]) == (900, 650)
        except (OSError, ValueError, KeyError):
            return False

    check(wait_for(saved_size, 10), "the new size is saved in .window-state.json")

    # Nobody has been signed in all this while: the job left queued waits for its person, never failed for
    # their absence (a start of the queue would have ended it at once).
    job = left_job()
    check(job is not None and job["status"] == "queued" and job["error"] is None,
          f"the job left queued waits for someone to sign in ({job})")

    # Closing the window the way a window manager asks ends the launcher, even set to close to the tray.
    driver.call("const s = await T.invoke('plugin:settings|get_settings');"
                " return await T.invoke('plugin:settings|set_settings', {settings: {...s, closeToTray: true}});")
    window = launcher_window()
    pid = window_pid(window)
    ask_to_close(window)
    check(pid is not None and wait_for(lambda: process_ended(pid), 20),
          f"closing the window ends the launcher although closeToTray is set (window {window}, pid {pid})")
    driver.close()

    check(start(), "the launcher starts again")
    again = rect()
    check((again["width"], again["height"]) == (900, 650), f"it reopens at the saved size ({again})")


def check_page_shell(driver, check, screenshot):
    """The page's own shell in the real window: navigation, routes by Alt+digit, no toast from refreshes
    the launcher refuses or answers."""
    first = wait_for(lambda: driver.run(
        "const h = document.querySelector('main h1'); const nav = document.querySelector('nav[aria-label=Main]');"
        " return h && nav ? [[...nav.querySelectorAll('a')].map((a) => a.textContent), h.textContent, location.hash]"
        " : null"), 10)
    check(first == [["Store", "Library", "Downloads", "Settings"], "Library", "#/library"],
          f"the page shows its navigation and the library at #/library ({first})")
    alt, three = "\ue00a", "3"
    driver.request("POST", f"/session/{driver.session}/actions", {"actions": [{"type": "key", "id": "keys", "actions": [
        {"type": "keyDown", "value": alt}, {"type": "keyDown", "value": three},
        {"type": "keyUp", "value": three}, {"type": "keyUp", "value": alt}]}]})
    moved = wait_for(lambda: (lambda r: r if isinstance(r, list) and r[:2] == ["#/downloads", "Downloads"] else None)(
        driver.run("return [location.hash, document.activeElement.textContent, document.activeElement.tagName]")), 5)
    check(moved == ["#/downloads", "Downloads", "H1"], f"Alt+3 opens the downloads page with focus on its heading ({moved})")
    # Every refresh of the launcher state has answered or been refused by now; none of them may toast.
    settled = driver.call("for (const c of ['plugin:account|status', 'plugin:downloads|queue', 'plugin:play|running',"
                          " 'plugin:update|update_status']) await T.invoke(c).catch(() => null);"
                          " return document.querySelectorAll('.toast').length;")
    check(settled == 0, f"no toast while the launcher answers or refuses the page's refreshes ({settled})")
    subprocess.run(["import", "-window", "root", str(screenshot)], check=False)
    check(screenshot.exists(), f"a screenshot of the downloads page ({screenshot})")


if __name__ == "__main__":
    sys.exit(main())
