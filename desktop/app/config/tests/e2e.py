#!/usr/bin/python3
"""Drives the e2e test application with WebKitWebDriver (run under Xvfb by CTest) and checks the window
layer end to end: the policy, the command channel, the access check, events and navigation."""

import argparse
import contextlib
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

FAILURES = []
PASSES = []
# Called with the text of each failed check (a run adds a screenshot of that moment, say).
ON_FAILURE = []
# Bounds that only guard against a hang are multiplied by this; a run on a machine slowed on purpose
# (scripts/stress) sets it.
PATIENCE = float(os.environ.get("TARVEL_E2E_PATIENCE") or 1)


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    (PASSES if condition else FAILURES).append(what)
    if not condition:
        for hook in ON_FAILURE:
            hook(what)


def sanitizer_reports(log_path):
    """Lines of a process's log where AddressSanitizer or UndefinedBehaviorSanitizer reported."""
    with open(log_path, "rb") as f:
        output = f.read().decode(errors="replace")
    return [line for line in output.splitlines() if "AddressSanitizer" in line or "runtime error:" in line]


def check_window_on_screen(screenshot):
    """Checks on the X display that a window titled "Tarvel Launcher" is 1100x720 and that a screenshot
    (written to `screenshot`) shows more than a blank window. The driver's own screenshot needs
    compositing, which the tests switch off."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    titled = [line.strip() for line in tree.splitlines() if '"Tarvel Launcher"' in line]
    check(any("1100x720+" in line for line in titled), f"a window titled Tarvel Launcher at 1100x720 ({titled})")
    # The window may be mapped before its page is first painted: taken again until it shows (a busy machine
    # paints late), the bound only guarding against a hang.
    deadline = time.monotonic() + 30 * PATIENCE
    while True:
        subprocess.run(["import", "-window", "root", screenshot], check=False)
        colours = subprocess.run(["identify", "-format", "%k", screenshot], capture_output=True, text=True).stdout
        if (colours.isdigit() and int(colours) > 2) or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    check(colours.isdigit() and int(colours) > 2, f"the screenshot shows the page ({colours} colours)")


# What the program says when the port the driver chose for its inspector was taken before it listened.
PORT_TAKEN = "Address already in use"


def _children(pid):
    """The process ids whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def _state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout * PATIENCE) as answer:
                return json.loads(answer.read() or b"null")
        except urllib.error.HTTPError as error:
            return json.loads(error.read() or b"null")

    def wait_ready(self, deadline):
        deadline = time.monotonic() + (deadline - time.monotonic()) * PATIENCE
        while time.monotonic() < deadline:
            try:
                status = self.request("GET", "/status", timeout=5)
                if status and status.get("value", {}).get("ready"):
                    return True
            except OSError:
                pass
            time.sleep(0.05)
        return False

    def open(self, binary, args, attempts=3):
        """Starts the session. The driver picks a free port for the program's inspector and hands it over;
        another process may take it meanwhile, the program then can't listen and the session never starts:
        that start is tried again (the program of the failed start gone first), other failures are not."""
        # A script that waits in the page (for an event, a command's answer) may take long on a slow machine.
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args},
                                                 "timeouts": {"script": int(60_000 * PATIENCE)}}}}
        for attempt in range(1, attempts + 1):
            logged = self._log_size()
            answer = self.request("POST", "/session", caps, timeout=90)
            value = answer.get("value") if isinstance(answer, dict) else None
            if isinstance(value, dict) and value.get("sessionId"):
                self.session = value["sessionId"]
                return
            taken = PORT_TAKEN in self._log_since(logged) or PORT_TAKEN in json.dumps(answer)
            if not taken or attempt == attempts:
                raise RuntimeError(f"the driver started no session ({answer})")
            print(f"note the inspector's port was taken meanwhile; starting the session again ({attempt})",
                  flush=True)
            self.end_programs()

    def _log_size(self):
        path = getattr(self, "log_path", None)
        return os.path.getsize(path) if path and os.path.exists(path) else 0

    def _log_since(self, offset):
        path = getattr(self, "log_path", None)
        if not path or not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            f.seek(offset)
            return f.read().decode(errors="replace")

    def end_programs(self, seconds=30):
        """Ends the programs the driver started (its children, by process id) and waits until they are gone."""
        driver = getattr(self, "process", None)
        if driver is None:
            return
        children = [pid for pid in _children(driver.pid)]
        for pid in children:
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + seconds * PATIENCE
        while any(os.path.exists(f"/proc/{pid}") and _state(pid) not in ("Z", None) for pid in children):
            if time.monotonic() > deadline:
                for pid in children:
                    try:
                        os.kill(pid, 9)
                    except ProcessLookupError:
                        pass
                break
            time.sleep(0.05)

    def close(self):
        if self.session:
            self.request("DELETE", f"/session/{self.session}")
            self.session = None

    def run(self, script, *args, asynchronous=False):
        kind = "async" if asynchronous else "sync"
        answer = self.request("POST", f"/session/{self.session}/execute/{kind}",
                              {"script": script, "args": list(args)})
        return answer["value"]

    def call(self, body):
        """Runs an async function body with `T` = window.__TARVEL__ and returns what it resolves to."""
        script = ("const done = arguments[arguments.length - 1]; const T = window.__TARVEL__;"
                  "(async () => {" + body + "})().then(done, (e) => done({thrown: String(e)}));")
        return self.run(script, asynchronous=True)


