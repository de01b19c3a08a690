"""The machine of a real-window test: a virtual X display, the stand-in service, WebKitWebDriver
and a private data folder, host root and resource folder for the client, all on loopback; its
system browser is fake_browser.py, which notes the URLs it is given.

`RealWindow` starts them in that order and stops every one of them when the test ends, failed
or not. `start_client` opens a WebDriver session: the driver starts nortwick-desktop with
"--automation", and the session drives the client's own main window.

The build's programs are found through the variables that ctest sets (NORTWICK_DESKTOP_PATH,
NORTWICK_GUARD_PATH, NORTWICK_FAKE_XRAY_PATH, NORTWICK_FAKE_TOOLS_DIR, NORTWICK_LOCK_HOLDER_PATH,
NORTWICK_STAND_IN_SERVICE, NORTWICK_TEST_ARTIFACT_DIR); run by hand, they default to build/.
"""

import json
import os
import random
import select
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from webdriver import WebDriver, WebDriverError, wait_until

_REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
_BUILD = os.path.join(_REPO, "build")


def _setting(name, default):
    return os.environ.get(name) or default


DESKTOP = _setting("NORTWICK_DESKTOP_PATH", os.path.join(_BUILD, "out", "nortwick-desktop"))
HEADLESS = _setting("NORTWICK_HEADLESS_PATH", os.path.join(_BUILD, "out", "nortwick-headless"))
GUARD = _setting("NORTWICK_GUARD_PATH", os.path.join(_BUILD, "out", "tidemark-proxy-guard"))
FAKE_XRAY = _setting("NORTWICK_FAKE_XRAY_PATH", os.path.join(_BUILD, "out", "fake-xray"))
LOCK_HOLDER = _setting("NORTWICK_LOCK_HOLDER_PATH",
                       os.path.join(_BUILD, "out", "owner_lock_holder"))
FAKE_TOOLS = _setting("NORTWICK_FAKE_TOOLS_DIR", os.path.join(_BUILD, "fake-tools"))
STAND_IN = _setting("NORTWICK_STAND_IN_SERVICE",
                    os.path.join(_REPO, "tools", "stand_in_service", "stand_in_service.py"))
ARTIFACTS = _setting("NORTWICK_TEST_ARTIFACT_DIR", os.path.join(_BUILD, "test-artifacts"))
PYTHON = "/usr/bin/python3"
_FAKE_BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_browser.py")

START_TIMEOUT_S = 30

# WebKitGTK's automation takes a screenshot after the page's next rendering update, and a page
# at rest has none: the request would wait for ever. So a picture is preceded by a second of
# frames of a change nobody sees (one pixel between opacity 0 and 0.01).
_NEXT_FRAMES = """
const dot = document.createElement('div');
dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0';
document.body.appendChild(dot);
const end = performance.now() + 1000;
const step = (now) => {
  dot.style.opacity = dot.style.opacity === '0' ? '0.01' : '0';
  if (now < end) requestAnimationFrame(step); else dot.remove();
};
requestAnimationFrame(step);
return true;
"""
STOP_TIMEOUT_S = 15


def _outgoing_port_range():
    """The ports the system hands out to outgoing connections, (low, high)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as source:
            low, high = (int(field) for field in source.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999  # the kernel's default


# The lowest port a test takes for itself: clear of the well-known services and of the
# client's own defaults (10808 and the API ports from 10085).
_TEST_PORTS_FLOOR = 20000


def free_ports(count=1):
    """The first of count loopback ports in a row that are free now, for a listener that a
    program of the test binds later (the driver, a core, a node). They come from below the
    range the system hands out to outgoing connections: a port from that range may meanwhile
    be taken by the client side of any connection on the machine (the test's own requests to
    the driver among them), and the core could then not listen on it."""
    low, _ = _outgoing_port_range()
    floor = max(1024, min(_TEST_PORTS_FLOOR, low - 4096))
    for _ in range(200):
        first = random.randint(floor, low - count)
        held = []
        try:
            for port in range(first, first + count):
                probe = socket.socket()
                held.append(probe)
                probe.bind(("127.0.0.1", port))
            return first
        except OSError:
            continue
        finally:
            for probe in held:
                probe.close()
    raise RuntimeError(f"no {count} free ports in a row between {floor} and {low}")


def free_port():
    return free_ports(1)


def _stop_process(process, timeout_s=STOP_TIMEOUT_S):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout_s)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout_s)


def _children(pid):
    """The ids of the processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _read_line(stream, timeout_s):
    ready, _, _ = select.select([stream], [], [], timeout_s)
    return stream.readline() if ready else ""


