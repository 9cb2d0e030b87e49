#!/usr/bin/python3
"""The real launcher against the local store: shared pieces of the real-window runs (CTest, under Xvfb)
and of `scripts/run --local-store`.

Typical use in a test script (run inside `dbus-run-session -- xvfb-run ...`)::

    import e2e_store as es
    runner = es.load_runner(args.runner)          # the window layer's runner: Driver, check, ...
    with es.LocalStore(args.store, root / "store", ["--offer-update"]) as store:
        home = es.LauncherHome(root / "launcher", store)
        with es.launcher_session(runner, args.log, home) as app:
            app.open(args.binary, shots=build_folder)
            app.watch("Signed in as")          # a toast: recorded, as it goes after 5 s
            app.click("Sign in with Tarvel ID", role="button")
            app.wait_seen("Signed in as")
            app.screenshot("01-signed-in")
            app.stop()           # or app.kill() for a SIGKILL, then app.open(...) again
    es.finish(runner, args.log)  # sanitizer reports + the pass/fail count as the exit code

- `LocalStore(binary, folder, options)`: starts `tarvel-local-store --folder=FOLDER OPTIONS...`, reads its
  `name=value` lines into `.values` (also `.api`, `.issuer`, `.ca`, `.trusted_keys`, `.settings`, `.log`,
  `.folder`); `.requests()` reads its request log (one dict per request: server, method, path, query,
  range, status, bearer); `.gate(rule)` sets its gate; `.end_game()` lets the running game end (with
  `--hold-games` each game runs until then); `.stop()` (also on leaving the `with`) ends it with SIGTERM.
- `run_folder(runner, prefix, keep)`: a new folder for the run's files; when the run fails, its logs,
  request logs and records are copied into `keep` (under the build folder). A failed check also leaves
  a screenshot ("NN-failed.png") in the shots folder.
- Bounds given to the waits below only guard against a hang; `TARVEL_E2E_PATIENCE` (set by
  `scripts/stress` for a slowed machine) multiplies them.
- `LauncherHome(root, store, keyring=True)`: a new user's folders below `root`: HOME, the XDG folders, the
  data folder `.data` with the store's settings.json, and the browser stand-in for http/https (a desktop
  entry and mimeapps.list) that fetches the address it is handed, following redirects, and logs to
  `.browser_log`. `.env` is the environment to start the launcher with (store authority, trusted keys,
  update API). With `keyring`, `.start_keyring()` (called by `launcher_session`) unlocks a throwaway
  keyring in the current session bus, kept under `root`.
- `launcher_session(runner, log, home)`: a WebKitWebDriver with the environment of `home` (a LauncherHome,
  or a dict), its output and the launcher's standard error into `log`, yielding a `Launcher`.
- `Launcher`: `open(binary, shots=None, args=("--automation",))` starts the launcher and waits for its
  page; `stop()` ends the session (the launcher quits); `kill()` sends SIGKILL to the launcher and drops
  the session; `pid`, `running()`. Acting: `click(name, role=None, exact=True)`, `choose(select_name,
  option_text)`, `press(*keys)` (on the focused element; `KEYS` names, "Alt+3"), `type_into(name, text)`.
  Looking: `find(name, role)`, `enabled(name, role="button")`, `wait_text(text)`, `wait_gone(text)`,
  `wait_for(js_expression)`, `toasts()`, `focused()` ([tag, text, aria-label]); `watch(*texts,
  selector=, attribute=)` then `seen(text)` / `wait_seen(text)` / `seen(selector=, attribute=)` /
  `seen_toasts()` for states quicker than a poll, a toast among them (recorded in the page at each
  change); `told()` then `wait_told(text, since)` for a toast pushed after a point, even one whose text
  still shows from before; `wait_no_toasts()` before reading a layout the toasts' row would change;
  `screenshot(name)` into `shots` (the whole X screen, numbered).
  Names are accessible names: aria-label, else the label, else the text; while a dialog is open, only it is searched.
- One launcher per session bus: a second one on the same bus hands over to the first (single instance).
- `wait_for(predicate, seconds)`: polls an outside effect until it shows or time runs out.

As a program, `e2e_store.py home --store-folder DIR --root DIR` prepares a `LauncherHome` for a store that
already runs and prints its environment as `NAME=value` lines, then `data=` (the launcher's data folder)
and `browser-log=` (used by `scripts/local-store-trial`).
"""