@contextlib.contextmanager
def webdriver_session(log_path, env=None):
    """Starts WebKitWebDriver (its output and the application's standard error go to `log_path`, open as
    the Driver's `log` for other processes of the test; its process is the Driver's `process`) and yields
    its Driver. Whatever happens inside,
    the session is closed, the driver stopped and the log closed on the way out."""
    log = open(log_path, "wb")
    # The port chosen may be taken before the driver listens: a driver that ended without answering is
    # started again on another.
    for attempt in range(3):
        port = free_port()
        process = subprocess.Popen(["WebKitWebDriver", f"--port={port}", "--host=local"], stdout=log, stderr=log,
                                   env=env)
        probe = Driver(port)
        deadline = time.monotonic() + 30 * PATIENCE
        while process.poll() is None and time.monotonic() < deadline and not probe.wait_ready(time.monotonic() + 1):
            pass
        if process.poll() is None:
            break
    driver = Driver(port)
    driver.log = log
    driver.log_path = log_path
    driver.process = process
    try:
        yield driver
    finally:
        try:
            driver.close()
        finally:
            process.terminate()
            process.wait(timeout=30)
            log.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--bundle-hash", required=True)
    parser.add_argument("--screenshot", required=True)
    args = parser.parse_args()

    # A foreign script host: the policy must stop the page before it ever asks.
    requests_seen = []

    class Recorder(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            requests_seen.append(self.path)
            self.send_response(200)
            self.send_header("Content-Type", "text/javascript")
            self.end_headers()
            self.wfile.write(b"window.evilRan = true;")

        def log_message(self, *a):
            pass

    foreign = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=foreign.serve_forever, daemon=True).start()
    foreign_url = f"http://127.0.0.1:{foreign.server_address[1]}/evil.js"

    # The application's standard error goes through the driver: kept to look for sanitizer reports.
    log_path = args.screenshot + ".log"
    try:
        with webdriver_session(log_path) as driver:
            if not drive(driver, args, foreign_url, requests_seen):
                return 1
    finally:
        foreign.shutdown()
    reports = sanitizer_reports(log_path)
    check(not reports, f"no sanitizer reports from the application ({reports[:3]})")

    print(f"{len(PASSES)} passed, {len(FAILURES)} failed", flush=True)
    return 1 if FAILURES else 0


