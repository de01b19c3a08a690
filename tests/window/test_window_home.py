"""Home in the real window, against the stand-in service, the fake core, the stand-in netsh and
the stand-in proxy store: connect, traffic, node switch, disconnect, the kill switch, a crashed
core, a killed client, the announcements and one real tunnel through Debian's v2ray."""

import json
import os
import shutil
import signal
import socket
import socketserver
import struct
import subprocess
import threading
import time
import unittest
import uuid

from webdriver import WebDriverError, wait_until
from window_fixture import STOP_TIMEOUT_S, RealWindow, free_port, free_ports, pid_alive
from test_window_sign_in import agree_to_terms, sign_in, wait_route
import x11

# The core's crash check runs with the heartbeat, once a minute.
HEARTBEAT_S = 60
V2RAY = shutil.which("v2ray")

# Sets the page's settings (merged into those kept) and reloads the page. The mark tells the
# document that took them from the one that loads with them: until the reload begins, the old
# one still answers "complete".
SET_SETTINGS = """
const kept = JSON.parse(localStorage.getItem('app_settings') || '{}');
localStorage.setItem('app_settings', JSON.stringify({...kept, ...arguments[0]}));
window.__settingsTaken = true;
location.reload();
return true;
"""


def reload_with_settings(session, settings, timeout_s=20):
    """Merges settings into the page's and waits for the document that loads with them."""
    session.execute(SET_SETTINGS, settings)

    def reloaded():
        try:
            return session.execute("return document.readyState === 'complete' && "
                                   "!window.__settingsTaken && !!document.getElementById('app')")
        except WebDriverError:
            return False  # between two documents
    wait_until(reloaded, timeout_s, "the page did not load again with the settings")


def invoke(session, command, args=None):
    return session.execute_async("""
        const done = arguments[arguments.length - 1];
        window.__NORTWICK_IPC__.invoke(arguments[0], arguments[1])
          .then(done, (e) => done({error: String(e)}));
    """, command, args or {})


def state_of(session, css):
    try:
        found = session.find_all(css)
        return found[0].attribute("data-state") if found else None
    except WebDriverError:
        return None


def wait_status(session, state, timeout_s=30):
    wait_until(lambda: state_of(session, '[data-test="connection-status"]') == state, timeout_s,
               lambda: f"Home did not show {state} (it shows "
                       f"{state_of(session, '[data-test=connection-status]')})")


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as source:
        return [part.decode() for part in source.read().split(b"\0") if part]


class Machine:
    """What the client leaves on the machine: the proxy store, the firewall, its processes."""

    def __init__(self, window):
        self.window = window
        self.host = os.path.join(window.machine.root, "host")
        self.bin = os.path.join(window.machine.root, "resource", "bin")

    def proxy(self):
        try:
            with open(os.path.join(self.host, "inet", "per-connection-proxy.json"),
                      encoding="utf-8") as store:
                return json.load(store)
        except FileNotFoundError:
            return None

    def proxy_on(self):
        options = self.proxy()
        return bool(options and options.get("flags", 0) & 2)

    def rules(self):
        try:
            with open(os.path.join(self.host, "firewall", "rules.json"), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return []

    def rule_names(self):
        return sorted(rule["name"] for rule in self.rules())

    def fail_firewall(self, kind, name):
        folder = os.path.join(self.host, "firewall", kind)
        os.makedirs(folder, exist_ok=True)
        open(os.path.join(folder, name), "w").close()

    def heal_firewall(self, kind, name):
        os.remove(os.path.join(self.host, "firewall", kind, name))

    def cores(self):
        """The running cores (not the short-lived api sub-commands)."""
        found = []
        for pid in self.window.machine.core_pids():
            try:
                if "-config" in cmdline(pid):
                    found.append(pid)
            except OSError:
                pass
        return found

    def guards(self):
        return self.window.machine.program_pids("tidemark-proxy-guard")

    def core_config(self):
        """The configuration the running core was started with."""
        pids = self.cores()
        if len(pids) != 1:
            raise AssertionError(f"{len(pids)} cores run")
        arguments = cmdline(pids[0])
        path = arguments[arguments.index("-config") + 1]
        with open(path, encoding="utf-8") as document:
            return json.load(document)

    def inbound_port(self, protocol):
        for inbound in self.core_config()["inbounds"]:
            if inbound.get("protocol") == protocol:
                return inbound["port"]
        raise AssertionError(f"the core has no {protocol} inbound")


class EchoServer(socketserver.ThreadingTCPServer):
    """A loopback peer that answers every byte it gets."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        class Echo(socketserver.BaseRequestHandler):
            def handle(self):
                self.request.settimeout(10)
                try:
                    while data := self.request.recv(65536):
                        self.request.sendall(data)
                except OSError:
                    pass
        super().__init__(("127.0.0.1", 0), Echo)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.shutdown()
        self.server_close()

    @property
    def port(self):
        return self.server_address[1]


def _read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise AssertionError("the proxy closed the connection")
        data += chunk
    return data


def socks_echo(proxy_port, target_port, payload):
    """Sends payload through a SOCKS5 proxy on loopback to the echo server; answers the echo."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=10) as sock:
        sock.sendall(b"\x05\x01\x00")
        if _read_exactly(sock, 2) != b"\x05\x00":
            raise AssertionError("the SOCKS inbound refused the greeting")
        sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") +
                     struct.pack(">H", target_port))
        reply = _read_exactly(sock, 10)
        if reply[1] != 0:
            raise AssertionError(f"the SOCKS inbound refused the connection: {reply[1]}")
        sock.sendall(payload)
        return _read_exactly(sock, len(payload))