import argparse
import contextlib
import importlib.util
import json
import os
import pathlib
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DATA_FOLDER_NAME = "com.tarvel.launcher"

# WebDriver key codes for `Launcher.press`.
KEYS = {"Enter": "\ue007", "Tab": "\ue004", "Escape": "\ue00c", "Space": "\ue00d", "Alt": "\ue00a",
        "Shift": "\ue008", "Control": "\ue009", "ArrowDown": "\ue015", "ArrowUp": "\ue013",
        "ArrowLeft": "\ue012", "ArrowRight": "\ue014", "Home": "\ue011", "End": "\ue010"}
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def load_runner(path):
    """The window layer's runner (desktop/app/config/tests/e2e.py) as a module."""
    found = importlib.util.spec_from_file_location("window_layer_e2e", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


# Bounds that only guard against a hang are multiplied by this; a run on a machine slowed on purpose
# (scripts/stress) sets it.
PATIENCE = float(os.environ.get("TARVEL_E2E_PATIENCE") or 1)


def wait_for(predicate, seconds=20):
    """Polls an outside effect (another process, the window system) until it shows or time runs out
    (`seconds` only guards against a hang: stretched by PATIENCE)."""
    deadline = time.monotonic() + seconds * PATIENCE
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def argument_parser(shots=True):
    """The arguments every real-window run against the local store takes; a run adds its own."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runner", required=True, help="the window layer's end-to-end runner (Driver, check)")
    parser.add_argument("--store", required=True, help="tarvel-local-store")
    parser.add_argument("--log", required=True)
    if shots:
        parser.add_argument("--shots", required=True, help="where the screenshots go")
    return parser


def finish(runner, log_path, *more_logs):
    """The last check of every run (no sanitizer report in the launchers' output) and the exit code."""
    reports = [line for path in (log_path, *more_logs) for line in runner.sanitizer_reports(path)]
    runner.check(not reports, f"no sanitizer reports from the launcher ({reports[:3]})")
    print(f"{len(runner.PASSES)} passed, {len(runner.FAILURES)} failed", flush=True)
    return 1 if runner.FAILURES else 0


@contextlib.contextmanager
def run_folder(runner, prefix, keep):
    """A new folder for a run's files (stores, homes, logs), printed. When the run fails (a check failed
    or it raised), the small files that tell why (logs, the stores' request logs and state, the launchers'
    records) are copied into `keep` (under the build folder, which a CI run keeps) and the folder is named."""
    root = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    print(f"files of this run: {root}", flush=True)
    failed = True
    try:
        yield root
        failed = bool(runner.FAILURES)
    finally:
        end_leftovers(root)
        if failed:
            keep_files(root, pathlib.Path(keep))


def end_leftovers(root):
    """Ends what the run started and left running (a game it never let end): each process whose command
    line names a path below `root`."""
    mark = str(root).encode() + b"/"
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and int(entry.name) != os.getpid() \
                    and mark in (entry / "cmdline").read_bytes():
                os.kill(int(entry.name), signal.SIGTERM)
        except OSError:
            continue


def keep_files(root, keep, largest=16 << 20):
    """Copies the readable records under `root` into `keep` (replacing an earlier run's), paths kept."""
    shutil.rmtree(keep, ignore_errors=True)
    kept = 0
    for path in sorted(root.rglob("*")):
        readable = path.suffix in (".log", ".err", ".json", ".txt", ".sh") or path.name == "requests.log"
        if not path.is_file() or path.is_symlink() or not readable or path.stat().st_size > largest:
            continue
        target = keep / path.relative_to(root)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(path, target)
        kept += 1
    print(f"the run failed: {kept} of its files (logs, requests, state) kept in {keep}", flush=True)


class LocalStore:
    """`tarvel-local-store` running with its files in `folder`."""

    def __init__(self, binary, folder, options=(), start_seconds=60):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self._err = open(self.folder.parent / (self.folder.name + ".err"), "wb")
        self.process = subprocess.Popen([str(binary), f"--folder={self.folder}", *options],
                                        stdout=subprocess.PIPE, stderr=self._err, text=True)
        self.values = {}
        deadline = time.monotonic() + start_seconds * PATIENCE
        for line in self.process.stdout:
            line = line.strip()
            if line == "ready":
                break
            name, _, value = line.partition("=")
            self.values[name] = value
            if time.monotonic() > deadline:
                break
        if "api" not in self.values or self.process.poll() is not None:
            self.stop()
            raise RuntimeError(f"the local store did not start ({self.values})")
        self.api = self.values["api"]
        self.issuer = self.values["issuer"]
        self.ca = self.values["ca"]
        self.web_cert = self.values["web-cert"]
        self.trusted_keys = self.values["trusted-keys"]
        self.settings = self.values["settings"]
        self.log = self.values["log"]

    def requests(self):
        """Every request the store has answered so far, oldest first."""
        try:
            lines = pathlib.Path(self.log).read_text().splitlines()
        except OSError:
            return []
        return [json.loads(line) for line in lines if line.strip()]

    def gate(self, rule=None, name="gate"):
        """From the next API request on, the store's gate (or the identity service's, "id-gate") applies
        `rule` ("MODE PATH-START", see the local store's README); None opens it (requests it made wait are
        answered)."""
        path = self.folder / name
        if rule is None:
            path.unlink(missing_ok=True)
        else:
            path.write_text(rule + "\n")

    def end_game(self, seconds=60):
        """Lets the running game end (a store started with --hold-games); True once the game took its
        release, i.e. it is on its way out."""
        release = self.folder / "end-game"
        release.touch()
        return bool(wait_for(lambda: not release.exists(), seconds))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self._err.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


BROWSER_ENTRY = "tarvel-test-browser.desktop"


class LauncherHome:
    """A new user's folders for the launcher, pointed at `store` (a LocalStore or any object with `ca`,
    `settings`, `trusted_keys` and `api`)."""

    def __init__(self, root, store, keyring=True):
        self.root = pathlib.Path(root)
        self.home = self.root / "home"
        self.data_home = self.home / ".local" / "share"
        self.config_home = self.home / ".config"
        self.cache_home = self.home / ".cache"
        self.data = self.data_home / DATA_FOLDER_NAME
        self.browser_log = self.root / "browser.log"
        self.keyring = keyring
        for folder in (self.data, self.data_home / "applications", self.config_home, self.cache_home):
            folder.mkdir(parents=True, exist_ok=True)
        settings = self.data / "settings.json"
        if not settings.exists():
            settings.write_text(pathlib.Path(store.settings).read_text())

        # The "system browser": fetches the authorize address and follows its redirect back to the
        # launcher's loopback page, as a browser whose user approves at once would. Its output goes to
        # its log, never to the launcher's (the launcher would wait on a shared pipe). While the file
        # `stray_flag` exists, another local program first sends the sign-in's port a callback of its own
        # (logged "stray {status}").
        self.stray_flag = self.root / "stray-first"
        stand_in = self.root / "browser-stand-in.sh"
        stand_in.write_text("#!/bin/sh\n"
                            f"exec >>{shlex.quote(str(self.browser_log))} 2>&1\n"
                            'echo "open $1"\n'
                            f"if [ -e {shlex.quote(str(self.stray_flag))} ]; then\n"
                            "  port=$(printf %s \"$1\" | sed -n 's/.*127\\.0\\.0\\.1%3A\\([0-9]*\\).*/\\1/p')\n"
                            "  curl -sS --max-time 30 -o /dev/null -w 'stray %{http_code}\\n' "
                            "\"http://127.0.0.1:$port/callback?state=guessed&code=stolen\"\n"
                            "fi\n"
                            f"curl -sS -L --max-time 30 --cacert {shlex.quote(str(store.ca))} -o /dev/null "
                            "-w '%{http_code} %{url_effective}\\n' \"$1\"\n")
        stand_in.chmod(0o755)
        (self.data_home / "applications" / BROWSER_ENTRY).write_text(
            "[Desktop Entry]\nType=Application\nName=Test Browser\n"
            f'Exec="{stand_in}" %u\nNoDisplay=true\n'
            "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        (self.config_home / "mimeapps.list").write_text(
            f"[Default Applications]\nx-scheme-handler/http={BROWSER_ENTRY}\n"
            f"x-scheme-handler/https={BROWSER_ENTRY}\n")

        self.env = dict(os.environ, HOME=str(self.home), XDG_DATA_HOME=str(self.data_home),
                        XDG_CONFIG_HOME=str(self.config_home), XDG_CACHE_HOME=str(self.cache_home),
                        SSL_CERT_FILE=str(store.ca), TARVEL_TEST_TRUSTED_KEYS=str(store.trusted_keys),
                        TARVEL_LAUNCHER_API=f"{store.api}/api/v1")
        # The window loads the store's pictures itself: the test build takes the store's own certificate
        # for the loopback host.
        web_cert = getattr(store, "web_cert", None)
        if web_cert:
            self.env["TARVEL_TEST_WEB_CERT"] = str(web_cert)

    def own_environment(self):
        """The variables this home sets, for a shell."""
        names = ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "SSL_CERT_FILE",
                 "TARVEL_TEST_TRUSTED_KEYS", "TARVEL_LAUNCHER_API", "TARVEL_TEST_WEB_CERT")
        return {name: self.env[name] for name in names if name in self.env}

    def start_keyring(self):
        """Unlocks a throwaway keyring (kept in this home) in the current session bus; the daemon ends
        with the bus. Without a bus the launcher keeps its sign-in in its encrypted file instead."""
        if not self.keyring or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            return False
        # Without DISPLAY nothing can ever prompt on the screen.
        env = {k: v for k, v in self.env.items() if k != "DISPLAY"}
        started = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"],
                                 input=b"test-password", env=env, capture_output=True, timeout=30)
        for line in started.stdout.decode().splitlines():
            name, _, value = line.partition("=")
            if name == "GNOME_KEYRING_CONTROL":
                self.env[name] = value
        return started.returncode == 0

    def strays_answered(self):
        """The statuses the stray callbacks sent before the browser's were answered, in order."""
        try:
            lines = self.browser_log.read_text().splitlines()
        except OSError:
            return []
        return [line[6:] for line in lines if line.startswith("stray ")]

    def browser_opened(self):
        """The addresses the browser stand-in was handed, in order."""
        try:
            lines = self.browser_log.read_text().splitlines()
        except OSError:
            return []
        return [line[5:] for line in lines if line.startswith("open ")]


# Finds the element `arguments[0]` names (its aria-label, else its text, spaces collapsed) among those of
# the role `arguments[1]` (or any clickable one), shown on screen, in document order. A dialog that is
# open takes precedence over the page behind it.
FIND = """
const [name, role, exact] = arguments;
const roles = {button: 'button, [role=button], input[type=button], input[type=submit]', link: 'a[href]',
  heading: 'h1, h2, h3, h4, h5, h6, [role=heading]', checkbox: 'input[type=checkbox], [role=switch]',
  radio: 'input[type=radio]', textbox: 'input:not([type]), input[type=text], input[type=search], input[type=number], textarea',
  combobox: 'select', tab: '[role=tab]', option: 'option', dialog: 'dialog, [role=dialog]'};
const any = 'button, [role=button], a[href], input, select, textarea, summary, [role=tab], h1, h2, h3, [tabindex]';
const clean = (s) => (s || '').replace(/\\s+/g, ' ').trim();
const labelOf = (e) => {
  if (e.getAttribute('aria-label')) return clean(e.getAttribute('aria-label'));
  const by = e.getAttribute('aria-labelledby');
  if (by) return clean(by.split(' ').map((id) => document.getElementById(id)?.textContent).join(' '));
  if (e.id && e.labels && e.labels.length) return clean(e.labels[0].textContent);
  if (e.labels && e.labels.length) return clean(e.labels[0].textContent);
  return clean(e.textContent || e.value);
};
const shown = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
const open = [...document.querySelectorAll('dialog[open], [role=dialog]')];
// The open dialog first; toasts sit outside it and stay reachable.
for (const scope of open.length ? [open[open.length - 1], document] : [document]) {
  const hit = [...scope.querySelectorAll(role ? roles[role] : any)].filter(shown)
    .find((e) => exact ? labelOf(e) === name : labelOf(e).includes(name));
  if (hit) return hit;
}
return null;
"""


class Launcher:
    """The launcher under one WebKitWebDriver; every action goes through the page as a user's would."""

    def __init__(self, driver, runner):
        self.driver = driver
        self.runner = runner
        self.shots = None
        self.shot_count = 0
        self.pid = None

    # --- life --------------------------------------------------------------------------------------
    def open(self, binary, shots=None, args=("--automation",), seconds=60):
        """Starts the launcher and waits for its page's navigation; True when it shows."""
        if shots is not None:
            self.shots = pathlib.Path(shots)
            self.shots.mkdir(parents=True, exist_ok=True)
        self.driver.open(str(binary), list(args))
        self.pid = self._launcher_pid(binary)
        return bool(self.wait_for("document.querySelector('nav[aria-label=Main]') !== null", seconds))

    def _launcher_pid(self, binary):
        """The launcher is the driver's child running `binary`."""
        real = os.path.realpath(binary)
        driver_pid = self.driver.process.pid

        def find():
            for entry in pathlib.Path("/proc").iterdir():
                if not entry.name.isdigit():
                    continue
                try:
                    ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
                    if ppid == driver_pid and os.path.realpath(entry / "exe") == real:
                        return int(entry.name)
                except (OSError, ValueError, IndexError):
                    continue
            return None

        return wait_for(find, 10)

    def running(self):
        if self.pid is None:
            return False
        try:
            state = pathlib.Path(f"/proc/{self.pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
            return state != "Z"
        except OSError:
            return False

    def stop(self, seconds=30):
        """Ends the session the way the driver does (the launcher quits); True when its process ended."""
        self.driver.close()
        ended = wait_for(lambda: not self.running(), seconds)
        self.pid = None
        return ended

    def kill(self):
        """SIGKILL to the launcher, as a crash would; the driver's session is dropped with it."""
        if self.pid is not None:
            os.kill(self.pid, signal.SIGKILL)
            wait_for(lambda: not self.running(), 10)
        with contextlib.suppress(Exception):
            self.driver.request("DELETE", f"/session/{self.driver.session}", timeout=10)
        self.driver.session = None
        self.pid = None

    # --- looking -----------------------------------------------------------------------------------
    def run(self, script, *args):
        return self.driver.run(script, *args)

    def wait_for(self, expression, seconds=20):
        """Polls a JavaScript expression in the page until it is truthy; its last value."""
        return wait_for(lambda: self._quiet("return (" + expression + ")"), seconds)

    def _quiet(self, script, *args):
        """The script's value; None when it failed or the launcher has gone."""
        try:
            value = self.driver.run(script, *args)
        except (OSError, KeyError, TypeError):
            return None
        if isinstance(value, dict) and "error" in value and "message" in value:
            return None
        return value

    def toasts(self):
        """The texts of the toasts on screen, oldest first."""
        return self._quiet("return [...document.querySelectorAll('.toast > .words')].map((t) => t.textContent)") or []

    def text(self):
        return self._quiet("return document.body.innerText") or ""

    def wait_text(self, text, seconds=20):
        """True once `text` shows anywhere in the page (toasts included)."""
        return bool(wait_for(lambda: text in self.text(), seconds))

    def wait_gone(self, text, seconds=20):
        return bool(wait_for(lambda: text not in self.text(), seconds))

    def find(self, name, role=None, exact=True, seconds=20):
        """The WebDriver reference of the element named `name`, waiting for it; None when it never shows."""
        found = wait_for(lambda: self._quiet(FIND, name, role, exact), seconds)
        return found[ELEMENT] if isinstance(found, dict) and ELEMENT in found else None

    def enabled(self, name, role="button", seconds=20):
        element = self.find(name, role, seconds=seconds)
        if element is None:
            return None
        answer = self.driver.request("GET", f"/session/{self.driver.session}/element/{element}/enabled")
        return answer.get("value")

    def focused(self):
        """The focused element: [tag, text, accessible name]."""
        return self._quiet("const e = document.activeElement; return e ? [e.tagName, "
                           "(e.textContent || '').replace(/\\s+/g, ' ').trim(), e.getAttribute('aria-label')] : null")

    def watch(self, *texts, selector=None, attribute=None):
        """From now on records, at every change of the page, which of `texts` showed and each value of
        `attribute` on the element `selector` finds: for states that may pass quicker than a poll."""
        return self._quiet("""
            const [texts, selector, attribute] = arguments;
            const w = window.__e2eWatch || (window.__e2eWatch = {texts: {}, values: {}, toasts: [], observer: null});
            for (const t of texts) w.texts[t] = w.texts[t] || false;
            if (selector) w.values[selector + '|' + attribute] = w.values[selector + '|' + attribute] || [];
            const look = () => {
              for (const t of document.querySelectorAll('.toast > span')) {
                if (!w.toasts.includes(t.textContent)) w.toasts.push(t.textContent);
              }
              const body = document.body.innerText;
              for (const t of Object.keys(w.texts)) if (!w.texts[t] && body.includes(t)) w.texts[t] = true;
              for (const key of Object.keys(w.values)) {
                const [sel, attr] = key.split('|');
                const v = document.querySelector(sel)?.getAttribute(attr);
                const seen = w.values[key];
                if (v !== undefined && v !== null && seen[seen.length - 1] !== v) seen.push(v);
              }
            };
            if (!w.observer) {
              w.observer = new MutationObserver(look);
              w.observer.observe(document.body, {subtree: true, childList: true, characterData: true,
                                                 attributes: true});
            }
            look();
            return true;""", list(texts), selector, attribute)

    def seen(self, text=None, selector=None, attribute=None):
        """Whether a watched text showed, or the values a watched attribute took."""
        if text is not None:
            return bool(self._quiet("return window.__e2eWatch?.texts[arguments[0]] === true", text))
        return self._quiet("return window.__e2eWatch?.values[arguments[0]] || []", f"{selector}|{attribute}") or []

    def wait_seen(self, text, seconds=20):
        """True once a watched text has shown: a toast goes after a few seconds, which a slow test may
        not poll within, so `watch(text)` comes before what makes it show."""
        return bool(wait_for(lambda: self.seen(text), seconds))

    def seen_toasts(self):
        """The texts of every toast shown since the first `watch`, oldest first."""
        return self._quiet("return window.__e2eWatch?.toasts || []") or []

    def told(self):
        """From now on records the text of everything the page's announcer tells (every toast pushed, a
        repeat included, and every status it announces: each is a node added to its live regions); how many
        were recorded so far, to hand to `wait_told` before what makes the next one show."""
        return self._quiet("""
            const w = window.__e2eTold || (window.__e2eTold = {texts: [], observer: null});
            if (!w.observer) {
              w.observer = new MutationObserver((records) => {
                for (const r of records) for (const n of r.addedNodes) if (n.nodeType === 1) w.texts.push(n.textContent);
              });
              for (const region of document.querySelectorAll('.tellings > [aria-live]')) {
                w.observer.observe(region, {childList: true});
              }
            }
            return w.texts.length;""")

    def wait_told(self, text, since, seconds=20):
        """The first toast text recorded after the first `since` (see `told`) that starts with `text`, once
        one is; None when none is in time."""
        return wait_for(lambda: next((t for t in (self._quiet("return window.__e2eTold?.texts.slice(arguments[0])"
                                                              " || []", since) or []) if t.startswith(text)), None),
                        seconds)

    def wait_no_toasts(self, seconds=20):
        """True once no toast takes its row below the page (those that go by themselves have gone): what
        is read of the page's layout then does not change when a toast's time runs out."""
        return bool(self.wait_for("document.querySelector('.toast') === null", seconds))

    # --- acting ------------------------------------------------------------------------------------
    def click(self, name, role=None, exact=True, seconds=20):
        """Clicks the element named `name` (see `find`) with a real pointer click; False when absent. An
        element under something else (a toast), re-drawn meanwhile, or moved out of reach between the
        driver's scroll and its click (a toast's row coming or going resizes the page area) is tried
        again, as a user would."""
        deadline = time.monotonic() + seconds * PATIENCE
        while True:
            element = self.find(name, role, exact, max(1, (deadline - time.monotonic()) / PATIENCE))
            if element is None:
                self.runner.check(False, f"{role or 'element'} {name!r} shows, to be clicked")
                return False
            answer = self.driver.request("POST", f"/session/{self.driver.session}/element/{element}/click", {})
            value = answer.get("value", "x")
            if value is None:
                return True
            retry = isinstance(value, dict) and value.get("error") in ("element click intercepted",
                                                                        "stale element reference",
                                                                        "element not interactable")
            if not retry or time.monotonic() > deadline:
                self.runner.check(False, f"{role or 'element'} {name!r} takes the click ({answer})")
                return False
            time.sleep(0.1)

    def choose(self, select_name, option_text):
        """Picks an option of the select named `select_name`, as a user does from its list."""
        select = self.find(select_name, "combobox")
        option = self._quiet("return [...arguments[0].options].find((o) => o.textContent.trim() === arguments[1])"
                             " || null", {ELEMENT: select}, option_text) if select else None
        if not isinstance(option, dict) or ELEMENT not in option:
            self.runner.check(False, f"{select_name!r} offers {option_text!r}")
            return False
        answer = self.driver.request("POST", f"/session/{self.driver.session}/element/{option[ELEMENT]}/click", {})
        return answer.get("value", "x") is None

    def press(self, *keys):
        """Presses keys (names of KEYS or single characters) on whatever has the focus; names joined by
        '+' are held together ("Alt+3")."""
        actions = []
        for key in keys:
            parts = [KEYS.get(part, part) for part in key.split("+")] if key != "+" else ["+"]
            actions += [{"type": "keyDown", "value": p} for p in parts]
            actions += [{"type": "keyUp", "value": p} for p in reversed(parts)]
        self.driver.request("POST", f"/session/{self.driver.session}/actions",
                            {"actions": [{"type": "key", "id": "keys", "actions": actions}]})
        self.driver.request("DELETE", f"/session/{self.driver.session}/actions")

    def type_into(self, name, text, role="textbox"):
        element = self.find(name, role)
        if element is None:
            self.runner.check(False, f"{role} {name!r} shows, to be typed into")
            return False
        self.driver.request("POST", f"/session/{self.driver.session}/element/{element}/clear", {})
        self.driver.request("POST", f"/session/{self.driver.session}/element/{element}/value", {"text": text})
        return True

    def failure_shot(self, _what, most=10):
        """A screenshot named "failed" for each of the first `most` failed checks."""
        self.failure_shots = getattr(self, "failure_shots", 0) + 1
        if self.failure_shots <= most:
            self.screenshot("failed")

    def screenshot(self, name):
        """The whole X screen into the shots folder as NN-name.png; its path."""
        if self.shots is None:
            return None
        self.shot_count += 1
        path = self.shots / f"{self.shot_count:02d}-{name}.png"
        subprocess.run(["import", "-window", "root", str(path)], check=False, capture_output=True)
        return path


@contextlib.contextmanager
def launcher_session(runner, log_path, home):
    """A WebKitWebDriver started with the environment of `home` (a LauncherHome, whose keyring is unlocked
    first, or a plain dict), yielding a Launcher; the session and driver end on the way out."""
    if isinstance(home, LauncherHome):
        home.start_keyring()
        env = home.env
    else:
        env = home
    with runner.webdriver_session(str(log_path), env) as driver:
        if not driver.wait_ready(time.monotonic() + 30):
            raise RuntimeError("WebKitWebDriver did not answer")
        app = Launcher(driver, runner)
        # A failed check leaves a picture of that moment beside the run's own screenshots.
        runner.ON_FAILURE.append(app.failure_shot)
        try:
            yield app
        finally:
            runner.ON_FAILURE.remove(app.failure_shot)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    home = sub.add_parser("home", help="prepare a launcher home for a running store; prints its environment")
    home.add_argument("--store-folder", required=True, help="the folder the store was started with")
    home.add_argument("--root", required=True)
    args = parser.parse_args()
    folder = pathlib.Path(args.store_folder)

    class Running:
        ca = folder / "ca.pem"
        web_cert = folder / "server-cert.pem"
        settings = folder / "settings.json"
        trusted_keys = folder / "trusted-keys.json"
        api = json.loads(settings.read_text())["account"]["apiUrl"]

    made = LauncherHome(args.root, Running)
    # Unquoted, one a line (no value holds a line break): a shell reads them with `mapfile`.
    for name, value in made.own_environment().items():
        print(f"{name}={value}")
    print(f"data={made.data}")
    print(f"browser-log={made.browser_log}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