def drive(driver, args, foreign_url, requests_seen):
    """The checks against the running application; False when the driver never answers."""
    if not driver.wait_ready(time.monotonic() + 30):
        check(False, "the driver answers")
        return False
    driver.open(args.binary, ["--automation"])

    deadline = time.monotonic() + 30 * PATIENCE
    state = None
    while time.monotonic() < deadline:
        state = driver.run("return document.readyState + ' ' + (window.bundleRan === true)")
        if state == "complete true":
            break
        time.sleep(0.05)
    check(state == "complete true", f"the page loads and its bundle runs ({state})")

    page = driver.run("return {url: location.href, w: innerWidth, h: innerHeight, inline: window.inlineRan,"
                      " marker: window.pageMarker, bridge: typeof window.__TARVEL__}")
    check(page["url"] == "tarvel://localhost/index.html", f"served from our own origin ({page['url']})")
    check((page["w"], page["h"]) == (1100, 720), f"inner size 1100x720 ({page['w']}x{page['h']})")
    check(page["inline"] is None, "the page's inline script is blocked")
    check(page["bridge"] == "object", "the bridge is injected")

    violation = driver.call("""
        const seen = new Promise((ok) => document.addEventListener('securitypolicyviolation', (e) => ok(e),
                                                                   {once: true}));
        const s = document.createElement('script');
        s.textContent = 'window.dynamicRan = true;';
        document.head.appendChild(s);
        const e = await seen;
        return {blocked: e.blockedURI, directive: e.effectiveDirective, policy: e.originalPolicy,
                ran: window.dynamicRan === true};
    """)
    policy = violation.get("policy", "")
    check(violation.get("blocked") == "inline" and not violation.get("ran"), "an inline script is blocked")
    check(f"script-src 'self' {args.bundle_hash}" in policy, f"the policy header carries the bundle hash ({policy})")
    for directive in ["base-uri 'none'", "default-src 'none'", "font-src 'self'", "form-action 'none'",
                      "frame-src 'none'", "img-src 'self' data: blob: https:", "object-src 'none'",
                      "style-src 'self'", "connect-src ipc: http://ipc.localhost"]:
        check(directive in policy, f"policy has {directive}")

    foreign_result = driver.call(f"""
        const seen = new Promise((ok) => document.addEventListener('securitypolicyviolation', (e) => ok(e),
                                                                   {{once: true}}));
        const s = document.createElement('script');
        s.src = {json.dumps(foreign_url)};
        document.head.appendChild(s);
        const e = await seen;
        return {{blocked: e.blockedURI, directive: e.effectiveDirective, ran: window.evilRan === true}};
    """)
    check(foreign_result.get("blocked", "").startswith(foreign_url.rsplit("/", 1)[0])
          and not foreign_result.get("ran"), f"a script from another origin is blocked ({foreign_result})")
    check(requests_seen == [], f"the foreign script is never requested ({requests_seen})")

    answer = driver.call("const v = await T.invoke('plugin:test|answer', {gameSlug: 'x', n: 2});"
                         "return JSON.stringify(v);")
    check(answer == '{"zeta":1,"alpha":[true,null,"caf\u00e9 \\"q\\""],"args":{"gameSlug":"x","n":2}}',
          f"an allowed command resolves with its JSON answer in order ({answer})")
    check(driver.call("return JSON.stringify(await T.invoke('plugin:test|answer'));")
          == '{"zeta":1,"alpha":[true,null,"caf\u00e9 \\"q\\""],"args":{}}', "no arguments send {}")

    # A long answer with its array's elements on lines of their own comes whole, the same as a short one;
    # lines anywhere else are only blanks of the JSON text.
    lines = driver.call("""
        const seen = [];
        for (const args of [{}, {few: true}, {broken: true}]) {
          const v = await T.invoke('plugin:test|lines', args);
          const e = v.items.at(-1);
          seen.push([v.n, v.items.length, v.items.every((x, i) => x.i === i), e.text, JSON.stringify(e.list),
                     JSON.stringify(v.tail)]);
        }
        return seen;
    """)
    element = ["line\nbreak, \"q\"", "[1,[2]]"]
    check(lines == [[40000, 40000, True, *element, '[true,{"k":"["}]'], [3, 3, True, *element, '[true,{"k":"["}]'],
                    [40000, 40000, True, *element, "[true]"]],
          f"an answer of many lines comes whole, also short or with a line elsewhere ({str(lines)[:300]})")

    failed = driver.call("""
        try { await T.invoke('plugin:test|fail', {}); return 'resolved'; }
        catch (e) { return {keys: Object.keys(e), code: e.code, message: e.message, isError: e instanceof Error}; }
    """)
    check(failed == {"keys": ["code", "message"], "code": "busy", "message": "The launcher is busy right now.",
                     "isError": False}, f"a failing command rejects with its error record ({failed})")

    for name, text in [
        ("plugin:opener|open_url", "Command plugin:opener|open_url not allowed by ACL"),
        ("plugin:downloads|enqueueInstall", "Command plugin:downloads|enqueueInstall not allowed by ACL"),
        ("plugin:event|emit", "Command plugin:event|emit not allowed by ACL"),
    ]:
        refused = driver.call(f"try {{ await T.invoke({json.dumps(name)}, {{}}); return 'resolved'; }}"
                              "catch (e) { return {type: typeof e, text: e}; }")
        check(refused == {"type": "string", "text": text}, f"{name} is refused with the ACL text ({refused})")

    threads = driver.call("return [await T.invoke('plugin:test|where_sync'), await T.invoke('plugin:test|where_task')];")
    check(threads == [{"windowThread": True}, {"windowThread": False}],
          f"sync commands run on the window thread, task commands elsewhere ({threads})")

    # Task calls answered while the page goes on working: the window thread may be done with a call
    # before the pool thread has let go of its job. Then a call left open across a reload, answered when
    # its page has gone.
    late = driver.call("""
        const garbage = [];
        for (let i = 0; i < 150; i++) {
          const held = T.invoke('plugin:test|held');
          await T.invoke('plugin:test|release');
          if (await held !== 'held') return i;
          garbage.push(new Array(1000).fill(String(i)));
          await T.invoke(i % 2 ? 'plugin:test|where_task' : 'plugin:test|where_sync');
        }
        return 'held';
    """)
    check(late == "held", f"150 calls held and released resolve with their answers ({late})")
    marker = driver.run("return window.pageMarker")
    driver.run("window.__TARVEL__.invoke('plugin:test|held'); location.reload(); return true;")
    deadline = time.monotonic() + 30 * PATIENCE
    while time.monotonic() < deadline:
        state = driver.run("return [document.readyState, window.bundleRan === true, window.pageMarker]")
        if isinstance(state, list) and state[:2] == ["complete", True] and state[2] != marker:
            break
        time.sleep(0.05)
    after = driver.call("""
        await T.invoke('plugin:test|release');
        await new Promise((ok) => setTimeout(ok, 500));
        return await T.invoke('plugin:test|answer', {n: 1});
    """)
    check(isinstance(after, dict) and after.get("args") == {"n": 1},
          f"after a reload with a call open, the new page's calls are answered ({after})")

    events = driver.call("""
        const got = [];
        let resolveB;
        const bReceived = new Promise((ok) => { resolveB = ok; });
        const stopA = await T.listen('test:ping', (p) => got.push(['a', p]));
        const stopB = await T.listen('test:ping', (p) => { got.push(['b', p]); resolveB(); });
        await T.invoke('plugin:test|emit_from_worker');
        await bReceived;
        const first = got.slice();
        got.length = 0;
        await stopA();
        let again;
        const bAgain = new Promise((ok) => { again = ok; });
        resolveB = again;
        await T.invoke('plugin:test|emit_from_worker');
        await bAgain;
        await stopB();
        return {first, second: got};
    """)
    payload = {"from": "worker", "text": "caf\u00e9 \"q\"", "n": [1, 2]}
    check(events.get("first") == [["a", payload], ["b", payload]],
          f"an event emitted from a worker thread reaches every listener with its payload ({events})")
    check(events.get("second") == [["b", payload]], "after unlisten only the other listener gets it")

    navigation = driver.call("""
        const before = window.pageMarker;
        location.href = 'https://example.com/';
        for (const end = performance.now() + 30000; performance.now() < end;) {
          const refused = await T.invoke('plugin:test|refused_navigations');
          if (refused.includes('https://example.com/')) {
            return {refused, url: location.href, same: window.pageMarker === before};
          }
          await new Promise((ok) => setTimeout(ok, 10));
        }
        return {timeout: true};
    """)
    check(navigation.get("url") == "tarvel://localhost/index.html" and navigation.get("same") is True,
          f"navigating to an https address leaves the page where it is ({navigation})")

    check_window_on_screen(args.screenshot)
    return True


if __name__ == "__main__":
    sys.exit(main())