def sign_in_to_home(window):
    session = window.start_client()
    agree_to_terms(session)
    sign_in(session)
    session.wait_for('[data-test="app-frame"]')
    wait_route(session, "/")
    session.wait_for('[data-test="home-page"]')
    # Home starts the core ahead of a connect: "proxyReady" once it runs.
    wait_status(session, "proxyReady")
    return session


def press_connect(session, timeout_s=30):
    """Clicks the connect button once it takes clicks: while Home starts the core on its own,
    the button is disabled and a click would be lost. A caller on a Home just opened waits for
    that start first ("proxyReady"): the button takes clicks until it begins."""
    button = session.wait_for('[data-test="connect-button"]')
    wait_until(button.is_enabled, timeout_s, "the connect button stayed disabled")
    button.click()


def connect(session):
    press_connect(session)
    wait_status(session, "connected", 45)


def disconnect(session):
    press_connect(session)
    wait_until(lambda: state_of(session, '[data-test="connection-status"]')
               in ("disconnected", "error", "proxyReady"), 30,
               lambda: "Home did not leave connected (it shows "
                       f"{state_of(session, '[data-test=connection-status]')})")


def follow_card_top(session):
    """Notes, at every state Home shows from now on, where the node card sits."""
    session.execute("""
        const status = document.querySelector('[data-test="connection-status"]');
        const card = () => document.querySelector('[data-test="current-node"]');
        window.__cardTops = [[status.dataset.state, card().getBoundingClientRect().top]];
        new MutationObserver(() => window.__cardTops.push(
            [status.dataset.state, card().getBoundingClientRect().top]))
            .observe(status, {attributes: true, attributeFilter: ['data-state']});
    """)


# What on the page asks the web view for a backdrop filter: the web view draws each one again at
# every frame of the window, the connected clock's frame too.
BACKDROP_FILTERED = """
return [...document.querySelectorAll('body *')]
    .filter((element) => {
      const style = getComputedStyle(element);
      return (style.backdropFilter || style.webkitBackdropFilter || 'none') !== 'none';
    })
    .map((element) => element.dataset.test || element.className);
"""


def heartbeats(window):
    return window.service.log("/client/heartbeat")


def open_node_sheet(session):
    session.find('[data-test="current-node"]').click()
    return session.wait_for('[data-test="node-sheet"]')


def traffic(session):
    return json.loads(invoke(session, "get_xray_stats"))


class ConnectJourneyTest(unittest.TestCase):
    def test_connect_carries_traffic_switches_node_and_disconnect_gives_the_proxy_back(self):
        with RealWindow("home") as window, EchoServer() as echo:
            machine = Machine(window)
            session = sign_in_to_home(window)
            connect(session)
            window.screenshot("connected")
            # The sidebar and Home's cards lie on the page's flat colour, where a blur shows
            # nothing and would cost the connected clock's every frame.
            self.assertEqual(session.execute(BACKDROP_FILTERED), [])

            # The system proxy points at the core's own inbound, and the guard watches it.
            config = machine.core_config()
            port = machine.proxy()["proxy_server"].rsplit(":", 1)[1]
            self.assertEqual(machine.proxy()["proxy_server"], f"127.0.0.1:{port}")
            self.assertEqual(int(port), machine.inbound_port("socks"))
            self.assertEqual(len(machine.guards()), 1, "the guard does not run")
            self.assertEqual(config["outbounds"][0]["settings"]["vnext"][0]["address"],
                             "127.0.0.11")

            beat = wait_until(lambda: heartbeats(window), 20,
                              "no heartbeat reached the service")[0]["body"]
            self.assertEqual(beat["connected_node_id"], 1)

            # Bytes through the core's SOCKS inbound move its numbers, and the next beat tells
            # the service of them.
            before = traffic(session)
            payload = os.urandom(200_000)
            self.assertEqual(socks_echo(machine.inbound_port("socks"), echo.port, payload),
                             payload)
            after = traffic(session)
            self.assertGreaterEqual(after["upload"] - before["upload"], len(payload))
            self.assertGreaterEqual(after["download"] - before["download"], len(payload))
            second = wait_until(lambda: heartbeats(window)[1:], HEARTBEAT_S + 20,
                                "no second heartbeat")[0]["body"]
            self.assertGreaterEqual(second["upload"], len(payload))
            self.assertGreaterEqual(second["download"], len(payload))

            # A node picked in the sheet takes over the connection.
            open_node_sheet(session)
            window.screenshot("node-sheet")
            session.find('[data-test="node-item"][data-node-id="2"]').click()
            wait_until(lambda: session.find('[data-test="current-node"]')
                       .attribute("data-node-id") == "2", 30, "the sheet's choice was not taken")
            session.wait_gone('[data-test="node-sheet"]')
            wait_status(session, "connected")
            self.assertEqual(socks_echo(machine.inbound_port("socks"), echo.port, b"after"),
                             b"after")
            self.assertEqual(
                machine.core_config()["outbounds"][0]["settings"]["vnext"][0]["address"],
                "127.0.0.12")
            window.screenshot("switched")

            # A disconnect gives the proxy back and keeps the core for the next connect.
            follow_card_top(session)
            disconnect(session)
            wait_status(session, "proxyReady")
            self.assertFalse(machine.proxy_on(), machine.proxy())
            self.assertEqual(machine.rules(), [])
            self.assertEqual(len(machine.cores()), 1)
            window.screenshot("disconnected")
            # Cards that moved with the state would be painted again, shadows and all, while
            # the disconnect waits for its answers.
            tops = session.execute("return window.__cardTops;")
            self.assertIn("disconnecting", [state for state, _ in tops], tops)
            self.assertEqual(len({top for _, top in tops}), 1, tops)

            # Quitting ends the core and the guard.
            window.stop_client()
            wait_until(lambda: not machine.cores() and not machine.guards(), STOP_TIMEOUT_S,
                       "a core or the guard outlived the client")
            self.assertFalse(machine.proxy_on(), machine.proxy())


def rule(machine, suffix):
    found = [r for r in machine.rules() if r["name"].endswith("-" + suffix)]
    return found[0] if found else None


def start_in(window, settings):
    """Starts a fresh profile with these settings and signs in to Home."""
    session = window.start_client()
    session.wait_for('[data-test="onboarding"]')
    reload_with_settings(session, settings)
    wait_until(lambda: session.execute("return document.documentElement.lang") == settings.get(
        "language", "en"), 20, "the settings were not taken")
    agree_to_terms(session)
    sign_in(session)
    session.wait_for('[data-test="home-page"]', timeout_s=20)
    wait_status(session, "proxyReady")
    return session


class KillSwitchTest(unittest.TestCase):
    def test_connect_blocks_all_but_the_node_and_a_failed_removal_is_shown(self):
        with RealWindow("home-ar") as window:
            machine = Machine(window)
            session = start_in(window, {"killSwitch": True, "language": "ar",
                                        "languageMode": "manual"})
            self.assertEqual(session.execute("return document.documentElement.dir"), "rtl")
            self.assertEqual(machine.rules(), [])
            connect(session)
            # The rules follow the proxy.
            wait_until(lambda: rule(machine, "Block-All"), 15, "no block rule came")
            window.screenshot("connected")

            self.assertEqual(rule(machine, "Allow-Node-0")["remoteip"], "127.0.0.11")
            self.assertEqual(rule(machine, "Allow-Node-0")["action"], "allow")
            block = rule(machine, "Block-All")
            self.assertEqual((block["action"], block["dir"], block["enable"]),
                             ("block", "out", True))
            self.assertNotIn("127.0.0.11", block["remoteip"].split(","))
            self.assertIsNotNone(rule(machine, "Allow-Localhost"))

            open_node_sheet(session)
            window.screenshot("node-sheet")
            session.find('[data-test="node-sheet-close"]').click()
            session.wait_gone('[data-test="node-sheet"]')

            disconnect(session)
            wait_status(session, "proxyReady")
            self.assertEqual(machine.rules(), [])
            self.assertEqual(session.find_all('[data-test="home-error"]'), [])

            # A block rule that cannot be removed leaves the machine cut off: Home says so.
            connect(session)
            block_name = wait_until(lambda: rule(machine, "Block-All"), 15,
                                    "no block rule came")["name"]
            machine.fail_firewall("fail-delete", block_name)
            disconnect(session)
            error = session.wait_for('[data-test="home-error"]')
            # What failed in the page's language, with the native side's reason as its detail.
            native = invoke(session, "disable_kill_switch")["error"]
            self.assertEqual(error.text, f"تعذّر إيقاف Kill Switch (\u2068{native}\u2069)")
            wait_status(session, "error")
            self.assertFalse(machine.proxy_on(), machine.proxy())
            self.assertIsNotNone(rule(machine, "Block-All"))
            window.screenshot("kill-switch-stuck")

            # Once the firewall answers again, a disconnect from the error lifts the block.
            machine.heal_firewall("fail-delete", block_name)
            press_connect(session)
            wait_until(lambda: rule(machine, "Block-All") is None, 30,
                       "the block rule stayed after the second disconnect")
            wait_until(lambda: not session.find_all('[data-test="home-error"]'), 15,
                       "the error stayed")


class CoreCrashTest(unittest.TestCase):
    def test_a_killed_core_is_restarted_by_the_heartbeat_and_carries_traffic_again(self):
        with RealWindow("home-crash") as window, EchoServer() as echo:
            machine = Machine(window)
            # Ports of its own: the restart binds the crashed core's ports again a minute later
            # (its socks port and the http one after it), and other clients on this machine take
            # the first free one from 10808 on.
            session = start_in(window, {"localPort": free_ports(4)})
            connect(session)
            wait_until(lambda: heartbeats(window), 20, "no heartbeat reached the service")
            (crashed,) = machine.cores()
            port = machine.inbound_port("socks")
            os.kill(crashed, signal.SIGKILL)
            wait_until(lambda: not pid_alive(crashed), 10, "the core outlived kill -9")

            # The client holds the core's process and tells the page at once that it ended; the
            # page starts it again on the same port, without waiting for the next beat.
            restarted = wait_until(lambda: machine.cores(), 10, "the core was not restarted")
            self.assertNotEqual(restarted, [crashed])
            wait_until(lambda: len(heartbeats(window)) >= 2, HEARTBEAT_S + 20,
                       "the beat did not go on")
            wait_status(session, "connected")
            self.assertTrue(machine.proxy_on(), machine.proxy())
            port = int(machine.proxy()["proxy_server"].rsplit(":", 1)[1])
            self.assertEqual(machine.inbound_port("socks"), port)
            self.assertEqual(socks_echo(port, echo.port, b"back again"), b"back again")
            self.assertEqual(len(machine.guards()), 1)


# Notes the page's native calls (the command and the page's time) and each change of the
# connected time's text, from now on.
RECORD_CALLS = """
const channel = window.webkit.messageHandlers.nortwick;
const post = channel.postMessage.bind(channel);
window.__calls = [];
channel.postMessage = (text) => {
  window.__calls.push([JSON.parse(text).cmd, performance.now()]);
  return post(text);
};
window.__ticks = 0;
new MutationObserver(() => { window.__ticks += 1; }).observe(
    document.querySelector('[data-test="connected-duration"]'),
    {characterData: true, childList: true, subtree: true});
return performance.now();
"""

# The machine watch's period (the Part's), and the fires after which the engine would align a
# hidden page's repeating timer.
WATCH_S = 15
ALIGNED_AFTER_FIRES = 5


class HiddenWindowTest(unittest.TestCase):
    def test_one_release_check_per_start_and_connect_and_a_hidden_window_keeps_its_periods(self):
        with RealWindow("home-hidden") as window, x11.Display(window.display.name) as display:
            session = sign_in_to_home(window)
            session.execute("localStorage.setItem('close-hint-shown', '1'); return true;")
            window.stop_client()
            checks = lambda: len(window.service.log("/client/app-release"))  # noqa: E731
            before = checks()
            announced = len(window.service.log("/client/announcements"))
            session = window.start_client()
            started = time.monotonic()
            session.wait_for('[data-test="home-page"]')
            wait_status(session, "proxyReady")
            # The start's checks are over once the boot has loaded the user's data.
            wait_until(lambda: len(window.service.log("/client/announcements")) > announced, 20,
                       "the boot did not load the announcements")
            self.assertEqual(checks() - before, 1, "release checks in one start")
            connect(session)
            self.assertEqual(checks() - before, 2, "release checks in one start and connect")

            main = wait_until(lambda: display.find("Tidemark"), 10, "no main window")
            display.press_close(main)
            wait_until(lambda: not display.is_shown(main), 10, "the close did not hide it")
            self.assertEqual(session.execute("return document.visibilityState"), "hidden")
            # The watch has fired often enough to be aligned, were it aligned.
            time.sleep(max(0, started + WATCH_S * (ALIGNED_AFTER_FIRES + 1) - time.monotonic()))
            recorded_at = session.execute(RECORD_CALLS)
            time.sleep(WATCH_S * 3 + 2)
            calls, ticks = session.execute("return [window.__calls, window.__ticks]")

            self.assertEqual(ticks, 0, "the connected time changed while hidden")
            watch = [at for cmd, at in calls if cmd == "get_machine_state"]
            self.assertGreaterEqual(len(watch), 3, calls)
            period_s = (watch[-1] - watch[0]) / (len(watch) - 1) / 1000
            # Aligned, each period would be a second longer.
            self.assertLess(abs(period_s - WATCH_S), 0.5, f"the watch ran every {period_s:.2f} s")
            self.assertLess((watch[0] - recorded_at) / 1000, WATCH_S + 1)
            wait_status(session, "connected")


class NativeFailureWordsTest(unittest.TestCase):
    # [language, the page's words for a proxy that could not be set]
    CASES = [("en", "Failed to set system proxy"), ("ar", "فشل تعيين وكيل النظام")]

    def test_a_refused_proxy_reads_as_what_failed_with_the_systems_text_as_detail(self):
        for language, words in self.CASES:
            with self.subTest(language=language), RealWindow(f"home-refused-{language}") as window:
                machine = Machine(window)
                session = start_in(window, {"language": language, "languageMode": "manual",
                                            "localPort": free_ports(4)})
                # The proxy store refuses every write as a read-only folder does.
                os.makedirs(os.path.join(machine.host, "inet"), exist_ok=True)
                with open(os.path.join(machine.host, "inet", "fail-set"), "w") as refusal:
                    refusal.write("30")
                press_connect(session)
                wait_status(session, "error")
                shown = wait_until(
                    lambda: session.find('[data-test="home-error"]').text.strip(), 20,
                    "Home showed no error line")
                window.screenshot(f"home-proxy-refused-{language}")
                # The native text is set apart, so that it keeps its own direction in the line.
                self.assertTrue(shown.startswith(f"{words} (\u2068"), shown)
                self.assertTrue(shown.endswith("(os error 30)\u2069)"), shown)
                self.assertFalse(machine.proxy_on(), machine.proxy())


class ClientKilledTest(unittest.TestCase):
    def test_the_guard_gives_the_proxy_back_and_the_next_start_cleans_up(self):
        with RealWindow("home-killed") as window:
            machine = Machine(window)
            session = sign_in_to_home(window)
            connect(session)
            self.assertTrue(machine.proxy_on())
            (core,) = machine.cores()
            (client,) = window.client_pids()
            os.kill(client, signal.SIGKILL)

            wait_until(lambda: not machine.proxy_on(), 20,
                       lambda: f"the guard left the proxy on: {machine.proxy()}")
            wait_until(lambda: not machine.guards(), 20, "the guard did not end")

            window._end_session()
            session = window.start_client()
            session.wait_for('[data-test="home-page"]', timeout_s=30)
            wait_until(lambda: not pid_alive(core), 20, "the left-over core still runs")
            wait_until(lambda: state_of(session, '[data-test="connection-status"]')
                       in ("disconnected", "proxyReady"), 30, "Home did not settle")
            time.sleep(2)
            self.assertIn(state_of(session, '[data-test="connection-status"]'),
                          ("disconnected", "proxyReady"))
            self.assertFalse(machine.proxy_on(), machine.proxy())
            self.assertEqual(session.find_all('[data-test="connected-duration"]'), [])
            window.screenshot("after-kill")


ANNOUNCEMENTS = [
    {"id": 41, "type": "info", "title": "Maintenance <b>tonight</b>",
     "content": "<img src=x onerror=\"window.__pwned=1\">Nodes restart at 02:00.",
     "link_url": None, "is_pinned": True, "priority": 1, "created_at": "2026-12-15T08:00:00Z"},
    {"id": 42, "type": "warning", "title": "New nodes", "content": "Two more in Tokyo.",
     "link_url": None, "is_pinned": False, "priority": 0, "created_at": "2026-12-14T08:00:00Z"},
]


class AnnouncementsTest(unittest.TestCase):
    def test_the_unread_mark_goes_once_the_page_is_opened_and_stays_gone_after_a_restart(self):
        with RealWindow("announcements") as window:
            window.service.control("/__stand-in/announcements", {"announcements": ANNOUNCEMENTS})
            session = sign_in_to_home(window)
            session.wait_for('[data-test="nav-announcements-unread"]', timeout_s=20)
            window.screenshot("unread")

            session.find('[data-test="nav-announcements"]').click()
            wait_route(session, "/announcements")
            items = session.wait_for('[data-test="announcement-list"]') and session.find_all(
                '[data-test="announcement-item"]')
            self.assertEqual(len(items), 2)
            titles = [item.text for item in session.find_all('[data-test="announcement-title"]')]
            self.assertEqual(titles, ["Maintenance <b>tonight</b>", "New nodes"])
            content = session.find_all('[data-test="announcement-content"]')[0].text
            self.assertIn('<img src=x onerror="window.__pwned=1">', content)
            self.assertEqual(session.execute(
                "return document.querySelectorAll('[data-test=announcements-page] img, "
                "[data-test=announcements-page] b').length"), 0)
            self.assertIsNone(session.execute("return window.__pwned ?? null"))
            session.wait_gone('[data-test="nav-announcements-unread"]')
            window.screenshot("page")

            window.stop_client()
            session = window.start_client()
            session.wait_for('[data-test="home-page"]', timeout_s=30)
            wait_until(lambda: len(window.service.log("/client/announcements")) >= 2, 20,
                       "the restarted client did not fetch the announcements")
            time.sleep(2)
            self.assertEqual(session.find_all('[data-test="nav-announcements-unread"]'), [])
            self.assertEqual(sorted(json.loads(session.execute(
                "return localStorage.getItem('read_announcements')"))), [41, 42])

            # A new one marks the sidebar again.
            window.service.control("/__stand-in/announcements", {"announcements": ANNOUNCEMENTS + [
                {"id": 43, "type": "info", "title": "Third", "content": "x", "link_url": None,
                 "is_pinned": False, "priority": 0, "created_at": "2026-12-16T08:00:00Z"}]})
            window.stop_client()
            session = window.start_client()
            session.wait_for('[data-test="nav-announcements-unread"]', timeout_s=30)


# The real tunnel: Debian's v2ray as the client's core and as the node, both on loopback.
#
# What the client's document holds that Debian's v2ray 4.34 cannot take as it is:
# - "geoip:private", "geoip:cn", "geosite:cn" and "geosite:category-ads-all" need geoip.dat and
#   geosite.dat beside the program, which Debian's package does not ship: the project's small
#   ones (tools/fake_core/geodata.py) are there.
# - the sniffing's "routeOnly" and "domainsExcluded" and the balancer's "strategy" are newer
#   than 4.34, which ignores them; the fake core's tests cover what they mean.
# - the core's "api statsquery" sub-command is not in 4.34 (its stats tool is a separate
#   program), so the traffic numbers stay at zero here; the fake core covers them above.
# Every loopback address is private, so a target given as an address would leave the client's
# core "direct": the fetch names its target by a host name that only the node resolves.

TUNNEL_HOST = "tunnel-target.test"


def tunnel_template():
    return {
        "log": {"loglevel": "info"},
        "inbounds": [
            {"tag": "socks", "port": 10808, "protocol": "socks",
             "settings": {"auth": "noauth", "udp": True},
             "sniffing": {"enabled": True, "destOverride": ["http", "tls"]}},
            {"tag": "http", "port": 10809, "protocol": "http", "settings": {}},
        ],
        "outbounds": [
            {"tag": "sample", "protocol": "vless",
             "settings": {"vnext": [{"address": "sample.invalid", "port": 443, "users": [
                 {"id": "sample-id", "email": "sample@invalid", "encryption": "none"}]}]},
             "streamSettings": {"network": "tcp", "security": "none"}},
            {"tag": "direct", "protocol": "freedom"},
            {"tag": "block", "protocol": "blackhole"},
        ],
        "routing": {
            "domainStrategy": "AsIs",
            "balancers": [{"tag": "proxy-balancer", "selector": ["proxy-"]}],
            "rules": [
                {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
                {"type": "field", "network": "tcp,udp", "balancerTag": "proxy-balancer"},
            ],
        },
    }


class WebPage(socketserver.ThreadingTCPServer):
    """A loopback web server that answers one text and notes every request."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, text):
        import http.server
        seen = self.seen = []

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append(self.headers.get("Host"))
                body = text.encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass
        super().__init__(("127.0.0.1", 0), Page)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


def http_get_through_socks(proxy_port, host, port, path="/"):
    """An HTTP/1.0 GET of host:port through a SOCKS5 proxy that resolves the name itself."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=15) as sock:
        sock.sendall(b"\x05\x01\x00")
        if _read_exactly(sock, 2) != b"\x05\x00":
            raise AssertionError("the SOCKS inbound refused the greeting")
        name = host.encode()
        sock.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", port))
        reply = _read_exactly(sock, 10)
        if reply[1] != 0:
            raise AssertionError(f"the SOCKS inbound refused the connection: {reply[1]}")
        sock.sendall(f"GET {path} HTTP/1.0\r\nHost: {host}:{port}\r\n\r\n".encode())
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
        return answer.decode("utf-8", "replace")


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def read_text(path, tail=4000):
    try:
        with open(path, encoding="utf-8", errors="replace") as source:
            return source.read()[-tail:]
    except OSError as error:
        return f"({error})"


def tunnel_diagnosis(window, node, work, page):
    """What a fetch that did not come through leaves to read: the node's state and logs, what
    the page saw, and the end of the client's log."""
    client_log = os.path.join(window.machine.root, "data", "com.tidemark.desktop", "logs",
                              "nortwick.log")
    return "\n".join([
        f"node exit status: {node.poll()}, page requests: {page.seen}",
        "node errors: " + read_text(os.path.join(work, "node.err")),
        "node access log: " + read_text(os.path.join(work, "access.log")),
        "node log: " + read_text(os.path.join(work, "node.log")),
        "client log: " + read_text(client_log),
        "driver log (client and core output): " + read_text(os.path.join(window.root,
                                                                         "webdriver.log")),
    ])


@unittest.skipIf(V2RAY is None, "v2ray is not installed (scripts/install-deps)")
class RealTunnelTest(unittest.TestCase):
    def test_a_fetch_through_the_system_proxy_crosses_a_vless_tunnel_to_the_node(self):
        node_uuid = str(uuid.uuid4())
        node_port = free_port()
        token = f"through the tunnel {uuid.uuid4()}"
        page = WebPage(token)
        self.addCleanup(page.close)
        with RealWindow("home-tunnel") as window:
            machine = Machine(window)
            work = os.path.join(window.root, "node")
            os.makedirs(work)
            access_log = os.path.join(work, "access.log")
            node_config = os.path.join(work, "node.json")
            with open(node_config, "w", encoding="utf-8") as out:
                json.dump({
                    "log": {"loglevel": "info", "access": access_log,
                            "error": os.path.join(work, "node.log")},
                    "dns": {"hosts": {TUNNEL_HOST: "127.0.0.1"}, "servers": ["localhost"]},
                    "inbounds": [{"listen": "127.0.0.1", "port": node_port, "protocol": "vless",
                                  "settings": {"clients": [{"id": node_uuid}],
                                               "decryption": "none"},
                                  "streamSettings": {"network": "tcp", "security": "none"}}],
                    "outbounds": [{"protocol": "freedom",
                                   "settings": {"domainStrategy": "UseIP"}}],
                }, out)
            with open(os.path.join(work, "node.err"), "wb") as errors:
                node = subprocess.Popen([V2RAY, "-config", node_config],
                                        stdout=subprocess.DEVNULL, stderr=errors)
            self.addCleanup(lambda: (node.kill(), node.wait(STOP_TIMEOUT_S)))
            wait_until(lambda: node.poll() is not None or listening(node_port), 15,
                       "the node did not listen")
            self.assertIsNone(node.poll(), read_text(os.path.join(work, "node.err")))

            # The resource folder's core becomes v2ray, beside the routing data files that the
            # machine's bin/ holds for the fake core (the same format).
            core = os.path.join(machine.bin, "xray")
            os.remove(core)
            shutil.copy2(V2RAY, core)

            nodes = [{
                "id": 1, "node_code": "DE-FRA", "node_name": "Loopback 01",
                "country_name": "Germany", "country_code": "DE", "region": "",
                "city": "Frankfurt", "tags": "stand-in", "status": "active",
                "health_status": "healthy", "server_ip": "127.0.0.1", "server_port": node_port,
                "sort_order": 1, "youtube_adfree": False, "xray_config": {"protocol": "vless"},
            }]
            window.service.control("/__stand-in/client-config", {
                "template": tunnel_template(), "nodes": nodes,
                "user": {"uuid": node_uuid, "email": "demo@example.com"}})

            session = sign_in_to_home(window)
            connect(session)
            config = machine.core_config()
            self.assertEqual(config["outbounds"][0]["settings"]["vnext"][0]["users"][0]["id"],
                             node_uuid)
            host, port = machine.proxy()["proxy_server"].rsplit(":", 1)
            self.assertEqual(host, "127.0.0.1")
            window.screenshot("connected")

            answer = http_get_through_socks(int(port), TUNNEL_HOST, page.server_address[1])
            self.assertIn("200", answer.split("\r\n", 1)[0],
                          tunnel_diagnosis(window, node, work, page))
            self.assertIn(token, answer)
            self.assertEqual(page.seen, [f"{TUNNEL_HOST}:{page.server_address[1]}"])
            # The node opened the connection: the request crossed the tunnel.
            with open(access_log, encoding="utf-8") as log:
                self.assertIn(f"{TUNNEL_HOST}:{page.server_address[1]}", log.read())

            disconnect(session)
            wait_status(session, "proxyReady")
            self.assertFalse(machine.proxy_on(), machine.proxy())
            window.stop_client()


if __name__ == "__main__":
    unittest.main()
