#!/usr/bin/python3
"""Measures the launcher's window beside a bare web-view window on the current X display (run by
bench/window.sh inside its own Xvfb and D-Bus session): time from start to the page's first paint and
the proportional memory of the program and every process it started after 10 s idle, five runs each,
medians; then the CPU both use while idle for 60 s. Prints one table with the ratios and the goals."""

import argparse
import ctypes
import os
import pathlib
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "desktop" / "app" / "tests"))

from processes import process_tree, pss_kib  # noqa: E402

# The page's background in its light and dark themes: the first time either shows in the window, the
# page has painted (before that the window shows the toolkit's or the web view's own background).
PAGE_BACKGROUNDS = {0xF5F7FB, 0x141726}
BG_CSS = ":root{--bg:#f5f7fb}@media (prefers-color-scheme:dark){:root{--bg:#141726}}" \
         "html,body{margin:0;height:100%;background:var(--bg)}"


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
                ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("screen", ctypes.c_void_p)]


ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class Display:
    """The few Xlib calls needed to find a window by title and read pixels of the screen under it."""

    def __init__(self):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
        x.XGetImage.restype = ctypes.c_void_p
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XGetPixel.restype = ctypes.c_ulong
        x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        x.XDestroyImage.argtypes = [ctypes.c_void_p]
        x.XSetErrorHandler.argtypes = [ERROR_HANDLER]
        self.x = x
        # A window that vanishes between two calls must not end the measurement.
        self._ignore = ERROR_HANDLER(lambda display, event: 0)
        x.XSetErrorHandler(self._ignore)
        self.display = x.XOpenDisplay(None)
        if not self.display:
            sys.exit("window.py: no X display")
        self.root = x.XDefaultRootWindow(self.display)

    def find(self, title):
        """The viewable top-level window with that title and its rectangle on the screen, or None."""
        found = self.find_window(title)
        return found[1] if found else None

    def find_window(self, title):
        """The viewable top-level window with that title: its id and its rectangle, or None."""
        parent, root = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.display, self.root, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(children), ctypes.byref(count)):
            return None
        found = None
        for i in range(count.value):
            name = ctypes.c_char_p()
            if self.x.XFetchName(self.display, children[i], ctypes.byref(name)) and name.value:
                matches = name.value.decode(errors="replace") == title
                self.x.XFree(name)
                attributes = XWindowAttributes()
                if matches and self.x.XGetWindowAttributes(self.display, children[i], ctypes.byref(attributes)) \
                        and attributes.map_state == 2:
                    found = (children[i], (attributes.x, attributes.y, attributes.width, attributes.height))
                    break
        if children:
            self.x.XFree(children)
        return found

    def pixel(self, x, y):
        image = self.x.XGetImage(self.display, self.root, x, y, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return None
        value = self.x.XGetPixel(image, 0, 0) & 0xFFFFFF
        self.x.XDestroyImage(image)
        return value


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


CLIENT_MESSAGE = 33
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19


class WindowPing:
    """Asks a top-level window whether it answers, as a window manager does before it calls a window
    "not responding" (_NET_WM_PING, which the toolkit answers from its main loop), one ping at a time
    from a thread of its own with its own connection. `worst()` gives the longest a ping waited for its
    answer since the last `worst()` (one still waiting counts up to now), in seconds."""

    def __init__(self, title):
        self.title = title
        self.display = Display()
        x = self.display.x
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                 ctypes.POINTER(XEvent)]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        self.protocols = x.XInternAtom(self.display.display, b"WM_PROTOCOLS", 0)
        self.ping = x.XInternAtom(self.display.display, b"_NET_WM_PING", 0)
        # The answer goes to the root window, to whoever listens for its children's changes.
        x.XSelectInput(self.display.display, self.display.root, SUBSTRUCTURE_NOTIFY_MASK)
        self.lock = threading.Lock()
        self.longest, self.waiting_since, self.answers = 0.0, None, 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def worst(self):
        with self.lock:
            longest = self.longest
            if self.waiting_since is not None:
                longest = max(longest, time.monotonic() - self.waiting_since)
            self.longest = 0.0
            return longest

    def stop(self):
        self.stopped.set()
        self.thread.join()

    def _run(self):
        x, display = self.display.x, self.display.display
        stamp = 0
        while not self.stopped.is_set():
            found = self.display.find_window(self.title)
            if found is None:
                time.sleep(0.05)
                continue
            stamp += 1
            event = XEvent()
            event.xclient.type = CLIENT_MESSAGE
            event.xclient.window = found[0]
            event.xclient.message_type = self.protocols
            event.xclient.format = 32
            event.xclient.data[0], event.xclient.data[1], event.xclient.data[2] = self.ping, stamp, found[0]
            sent = time.monotonic()
            with self.lock:
                self.waiting_since = sent
            x.XSendEvent(display, found[0], 0, 0, ctypes.byref(event))
            x.XFlush(display)
            answered = False
            while not answered and not self.stopped.is_set():
                if not x.XPending(display):
                    select.select([x.XConnectionNumber(display)], [], [], 0.05)
                    continue
                got = XEvent()
                x.XNextEvent(display, ctypes.byref(got))
                answered = got.type == CLIENT_MESSAGE and got.xclient.message_type == self.protocols \
                    and got.xclient.data[0] == self.ping and got.xclient.data[1] == stamp
            with self.lock:
                if answered:
                    self.longest = max(self.longest, time.monotonic() - sent)
                    self.answers += 1
                self.waiting_since = None
            time.sleep(0.02)