class VirtualDisplay:
    """Xvfb on a free display number, without a TCP listener. The server does not reset when its
    last client leaves: a client started while it resets is refused ("cannot open the display"),
    and a test's next client comes right after the one it stopped."""

    def __init__(self, size="1280x900"):
        self.process = None
        self.name = None
        self.size = size

    def start(self):
        for _ in range(10):
            number = random.randint(200, 899)
            socket_path = f"/tmp/.X11-unix/X{number}"
            if os.path.exists(socket_path) or os.path.exists(f"/tmp/.X{number}-lock"):
                continue
            process = subprocess.Popen(
                ["Xvfb", f":{number}", "-screen", "0", f"{self.size}x24", "-nolisten", "tcp",
                 "-noreset"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and process.poll() is None:
                if os.path.exists(socket_path):
                    self.process, self.name = process, f":{number}"
                    return self
                time.sleep(0.05)
            _stop_process(process)
        raise RuntimeError("no virtual display could be started")

    def stop(self):
        _stop_process(self.process)


class StandInService:
    """The stand-in service with a CA made for the run; its control paths over HTTPS."""

    def __init__(self, state_dir):
        self.state_dir = state_dir
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            [PYTHON, STAND_IN, "--state-dir", self.state_dir], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True)
        line = _read_line(self.process.stdout, 20)
        if not line:
            raise RuntimeError("the stand-in service did not start")
        first = json.loads(line)
        self.port = first["port"]
        self.http_port = first["http_port"]
        self.ca_file = first["ca_file"]
        self.cert_file = first["cert_file"]
        self.endpoint_list_key = first["endpoint_list_public_key"]
        self._tls = ssl.create_default_context(cafile=self.ca_file)
        return self

    @property
    def host(self):
        return f"127.0.0.1:{self.port}"

    @property
    def base(self):
        return f"https://{self.host}/api/v1"

    def call(self, method, path, body=None, headers=None):
        """(status, JSON answer) of one request to the service."""
        data = None if body is None else json.dumps(body).encode("utf-8")
        request = urllib.request.Request(
            f"https://{self.host}{path}", data=data, method=method,
            headers={"Content-Type": "application/json", **(headers or {})})
        try:
            with urllib.request.urlopen(request, context=self._tls, timeout=10) as answer:
                status, text = answer.status, answer.read()
        except urllib.error.HTTPError as error:
            status, text = error.code, error.read()
        return status, json.loads(text) if text else None

    def control(self, path, body=None):
        status, answer = self.call("POST" if body is not None else "GET", path, body)
        if status != 200:
            raise RuntimeError(f"control call {path} answered {status}: {answer}")
        return answer

    def reply(self, path, **spec):
        return self.control("/__stand-in/reply", {"path": path, **spec})

    def log(self, path_suffix=None):
        """The requests received, or those whose path ends with path_suffix."""
        query = "" if path_suffix is None else "?path=" + urllib.request.quote(path_suffix)
        return self.control("/__stand-in/log" + query)

    def client_environment(self):
        return {
            "NORTWICK_TEST_CA_FILE": self.ca_file,
            "NORTWICK_TEST_SERVICE_HOST": self.host,
            "NORTWICK_TEST_SERVICE_CERT_FILE": self.cert_file,
            "NORTWICK_TEST_REGION_PORTAL_HOST": self.host,
            "NORTWICK_TEST_CONNECTIVITY_CHECK_HOST": self.host,
            "NORTWICK_TEST_ENDPOINT_LIST_KEY": self.endpoint_list_key,
            "NORTWICK_TEST_PROBE_HOST": f"127.0.0.1:{self.http_port}",
            "NORTWICK_TEST_EXIT_IP_SERVICES":
                f"{self.host}/e1 {self.host}/e2 {self.host}/e3/echo",
        }

    def stop(self):
        if self.process is None:
            return
        try:
            self.process.stdin.close()  # the service ends with its input
        except OSError:
            pass
        _stop_process(self.process)
        self.process.stdout.close()


class ClientMachine:
    """A private home, data folder, host root and resource folder (bin/ with the guard and the
    fake core) for the client."""

    def __init__(self, root):
        self.root = root
        for folder in ("home", "data", "config", "host", "resource/bin"):
            os.makedirs(os.path.join(root, folder), exist_ok=True)
        self._place(GUARD, "tidemark-proxy-guard")
        # A real file: the clean-up of left-over cores matches processes by their program path.
        self._place(FAKE_XRAY, "xray")
        # The core's routing data files, as copies: a test may put others in their place.
        for data in ("geoip.dat", "geosite.dat"):
            shutil.copy2(os.path.join(os.path.dirname(FAKE_XRAY), data),
                         os.path.join(root, "resource", "bin"))
        self._install_browser()

    def _install_browser(self):
        """Makes fake_browser.py the handler of http and https links on this machine."""
        applications = os.path.join(self.root, "data", "applications")
        os.makedirs(applications, exist_ok=True)
        with open(os.path.join(applications, "nortwick-test-browser.desktop"), "w",
                  encoding="utf-8") as entry:
            entry.write("[Desktop Entry]\nType=Application\nName=Test browser\n"
                        f"Exec={PYTHON} {_FAKE_BROWSER} %u\n"
                        "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        with open(os.path.join(self.root, "config", "mimeapps.list"), "w",
                  encoding="utf-8") as defaults:
            defaults.write("[Default Applications]\n"
                           "x-scheme-handler/http=nortwick-test-browser.desktop\n"
                           "x-scheme-handler/https=nortwick-test-browser.desktop\n")

    def opened_urls(self):
        """The URLs that the client handed to the system browser, in order."""
        try:
            with open(self.browser_log, encoding="utf-8") as log:
                return log.read().splitlines()
        except FileNotFoundError:
            return []

    @property
    def browser_log(self):
        return os.path.join(self.root, "browser.log")

    def _place(self, source, name):
        target = os.path.join(self.root, "resource", "bin", name)
        try:
            os.link(source, target)
        except OSError:
            shutil.copy2(source, target)

    def program_pids(self, name):
        """The live processes that run the resource folder's program bin/<name>."""
        program = os.path.realpath(os.path.join(self.root, "resource", "bin", name))
        return [int(entry) for entry in os.listdir("/proc")
                if entry.isdigit() and _exe(int(entry)) == program and pid_alive(int(entry))]

    def core_pids(self):
        """The processes that run this machine's core (with its api sub-commands)."""
        return self.program_pids("xray")

    @property
    def core_knobs_file(self):
        return os.path.join(self.root, "fake-xray-knobs.json")

    def set_core_knobs(self, knobs):
        """Knobs of the fake core (tools/README.md) for every core started from now on; None
        takes them away."""
        if knobs is None:
            if os.path.exists(self.core_knobs_file):
                os.remove(self.core_knobs_file)
            return
        # Whole or not at all: a core that starts meanwhile reads the old file or the new one.
        partial = self.core_knobs_file + ".new"
        with open(partial, "w", encoding="utf-8") as out:
            json.dump(knobs, out)
        os.replace(partial, self.core_knobs_file)

    @property
    def app_data_dir(self):
        return os.path.join(self.root, "data", "com.tidemark.desktop")

    def environment(self, display, service):
        environment = {
            name: value for name, value in os.environ.items()
            if not name.startswith(("NORTWICK_", "XDG_", "WAYLAND_", "DBUS_"))
        }
        environment.update({
            "HOME": os.path.join(self.root, "home"),
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "NORTWICK_HOST_ROOT": os.path.join(self.root, "host"),
            "NORTWICK_RESOURCE_DIR": os.path.join(self.root, "resource"),
            "PATH": FAKE_TOOLS + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "DISPLAY": display.name,
            "GDK_BACKEND": "x11",
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
            "NORTWICK_TEST_BROWSER_LOG": self.browser_log,
            "NORTWICK_FAKE_XRAY_KNOBS": self.core_knobs_file,
        })
        environment.update(service.client_environment())
        return environment


class RealWindow:
    """Everything a real-window test needs; use it as a context manager."""

    def __init__(self, name):
        self.name = name
        self.root = tempfile.mkdtemp(prefix="nortwick-window-")
        self.display = VirtualDisplay()
        self.service = StandInService(os.path.join(self.root, "service"))
        self.machine = ClientMachine(os.path.join(self.root, "machine"))
        self.driver_process = None
        self.driver = None
        self.session = None

    def __enter__(self):
        for program in ("Xvfb", "WebKitWebDriver"):
            if shutil.which(program) is None:
                self.close()
                raise unittest.SkipTest(f"{program} is not installed (scripts/install-deps)")
        try:
            self.display.start()
            self.service.start()
            self._start_driver()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, kind, error, trace):
        if kind is not None and not issubclass(kind, unittest.SkipTest):
            self.keep_logs()
        self.close()

    def keep_logs(self):
        """Copies the logs of a failed case (the client's, the driver's, the stand-in tools')
        to build/test-artifacts/window/failed/<test>-<time>/, as its window root is removed."""
        folder = os.path.join(ARTIFACTS, "window", "failed",
                              f"{self.name}-{time.strftime('%H%M%S')}-{os.getpid()}")
        for top, _, files in os.walk(self.root):
            for file in files:
                if file.endswith(".log"):
                    source = os.path.join(top, file)
                    target = os.path.join(folder, os.path.relpath(source, self.root))
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    shutil.copyfile(source, target)
        print(f"the logs of the failed case are in {folder}")

    def _start_driver(self):
        port = free_port()
        environment = self.machine.environment(self.display, self.service)
        self.driver_log = open(os.path.join(self.root, "webdriver.log"), "wb")
        self.driver_process = subprocess.Popen(
            ["WebKitWebDriver", f"--port={port}", "--host=local"], env=environment,
            stdout=self.driver_log, stderr=subprocess.STDOUT)
        self.driver = WebDriver(port)
        wait_until(lambda: self.driver_process.poll() is not None or self.driver.ready(),
                   START_TIMEOUT_S, "WebKitWebDriver did not get ready")
        if self.driver_process.poll() is not None:
            raise RuntimeError("WebKitWebDriver ended at start")

    def start_client(self, wait_for_app=True):
        """Starts the client under a new session and waits for its page; answers the session."""
        self.session = self.driver.new_session({
            "webkitgtk:browserOptions": {"binary": DESKTOP, "args": ["--automation"]},
        })
        self.session.set_timeouts()
        if wait_for_app:
            wait_until(lambda: self.session.execute(
                "return document.readyState === 'complete' && !!document.getElementById('app')"),
                START_TIMEOUT_S, "the page did not load")
        return self.session

    def client_pids(self):
        """The clients that the driver started and that still run."""
        if self.driver_process is None:
            return []
        return [pid for pid in _children(self.driver_process.pid)
                if pid_alive(pid) and _exe(pid) == os.path.realpath(DESKTOP)]

    def stop_client(self):
        """Quits the client through its own exit path, then ends the session."""
        pids = self.client_pids()
        if self.session is not None:
            try:
                self.session.execute(
                    "window.__NORTWICK_IPC__.invoke('quit_app', {}).catch(() => {}); return true;")
            except (WebDriverError, OSError):
                pass  # the page may go before its answer does
        try:
            wait_until(lambda: not any(pid_alive(pid) for pid in pids), STOP_TIMEOUT_S,
                       "the client did not quit")
        finally:
            self._end_session()
            for pid in pids:
                _kill(pid)

    def _end_session(self):
        if self.session is None:
            return
        try:
            self.session.delete()
        except (WebDriverError, OSError):
            pass
        self.session = None

    def screenshot(self, name):
        """Saves a picture of the page as build/test-artifacts/window/<test>-<name>.png."""
        folder = os.path.join(ARTIFACTS, "window")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"{self.name}-{name}.png")
        self.session.execute(_NEXT_FRAMES)
        with open(path, "wb") as out:
            out.write(self.session.screenshot_png())
        return path

    def close(self):
        pids = self.client_pids()
        self._end_session()
        for pid in pids:
            _kill(pid)
        # A client ended without its own exit path leaves its core running, holding its ports.
        for pid in self.machine.core_pids():
            _kill(pid)
        if self.driver is not None:
            self.driver.close()
        _stop_process(self.driver_process)
        if self.driver_process is not None:
            self.driver_log.close()
        self.service.stop()
        self.display.stop()
        if os.environ.get("NORTWICK_KEEP_WINDOW_ROOT"):
            print(f"kept {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)


def _exe(pid):
    try:
        return os.path.realpath(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return None


def _kill(pid):
    if not pid_alive(pid):
        return
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass
