#!/usr/bin/python3
"""The window tests' start of a driver session against a stand-in driver on 127.0.0.1 (run by CTest): a
start that failed because the inspector's port was taken between the driver's choice and the program's
listening is made again, once the program of the failed start is gone; any other failure is not."""

import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402

TAKEN = b"Failed to start remote inspector server on 127.0.0.1:35473: Address already in use\n"


def children(pid):
    """The process ids whose parent is `pid`, from /proc."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return found


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def stand_in(log_path, answers):
    """A driver answering each POST /session with the next of `answers` (text logged, status, body)."""
    asked = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            asked.append(self.path)
            logged, status, body = answers[min(len(asked), len(answers)) - 1]
            with open(log_path, "ab") as log:
                log.write(logged)
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, asked


def main():
    not_created = {"value": {"error": "session not created", "message": "Failed to connect to browser"}}
    started = {"value": {"sessionId": "s1", "capabilities": {}}}
    with tempfile.TemporaryDirectory() as tmp:
        log_path = os.path.join(tmp, "driver.log")
        open(log_path, "wb").close()

        # The port taken: the session starts at the second try, the first try's program ended first.
        server, asked = stand_in(log_path, [(TAKEN, 500, not_created), (b"", 200, started)])
        driver = e2e.Driver(server.server_address[1])
        driver.log_path = log_path
        # Stands for the driver: its child stands for the program the failed start left.
        driver.process = subprocess.Popen([sys.executable, "-c",
                                           "import subprocess, sys; subprocess.run(['sleep', '600'])"])
        deadline = time.monotonic() + 30
        while not children(driver.process.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = children(driver.process.pid)
        e2e.check(len(left) == 1, f"the stand-in program runs ({left})")
        try:
            driver.open("/bin/true", [])
        except Exception as error:  # noqa: BLE001 - the check below reports it
            print(f"the start failed: {error!r}", flush=True)
        e2e.check(driver.session == "s1" and len(asked) == 2, f"a start refused for a taken port is made again ({asked})")
        e2e.check(all(gone(pid) for pid in left), "the failed start's program was ended first")
        for pid in children(driver.process.pid):
            os.kill(pid, 9)
        driver.process.wait(timeout=30)
        server.shutdown()

        # Any other failure is the test's to report, at once.
        server, asked = stand_in(log_path, [(b"", 500, not_created), (b"", 200, started)])
        driver = e2e.Driver(server.server_address[1])
        driver.log_path = log_path
        try:
            driver.open("/bin/true", [])
            refused = False
        except RuntimeError:
            refused = True
        e2e.check(refused and len(asked) == 1, f"another failure is not tried again ({asked})")
        server.shutdown()

    print(f"{len(e2e.PASSES)} passed, {len(e2e.FAILURES)} failed", flush=True)
    return 1 if e2e.FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