def painted(display, title):
    """True once the page's background shows at any of nine points spread over the window."""
    rect = display.find(title)
    if rect is None:
        return False
    x, y, width, height = rect
    for fx in (0.1, 0.5, 0.9):
        for fy in (0.1, 0.5, 0.9):
            if display.pixel(x + int(width * fx), y + int(height * fy)) in PAGE_BACKGROUNDS:
                return True
    return False


def end_session(process):
    """Ends a program started in a session of its own, with the web processes that share it."""
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=10)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        pass
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total


class Program:
    def __init__(self, name, title, command):
        self.name, self.title, self.command = name, title, command

    def run(self, display, idle, cpu_seconds=0):
        """Starts the program in a fresh home, waits for the first paint, idles, measures, stops it.
        Returns (seconds to first paint, PSS in MiB, idle CPU in % of a core or None)."""
        with tempfile.TemporaryDirectory(prefix="tarvel-window-bench-") as home:
            env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
                       XDG_CACHE_HOME=f"{home}/cache", XDG_STATE_HOME=f"{home}/state")
            start = time.monotonic()
            process = subprocess.Popen(self.command, env=env, start_new_session=True,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                while not painted(display, self.title):
                    if process.poll() is not None:
                        sys.exit(f"window.py: {self.name} ended before it painted (exit {process.returncode})")
                    if time.monotonic() - start > 60:
                        sys.exit(f"window.py: {self.name} did not paint within 60 s")
                    time.sleep(0.002)
                first_paint = time.monotonic() - start
                time.sleep(idle)
                memory = pss_kib(process_tree(process.pid)) / 1024
                cpu = None
                if cpu_seconds:
                    before = cpu_ticks(process_tree(process.pid))
                    time.sleep(cpu_seconds)
                    used = cpu_ticks(process_tree(process.pid)) - before
                    cpu = 100 * used / os.sysconf("SC_CLK_TCK") / cpu_seconds
                return first_paint, memory, cpu
            finally:
                end_session(process)


def same_size_page(dist, folder):
    """A page that paints the launcher's background and carries as many bytes as the launcher's page
    (its HTML, scripts and style sheets), the bulk as a script the engine has to parse."""
    size = sum(f.stat().st_size for f in dist.rglob("*") if f.is_file() and f.suffix in (".html", ".js", ".css"))
    head = f"<!doctype html><html><head><meta charset=utf-8><title>bare</title><style>{BG_CSS}</style>" \
           "<script>const padding='"
    tail = "';</script></head><body></body></html>"
    page = pathlib.Path(folder) / "bare.html"
    page.write_text(head + "x" * max(0, size - len(head) - len(tail)) + tail)
    return page, size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--dist", required=True, help="the launcher's built page folder")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle", type=float, default=10)
    parser.add_argument("--cpu-seconds", type=float, default=60)
    args = parser.parse_args()

    display = Display()
    with tempfile.TemporaryDirectory(prefix="tarvel-window-page-") as folder:
        page, size = same_size_page(pathlib.Path(args.dist), folder)
        programs = [Program("launcher", "Tarvel Launcher", [args.launcher]),
                    Program("bare window", "Bare Window", [args.bare, str(page)])]
        results = {p.name: [] for p in programs}
        # Interleaved, so a machine that slows down or speeds up during the run affects both alike.
        for run in range(args.runs):
            for program in programs:
                paint, memory, _ = program.run(display, args.idle)
                results[program.name].append((paint, memory))
                print(f"run {run + 1}: {program.name}: first paint {paint * 1000:.0f} ms, "
                      f"memory {memory:.0f} MiB", file=sys.stderr)
        idle_cpu = {}
        for program in programs:
            _, _, idle_cpu[program.name] = program.run(display, args.idle, args.cpu_seconds)

    def median(name, index):
        return statistics.median(r[index] for r in results[name])

    launcher_paint, bare_paint = median("launcher", 0) * 1000, median("bare window", 0) * 1000
    launcher_memory, bare_memory = median("launcher", 1), median("bare window", 1)
    launcher_cpu, bare_cpu = idle_cpu["launcher"], idle_cpu["bare window"]
    print(f"page: {size} bytes; {args.runs} runs, medians; memory after {args.idle:.0f} s idle, "
          f"CPU over {args.cpu_seconds:.0f} s idle")
    print(f"{'':32}{'launcher':>10}{'bare':>10}{'ratio':>8}  goal")
    print(f"{'start-up to first paint (ms)':32}{launcher_paint:>10.0f}{bare_paint:>10.0f}"
          f"{launcher_paint / bare_paint:>8.2f}  <= 1.30")
    print(f"{'proportional memory (MiB)':32}{launcher_memory:>10.0f}{bare_memory:>10.0f}"
          f"{launcher_memory / bare_memory:>8.2f}  <= 1.20")
    print(f"{'idle CPU (% of a core)':32}{launcher_cpu:>10.2f}{bare_cpu:>10.2f}"
          f"{launcher_cpu - bare_cpu:>+8.2f}  <= +0.50")


if __name__ == "__main__":
    main()
