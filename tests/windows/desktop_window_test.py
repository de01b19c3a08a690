"""nortwick-desktop.exe under wine, its window hosting the stand-in WebView2 runtime
(tools/webview2_stand_in): a script given to the runtime plays the page and the user, and the
runtime's record says what the client answered.

All tests share one virtual display and one wine prefix of their own (the notification area
lives in the prefix's desktop process, which must see the display). The build's files come from
the variables that ctest sets: NORTWICK_DESKTOP_EXE, NORTWICK_STAND_IN_RUNTIME (the runtime's
version folder), NORTWICK_WEB_DIST (the embedded web interface), NORTWICK_VERSION and
NORTWICK_WINDOW_WINEPREFIX.
"""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "window"))
from window_fixture import VirtualDisplay, _stop_process  # noqa: E402

DESKTOP = os.environ["NORTWICK_DESKTOP_EXE"]
RUNTIME = os.environ["NORTWICK_STAND_IN_RUNTIME"]
WEB_DIST = os.environ["NORTWICK_WEB_DIST"]
VERSION = os.environ["NORTWICK_VERSION"]
GUARD = os.environ["NORTWICK_GUARD_EXE"]
PREFIX = os.environ["NORTWICK_WINDOW_WINEPREFIX"]

# The application's own origin as WebView2 serves it: the shell's local host over plain http.
APP = "http://nortwick.localhost"
FOREIGN = "https://elsewhere.example"
CLIENT_STATE_KEY = (r"Software\Microsoft\EdgeUpdate\ClientState"
                    r"\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}")
START_TIMEOUT_S = 60
PROXY_TYPE_PROXY = 2
ANSWER = re.compile(r"^window\.__NORTWICK_IPC_ANSWER__\((\d+), (true|false), (.*)\);$", re.S)

_display = None


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_environment():
    environment = dict(os.environ)
    environment.update({
        "WINEPREFIX": PREFIX,
        "WINEDEBUG": "-all",
        "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
        "DISPLAY": _display.name,
    })
    for name in ("NORTWICK_STAND_IN_SCRIPT", "NORTWICK_STAND_IN_RECORD",
                 "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"):
        environment.pop(name, None)
    return environment


def wine(*args, timeout_s=120):
    return subprocess.run(["wine", *args], env=wine_environment(), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=timeout_s, check=False)


def setUpModule():
    global _display
    # A screen with room for the window at 150 %, as a laptop's that is set to that scale.
    _display = VirtualDisplay(size="2560x1600").start()
    shutil.rmtree(PREFIX, ignore_errors=True)
    subprocess.run(["wineboot", "-i"], env=wine_environment(), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=180, check=False)
    if not os.path.isdir(os.path.join(PREFIX, "drive_c")):
        raise RuntimeError("the wine prefix could not be made")


def tearDownModule():
    subprocess.run(["wineserver", "-k"], env=wine_environment(), timeout=60, check=False)
    if _display:
        _display.stop()


def answer_of(records, call_id):
    """(ok, value) of the answer to call `call_id` that the client ran in the page, or None."""
    for entry in records:
        if entry["event"] != "script":
            continue
        match = ANSWER.match(entry["text"])
        if match and int(match.group(1)) == call_id:
            return match.group(2) == "true", json.loads(match.group(3))
    return None


def call(call_id, command, args=None, source=None):
    step = {"post": {"id": call_id, "cmd": command, "args": args or {}}}
    if source:
        step["source"] = source
    return [step, {"wait": "script", "contains": f"__NORTWICK_IPC_ANSWER__({call_id},"}]


# The page listens for the close button, as the web interface does.
LISTEN_CLOSE = call(90, "plugin:event|listen",
                    {"event": "window://close-requested",
                     "target": {"kind": "WebviewWindow", "label": "main"}, "handler": 7})


class Desktop:
    """One start of the client with its own data folder, the runtime's script and record."""

    def __init__(self, root, script, args=(), runtime="environment", data_root=None,
                 resources=None):
        self.resources = resources
        self.root = root
        self.args = list(args)
        # False: the profile's own folders, as a user's program has them.
        self.data_root = os.path.join(root, "data") if data_root is None else data_root
        self.record_path = os.path.join(root, "record.jsonl")
        self.script_path = os.path.join(root, "script.json")
        self.runtime = runtime
        if self.data_root:
            os.makedirs(self.data_root, exist_ok=True)
        os.makedirs(os.path.join(root, "host"), exist_ok=True)
        with open(self.script_path, "w", encoding="utf-8") as f:
            json.dump(script, f)
        self.process = None

    def environment(self, record=None):
        environment = wine_environment()
        environment.update({
            "NORTWICK_HOST_ROOT": windows_path(os.path.join(self.root, "host")),
            "NORTWICK_STAND_IN_SCRIPT": windows_path(self.script_path),
            "NORTWICK_STAND_IN_RECORD": windows_path(record or self.record_path),
        })
        if self.data_root:
            environment["NORTWICK_TEST_APP_DATA_ROOT"] = windows_path(self.data_root)
        if self.resources:
            environment["NORTWICK_RESOURCE_DIR"] = windows_path(self.resources)
        if self.runtime == "environment":
            environment["WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"] = windows_path(RUNTIME)
        return environment

    def start(self):
        self.out = open(os.path.join(self.root, "out.txt"), "wb")
        self.process = subprocess.Popen(["wine", DESKTOP, *self.args], env=self.environment(),
                                        stdout=self.out, stderr=subprocess.STDOUT)
        return self

    def second_start(self, *args):
        """Another start with the same data folder; answers its exit status."""
        other = os.path.join(self.root, "second-record.jsonl")
        result = subprocess.run(["wine", DESKTOP, *args], env=self.environment(record=other),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=START_TIMEOUT_S, check=False)
        assert not os.path.exists(other), "the second start opened a window of its own"
        return result.returncode

    def records(self):
        if not os.path.exists(self.record_path):
            return []
        with open(self.record_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def wait_for(self, predicate, what, timeout_s=START_TIMEOUT_S):
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            records = self.records()
            for entry in records:
                if entry["event"] == "step-timeout":
                    raise AssertionError(f"script step {entry['index']} timed out: {entry['step']}"
                                         f"\n{self.output()}")
            if predicate(records):
                return records
            if self.process and self.process.poll() is not None and not predicate(self.records()):
                raise AssertionError(f"the client ended ({self.process.returncode}) before {what}"
                                     f"\n{self.output()}")
            time.sleep(0.1)
        raise AssertionError(f"no {what} within {timeout_s} s\n{self.output()}")

    def wait_script(self, count):
        """Waits until the script's first `count` steps are done."""
        return self.wait_for(
            lambda records: any(e["event"] == "step-done" and e["index"] == count - 1
                                for e in records),
            f"end of step {count - 1}")

    def wait_exit(self, timeout_s=START_TIMEOUT_S):
        try:
            return self.process.wait(timeout_s)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the client did not end within {timeout_s} s\n{self.output()}")

    def output(self):
        self.out.flush()
        with open(os.path.join(self.root, "out.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")[-4000:]

    def log(self):
        path = os.path.join(self.data_root, "com.tidemark.desktop", "logs", "nortwick.log")
        with open(path, encoding="utf-8") as f:
            return f.read()

    def stop(self):
        _stop_process(self.process)
        if self.process:
            self.out.close()


class DesktopWindowTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="nortwick-window-wine.")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.desktops = []
        self.addCleanup(lambda: [desktop.stop() for desktop in self.desktops])

    def desktop(self, script, **options):
        desktop = Desktop(self.root, script, **options)
        self.desktops.append(desktop)
        return desktop.start()

    def assert_handlers_let_go(self, records):
        released = [e for e in records if e["event"] == "released"]
        self.assertTrue(released)
        kept = [e for e in released if e["left"] != 0]
        self.assertEqual([], kept, "handlers that the client still holds once the runtime let go")
        for kind in ("controller", "webview"):
            self.assertIn({"event": "destroyed", "object": kind}, records)

    def test_page_assets_bridge_and_navigation(self):
        script = [
            {"wait": "loads", "count": 1},
            {"fetch_assets": True},
            {"fetch": "/no/such/file.js"},
            *call(1, "get_version"),
            *call(2, "plugin:app|version"),
            *call(3, "get_version", source=FOREIGN + "/"),
            *call(4, "plugin:app|version", source=FOREIGN + "/"),
            # The secure form of the shell's host is another origin.
            *call(6, "get_version", source="https://nortwick.localhost/"),
            # Calls the bridge cannot take: an id that is no number, a command that is no text.
            {"post": {"id": "x", "cmd": "get_version"}},
            *call(5, 42),
            {"navigate": FOREIGN + "/away", "user": True},
            {"navigate": FOREIGN + "/script"},
            {"navigate": "about:blank"},
            {"new_window": FOREIGN + "/popup", "user": True},
            {"new_window": APP + "/index.html"},
            {"navigate": APP + "/index.html"},
            {"wait": "loads", "count": 2},
            {"close": True},
        ]
        desktop = self.desktop(script)
        self.assertEqual(0, desktop.wait_exit(), desktop.output())
        records = desktop.records()

        responses = {e["uri"]: e for e in records if e["event"] == "response"}
        document = responses[APP + "/index.html"]
        self.assertEqual(200, document["status"])
        self.assertEqual("text/html", document["headers"]["Content-Type"])
        policy = document["headers"]["Content-Security-Policy"]
        self.assertTrue(policy.startswith("default-src 'self'; script-src 'self'"), policy)
        with open(os.path.join(WEB_DIST, "index.html"), "rb") as f:
            self.assertEqual(f.read(), base64.b64decode(document["body"]))
        types = {".js": "text/javascript", ".css": "text/css", ".png": "image/png",
                 ".woff2": "font/woff2"}
        assets = [uri for uri in responses if uri.startswith(APP + "/") and "/no/such/" not in uri
                  and not uri.endswith("/index.html")]
        self.assertTrue(any(uri.endswith(".js") for uri in assets), assets)
        self.assertTrue(any(uri.endswith(".css") for uri in assets), assets)
        for uri in assets:
            entry = responses[uri]
            self.assertEqual(200, entry["status"], uri)
            self.assertEqual(types[os.path.splitext(uri)[1]], entry["headers"]["Content-Type"], uri)
            with open(os.path.join(WEB_DIST, uri[len(APP) + 1:]), "rb") as f:
                self.assertEqual(f.read(), base64.b64decode(entry["body"]), uri)
        # An unknown path is the page's own route: the page comes back.
        self.assertEqual(document["body"], responses[APP + "/no/such/file.js"]["body"])

        self.assertEqual((True, VERSION), answer_of(records, 1))
        self.assertEqual((True, VERSION), answer_of(records, 2))
        # The page is served from plain http, and only that origin is the application's own.
        first_navigation = next(e for e in records if e["event"] == "navigate")
        self.assertEqual(APP + "/index.html", first_navigation["uri"])
        self.assertTrue(APP.startswith("http://"))
        for foreign in (3, 4, 6):
            ok, text = answer_of(records, foreign)
            self.assertFalse(ok)
            self.assertTrue("refused" in text or "not allowed" in text, text)
        ok, text = answer_of(records, 5)
        self.assertFalse(ok)
        self.assertIn("cmd", text)
        self.assertIn("a page call that cannot be answered", desktop.log())

        navigations = {e["uri"]: e for e in records if e["event"] == "navigation"}
        for uri in (FOREIGN + "/away", FOREIGN + "/script", "about:blank"):
            self.assertTrue(navigations[uri]["cancelled"], uri)
        self.assertFalse(navigations[APP + "/index.html"]["cancelled"])
        windows = [e for e in records if e["event"] == "new-window"]
        self.assertEqual(2, len(windows))
        for entry in windows:
            self.assertTrue(entry["handled"], entry)
            self.assertFalse(entry["opened"], entry)

        settings = {e["name"]: e["value"] for e in records if e["event"] == "setting"}
        for name in ("AreDevToolsEnabled", "AreDefaultContextMenusEnabled",
                     "AreBrowserAcceleratorKeysEnabled", "IsZoomControlEnabled"):
            self.assertIs(False, settings.get(name), name)
        environment = next(e for e in records if e["event"] == "environment")
        self.assertEqual(windows_path(os.path.join(self.root, "data", "com.tidemark.desktop",
                                                   "webview")), environment["user_data_folder"])
        manifest = environment["manifest"]
        for part in ('level="asInvoker"', "PerMonitorV2", "true/pm",
                     'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"',
                     "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                     '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">'
                     'true</longPathAware>'):
            self.assertIn(part, manifest)
        self.assertIn("common-controls_6595b64144ccf1df_6.0", environment["common_controls"])
        self.assert_handlers_let_go(records)

    def test_close_button_tray_second_start_and_quit(self):
        script = [
            {"wait": "loads", "count": 1},
            {"move": True},
            {"activate": True},
            *LISTEN_CLOSE,
            {"close": True},
            {"wait": "script", "contains": "__NORTWICK_IPC_EVENT__(7,"},
            {"wait": "ms", "ms": 300},
            {"window_state": True},
            # The page hides the window to the tray.
            *call(1, "plugin:window|hide"),
            {"wait": "hidden"},
            {"tray_state": True},
            # The notification area starts again, empty.
            {"remove_tray": True},
            {"wait": "tray", "present": False},
            {"taskbar_created": True},
            {"wait": "tray", "present": True},
            {"note": "hidden, waiting for the second start"},
            {"wait": "visible", "timeout_ms": 60000},
            {"window_state": True},
            {"wait": "forever"},
        ]
        desktop = self.desktop(script)
        desktop.wait_for(lambda r: {"event": "note", "text": "hidden, waiting for the second start"} in r,
                         "the hidden window with its tray icon")
        records = desktop.records()
        states = [e for e in records if e["event"] == "window"]
        self.assertTrue(states[0]["exists"] and states[0]["visible"], states[0])
        self.assertIn({"event": "tray", "present": True}, records)

        self.assertEqual(0, desktop.second_start())
        records = desktop.wait_for(lambda r: len([e for e in r if e["event"] == "window"]) == 2,
                                   "the window after the second start")
        shown = [e for e in records if e["event"] == "window"][1]
        self.assertTrue(shown["visible"] and not shown["iconic"] and shown["foreground"], shown)

        # What the window goes through reaches the view: its moves, its focus, hiding and showing.
        calls = [(e["call"], e.get("value")) for e in records if e["event"] == "controller"]
        self.assertIn(("NotifyParentWindowPositionChanged", None), calls)
        self.assertIn(("MoveFocus", 0), calls)
        visibility = [value for call_name, value in calls if call_name == "put_IsVisible"]
        self.assertEqual([True, False, True], [v for i, v in enumerate(visibility)
                                               if i == 0 or visibility[i - 1] != v], visibility)

        self.assertEqual(0, desktop.second_start("--quit"))
        self.assertEqual(0, desktop.wait_exit())
        self.assert_handlers_let_go(desktop.records())

    def test_window_size_in_dips_follows_the_dpi(self):
        """The window and its minimum are 900 x 700 and 800 x 600 DIPs at the monitor's DPI, and
        a change of DPI lays the window out in the rectangle the system suggests."""
        tiny = {"resize": [200, 150]}
        script = [
            {"wait": "loads", "count": 1},
            {"window_state": True},
            tiny,
            {"window_state": True},
            {"dpi_changed": 192},
            {"window_state": True},
            tiny,
            {"window_state": True},
            {"close": True},
        ]
        states = {}
        for dpi in (96, 144):
            self.set_log_pixels(dpi)
            root = os.path.join(self.root, str(dpi))
            os.makedirs(root)
            desktop = Desktop(root, script)
            self.desktops.append(desktop)
            desktop.start()
            self.assertEqual(0, desktop.wait_exit(), desktop.output())
            records = desktop.records()
            windows = [e for e in records if e["event"] == "window"]
            self.assertEqual(4, len(windows), records)
            states[dpi] = windows
            changed = next(e for e in records if e["event"] == "dpi-changed")
            self.assertEqual(changed["suggested"], changed["bounds"], "the suggested rectangle")

        def size(rect):
            return rect[2] - rect[0], rect[3] - rect[1]

        at_96, at_144 = states[96], states[144]
        self.assertEqual((900, 700), size(at_96[0]["client"]))
        self.assertEqual((800, 600), size(at_96[1]["client"]))
        self.assertEqual(144, at_144[0]["dpi"])
        for index, what in ((0, "the window"), (1, "its minimum")):
            for axis in (0, 1):
                self.assertGreaterEqual(size(at_144[index]["bounds"])[axis],
                                        1.45 * size(at_96[index]["bounds"])[axis], what)
        # Centred on the screen (across; down, the work area leaves out a taskbar, if any).
        left, top, right, bottom = at_144[0]["bounds"]
        self.assertLessEqual(abs((left + right) - 2560), 2)
        self.assertTrue(0 <= top and bottom <= 1600, at_144[0])
        # At 192 dpi the minimum is twice the one at 96. (Wine keeps drawing the frame at the
        # display's DPI after a WM_DPICHANGED of the test's own, so the client area comes out a
        # frame's growth larger than on Windows.)
        client = size(at_96[3]["client"])
        self.assertTrue(1600 <= client[0] <= 1600 + 40 and 1200 <= client[1] <= 1200 + 40, client)

    def set_log_pixels(self, dpi):
        """The display's scale for the programs that start from now on (100 % is 96)."""
        for key in (r"HKCU\Control Panel\Desktop",
                    r"HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts"):
            self.assertEqual(0, wine("reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD",
                                     "/d", str(dpi), "/f").returncode)
        if dpi != 96:
            self.addCleanup(self.set_log_pixels, 96)

    def test_close_without_listener_quits(self):
        desktop = self.desktop([{"wait": "loads", "count": 1}, {"close": True}])
        self.assertEqual(0, desktop.wait_exit())
        scripts = [e["text"] for e in desktop.records() if e["event"] == "script"]
        self.assertFalse([s for s in scripts if "__NORTWICK_IPC_EVENT__" in s], scripts)

    def test_quit_with_no_instance_running_ends_at_once(self):
        desktop = Desktop(self.root, [{"wait": "forever"}])

        def timed(*args):
            started = time.monotonic()
            result = subprocess.run(["wine", *args], env=desktop.environment(),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    timeout=START_TIMEOUT_S, check=False)
            return result, time.monotonic() - started

        # Wine's own start and end of a program, which the machine's load stretches.
        _, wine_itself = timed("cmd", "/c", "exit")
        result, elapsed = timed(DESKTOP, "--quit")
        self.assertEqual(0, result.returncode, result.stdout)
        # No web view was made (the runtime records its environment first), and nothing set up.
        self.assertFalse(os.path.exists(desktop.record_path))
        self.assertFalse(os.path.exists(os.path.join(desktop.data_root, "com.tidemark.desktop",
                                                     "logs", "nortwick.log")))
        self.assertLess(elapsed - wine_itself, 5, f"{elapsed:.1f} s, wine itself {wine_itself:.1f} s")

    def test_failed_processes(self):
        script = [
            {"wait": "loads", "count": 1},
            {"fail": 1},  # the render process
            {"wait": "loads", "count": 2},
            {"fail": 0},  # the browser process: a new view on a new environment
            {"wait": "loads", "count": 1},
            *LISTEN_CLOSE,
            {"close": True},
            {"wait": "script", "contains": "__NORTWICK_IPC_EVENT__(7,"},
            # The page's process fails while it listens: the button still closes the window.
            {"fail": 1},
            {"close": True},
            {"wait": "forever"},
        ]
        desktop = self.desktop(script)
        self.assertEqual(0, desktop.wait_exit())
        records = desktop.records()
        self.assertTrue([e for e in records if e["event"] == "reload"])
        self.assertEqual(2, len([e for e in records if e["event"] == "environment"]))
        self.assertEqual(2, len([e for e in records if e["event"] == "controller-created"]))
        self.assert_handlers_let_go(records)

    def test_end_of_session_runs_the_exit_clean_up(self):
        resources = os.path.join(self.root, "resources")
        os.makedirs(os.path.join(resources, "bin"))
        shutil.copy(GUARD, os.path.join(resources, "bin"))
        script = [
            {"wait": "loads", "count": 1},
            *LISTEN_CLOSE,
            *call(1, "set_proxy", {"host": "127.0.0.1", "port": 10808}),
            {"proxy_state": True},
            {"end_session": True},
        ]
        desktop = self.desktop(script, resources=resources)
        desktop.wait_exit()
        records = desktop.records()
        # Wine refuses the notification that follows the change of the options (which Windows
        # takes), so the call answers an error; the options themselves are set.
        self.assertIsNotNone(answer_of(records, 1))
        proxy = next(e for e in records if e["event"] == "proxy")
        self.assertTrue(proxy["flags"] & PROXY_TYPE_PROXY, proxy)
        self.assertEqual(1, next(e for e in records if e["event"] == "query-end-session")["answer"])
        # The proxy was released while the session-end message was being answered.
        ended = next(e for e in records if e["event"] == "end-session")
        self.assertFalse(ended["proxy_flags"] & PROXY_TYPE_PROXY, ended)

    def test_runtime_found_in_the_registry_past_a_stale_entry(self):
        stale = windows_path(os.path.join(self.root, "removed-runtime"))
        for view in ("/reg:32", "/reg:64"):
            self.assertEqual(0, wine("reg", "add", "HKLM\\" + CLIENT_STATE_KEY, "/v", "EBWebView",
                                     "/d", stale, "/f", view).returncode)
        self.assertEqual(0, wine("reg", "add", "HKCU\\" + CLIENT_STATE_KEY, "/v", "EBWebView",
                                 "/d", windows_path(RUNTIME), "/f", "/reg:32").returncode)
        self.addCleanup(lambda: [wine("reg", "delete", root + "\\" + CLIENT_STATE_KEY, "/f", view)
                                 for root in ("HKLM", "HKCU") for view in ("/reg:32", "/reg:64")])
        desktop = self.desktop([{"wait": "loads", "count": 1}, {"close": True}], runtime="registry")
        self.assertEqual(0, desktop.wait_exit())
        environment = next(e for e in desktop.records() if e["event"] == "environment")
        self.assertEqual(0, environment["runtime_type"])

    def test_web_view_data_in_the_local_folder(self):
        desktop = self.desktop([{"wait": "loads", "count": 1}, {"close": True}], data_root=False)
        self.assertEqual(0, desktop.wait_exit())
        environment = next(e for e in desktop.records() if e["event"] == "environment")
        self.assertRegex(environment["user_data_folder"],
                         r"(?i)^C:\\users\\[^\\]+\\AppData\\Local\\com\.tidemark\.desktop\\webview$")

    def test_data_folder_with_a_non_ascii_name(self):
        data_root = os.path.join(self.root, "Users", "测试", "AppData")
        script = [
            {"wait": "loads", "count": 1},
            *call(1, "get_version"),
            {"note": "answered"},
            {"wait": "visible", "timeout_ms": 60000},
            {"wait": "forever"},
        ]
        desktop = self.desktop(script, data_root=data_root, args=["--minimized"])
        records = desktop.wait_for(lambda r: {"event": "note", "text": "answered"} in r,
                                   "the answer")
        self.assertEqual((True, VERSION), answer_of(records, 1))
        self.assertEqual(0, desktop.second_start())
        desktop.wait_for(lambda r: any(e["event"] == "step-done" and e["index"] == 4 for e in r),
                         "the window shown by the second start")
        self.assertEqual(0, desktop.second_start("--quit"))
        self.assertEqual(0, desktop.wait_exit())
        self.assertIn("com.tidemark.desktop", os.listdir(data_root))
        self.assertTrue(desktop.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
