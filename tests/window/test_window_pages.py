"""The Traffic, Devices, Rewards and Settings pages in the real window, against the stand-in
service: what they draw in a left-to-right, a right-to-left and a Chinese page; the settings
that act on the running core, the proxy and the firewall; the avatar upload; the device list;
the chart under the page's security policy; and a banned account's forced sign-out."""

import json
import os
import socket
import struct
import tempfile
import unittest
import zlib

import x11
from test_window_sign_in import agree_to_terms, route, sign_in, wait_route
from test_window_home import press_connect
from test_window_smoke import page_language
from webdriver import WebDriverError, wait_until
from window_fixture import START_TIMEOUT_S, RealWindow, free_ports

PAGES = ("traffic", "devices", "rewards", "settings")

# Page titles as the catalogues have them: en, zh-CN.
TITLES = {
    "en": {"traffic": "Traffic", "devices": "Device Management",
           "rewards": "Rewards & redemption", "settings": "Settings"},
    "zh-CN": {"traffic": "流量", "devices": "设备管理", "rewards": "奖励与兑换",
              "settings": "设置"},
}
CURRENT_DEVICE = {"en": "This device", "zh-CN": "本机"}
PORT_OCCUPIED = "Port {port} is occupied by another program. Please try a different port."

# Merges settings into "app_settings" and starts the page again with them.
MERGE_SETTINGS = """
const saved = JSON.parse(localStorage.getItem('app_settings') || '{}');
localStorage.setItem('app_settings', JSON.stringify(Object.assign(saved, arguments[0])));
location.reload();
return true;
"""

# Notes every policy violation of the document from now on, across the page's own navigations
# (the router's history changes keep the document).
WATCH_POLICY = """
window.__policyViolations = [];
document.addEventListener('securitypolicyviolation', (event) => {
  window.__policyViolations.push({directive: event.violatedDirective, blocked: event.blockedURI,
                                  sample: event.sample});
});
return true;
"""


def host_file(window, *path):
    """The JSON value of a file under the client's host root; None while it is missing or
    half written."""
    try:
        with open(os.path.join(window.machine.root, "host", *path), encoding="utf-8") as store:
            return json.load(store)
    except (OSError, ValueError):
        return None


def open_page(session, name):
    session.wait_for(f'[data-test="nav-{name}"]').click()
    wait_route(session, "/" + name)
    return session.wait_for(f'[data-test="{name}-page"]')


def page_heading(session, name):
    return session.find(f'[data-test="{name}-page"] h1').text


def text_of(session, css):
    """The text content of the first element matching css, hidden or scrolled away or not."""
    return session.execute("return document.querySelector(arguments[0])?.textContent.trim()", css)


def texts_of(session, css):
    return session.execute(
        "return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())", css)


def show_chart(window, name):
    """A picture of the traffic chart: the first picture's frames finish its entrance animation,
    which runs only while the page draws frames."""
    window.session.execute(
        "document.querySelector('[data-test=\"traffic-chart\"]').scrollIntoView(); return true")
    window.screenshot(name)
    window.screenshot(name)


def settings(session):
    return session.execute("return JSON.parse(localStorage.getItem('app_settings') || '{}')")


def restart_page_with(session, values):
    session.execute(MERGE_SETTINGS, values)
    wait_until(lambda: page_language(session) is not None, 15, "the page did not load again")
    session.wait_for('[data-test="app-frame"]', timeout_s=20)


def png(width, height, rgb=(40, 120, 200)):
    """A plain PNG picture of one colour."""
    row = b"\x00" + bytes(rgb) * width
    body = zlib.compress(row * height)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", body)
            + chunk(b"IEND", b""))


def listening(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


class SignedInWindow:
    """A RealWindow signed in on a local port of its own, with the X display at hand."""

    def __init__(self, name):
        self.window = RealWindow(name)

    def __enter__(self):
        window = self.window.__enter__()
        try:
            self.display = x11.Display(window.display.name)
            session = window.start_client()
            agree_to_terms(session)
            sign_in(session)
            session.wait_for('[data-test="app-frame"]', timeout_s=20)
            wait_route(session, "/")
            # The default port is one of the whole machine's: every test takes a free one.
            restart_page_with(session, {"localPort": free_ports(4)})
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return window, self.display

    def __exit__(self, *exc):
        if getattr(self, "display", None) is not None:
            self.display.close()
        self.window.__exit__(*exc)


def main_window(display):
    return wait_until(lambda: display.find("Tidemark"), START_TIMEOUT_S,
                      "the main window is not on the display")


def wait_dialog(display, timeout_s=15):
    """The dialog the main window shows (one is awaited)."""
    main = main_window(display)
    return wait_until(lambda: (display.dialogs_of(main) or [None])[0], timeout_s,
                      "no dialog was shown")


def answer_dialog(display, key):
    """Answers the dialog shown: "Return" takes its default button, "Escape" declines it."""
    dialog = wait_dialog(display)
    display.press_key(dialog, key)
    main = main_window(display)
    wait_until(lambda: dialog not in display.dialogs_of(main), 10, "the dialog stayed")


def no_dialog(display):
    return display.dialogs_of(main_window(display)) == []


class PagesInThreeLanguagesTest(unittest.TestCase):
    def test_each_page_draws_its_data_in_english_chinese_and_arabic(self):
        with SignedInWindow("pages") as (window, display):
            session = window.session

            # English, left to right.
            self.assertEqual(page_language(session), ["en", "ltr"])
            self.check_pages(window, "en")

            # Chinese, chosen in the settings page's language menu.
            open_page(session, "settings")
            session.find('[data-test="settings-language"]').click()
            session.wait_for('[data-test="settings-language-menu"]')
            session.find('[data-test="settings-language-option"][data-code="zh-CN"]').click()
            wait_until(lambda: page_language(session) == ["zh-CN", "ltr"], 15,
                       "the menu did not switch the page to Chinese")
            session.wait_gone('[data-test="settings-language-menu"]')
            self.assertEqual(settings(session).get("language"), "zh-CN")
            self.assertEqual(page_heading(session, "settings"), TITLES["zh-CN"]["settings"])
            self.check_pages(window, "zh-CN")

            # Arabic, right to left: each page has its picture.
            restart_page_with(session, {"language": "ar", "languageMode": "manual"})
            wait_until(lambda: page_language(session) == ["ar", "rtl"], 15,
                       "the page did not start in Arabic")
            for name in PAGES:
                open_page(session, name)
                self.wait_loaded(session, name)
                window.screenshot(f"{name}-ar")
                if name == "traffic":
                    show_chart(window, "traffic-chart-ar")

    def wait_loaded(self, session, name):
        marker = {"traffic": "traffic-report", "devices": "devices-list",
                  "rewards": "rewards-code", "settings": "settings-email"}[name]
        # Truncated texts count as hidden to the driver: being there is enough.
        return session.wait_for(f'[data-test="{marker}"]', timeout_s=20, displayed=False)

    def check_pages(self, window, language):
        session = window.session
        titles = TITLES[language]

        def shown(name):
            open_page(session, name)
            self.wait_loaded(session, name)
            window.screenshot(f"{name}-{language}")
            if name == "traffic":
                show_chart(window, f"traffic-chart-{language}")

        shown("traffic")
        self.assertEqual(page_heading(session, "traffic"), titles["traffic"])
        self.assertEqual(session.find('[data-test="traffic-level"]').text, "Premium")
        self.assertIn("12.5", session.find('[data-test="traffic-usage-headline"]').text)
        self.assertEqual(len(session.find_all('[data-test="traffic-node"]')), 2)
        self.assertIn("Tokyo 1", text_of(session, '[data-test="traffic-top-nodes"]'))
        self.assertEqual(len(session.find_all('[data-test="traffic-device"]')), 2)

        shown("devices")
        self.assertEqual(page_heading(session, "devices"), titles["devices"])
        cards = session.find_all('[data-test="device-card"]')
        self.assertEqual([card.attribute("data-device-id") for card in cards], ["1", "2"])
        names = texts_of(session, '[data-test="device-name"]')
        self.assertEqual(names, ["Desktop", "Phone"])
        self.assertEqual(text_of(session, '[data-test="device-current-badge"]'),
                         CURRENT_DEVICE[language])

        shown("rewards")
        self.assertEqual(page_heading(session, "rewards"), titles["rewards"])
        self.assertIn("ADA-42", text_of(session, '[data-test="rewards-code"]'))
        # Seven invites held, three of them rewarded, 21 of at most 90 days earned.
        self.assertEqual(text_of(session, '[data-test="rewards-invited"]'), "7")
        self.assertEqual(text_of(session, '[data-test="rewards-rewarded"]'), "3")
        self.assertEqual(text_of(session, '[data-test="rewards-days"]'), "21/90")
        self.assertEqual(len(session.find_all('[data-test="invite-row"]')), 5)

        shown("settings")
        self.assertEqual(session.find('[data-test="page-title"]').text, titles["settings"])
        self.assertEqual(text_of(session, '[data-test="settings-email"]'), "demo@example.com")
        self.assertEqual(session.find('[data-test="settings-version"]').text, "v1.0.13")


class SignOutTest(unittest.TestCase):
    def test_sign_out_asks_first_and_then_leads_to_the_sign_in_page(self):
        with SignedInWindow("sign-out") as (window, display):
            session = window.session
            open_page(session, "settings")

            # Declined: nothing changes.
            session.find('[data-test="settings-logout"]').click()
            answer_dialog(display, "Escape")
            self.assertEqual(route(session), "/settings")
            self.assertIsNotNone(session.execute("return localStorage.getItem('nw-auth')"))

            session.find('[data-test="settings-logout"]').click()
            answer_dialog(display, "Return")
            wait_route(session, "/login")
            session.wait_for('[data-test="login-card"]')
            self.assertIsNone(session.execute("return localStorage.getItem('nw-auth')"))
            window.screenshot("login")

            # Signed out for good: a new start shows the sign-in page again.
            window.stop_client()
            session = window.start_client()
            wait_route(session, "/login")


class SettingsWhileConnectedTest(unittest.TestCase):
    """The settings that act at once on a running connection (connected from Home, fake core)."""

    def connect(self, window):
        session = window.session
        session.wait_for('[data-test="nav-home"]').click()
        wait_route(session, "/")
        press_connect(session)
        wait_until(lambda: self.status(session) == "connected", 40, "Home did not connect")
        port = settings(session)["localPort"]
        wait_until(lambda: self.proxy_server(window) == f"127.0.0.1:{port}", 15,
                   "the system proxy does not name the local port")
        self.assertTrue(listening(port))
        return port

    @staticmethod
    def status(session):
        try:
            return session.execute(
                "return document.querySelector('[data-test=\"status-dot\"]')?.dataset.state")
        except WebDriverError:
            return None

    @staticmethod
    def proxy_server(window):
        return (host_file(window, "inet", "per-connection-proxy.json") or {}).get("proxy_server")

    @staticmethod
    def rules(window):
        return [rule["name"] for rule in host_file(window, "firewall", "rules.json") or []]

    @staticmethod
    def toggle(session, test):
        """Clicks the switch as a user does: on its label (the box itself is drawn over)."""
        session.execute("return document.querySelector(arguments[0]).closest('label')",
                        f'[data-test="{test}"]').click()

    @staticmethod
    def enter_port(session, port):
        field = session.find('[data-test="settings-port"]')
        # The web view's number fields take no select-all: End, Backspaces, the port, Enter.
        field.send_keys("\ue010" + "\ue003" * 8 + str(port) + "\ue007")

    @staticmethod
    def settled(session):
        return not session.find_all('[data-test="settings-port-applying"]') and \
            not session.find_all('[data-test="settings-lan-applying"]')

    def test_port_changes_restart_the_core_and_move_the_proxy_and_a_taken_port_changes_nothing(self):
        with SignedInWindow("settings-port") as (window, display):
            session = window.session
            old = self.connect(window)
            open_page(session, "settings")

            new = free_ports(4)
            self.enter_port(session, new)
            wait_until(lambda: self.proxy_server(window) == f"127.0.0.1:{new}", 30,
                       "the system proxy did not follow the new port")
            wait_until(lambda: listening(new), 15, "the core does not listen on the new port")
            wait_until(lambda: self.settled(session), 15, "the change did not end")
            self.assertFalse(listening(old), "the old core still listens")
            self.assertEqual(settings(session)["localPort"], new)
            self.assertEqual(self.status(session), "connected")
            self.assertEqual(session.find_all('[data-test="settings-port-error"]'), [])

            # A taken port: its text, and the core, the proxy and the setting stay.
            taken = free_ports(4)
            with socket.socket() as holder:
                holder.bind(("127.0.0.1", taken))
                holder.listen()
                self.enter_port(session, taken)
                error = session.wait_for('[data-test="settings-port-error"]')
                self.assertEqual(error.text, PORT_OCCUPIED.format(port=taken))
                window.screenshot("port-occupied")
            self.assertEqual(settings(session)["localPort"], new)
            self.assertEqual(session.find('[data-test="settings-port"]').property("value"),
                             str(new))
            self.assertEqual(self.proxy_server(window), f"127.0.0.1:{new}")
            self.assertTrue(listening(new))

            # The core's second listener is checked as well: a neighbour held is named.
            beside = free_ports(4)
            with socket.socket() as holder:
                holder.bind(("127.0.0.1", beside + 1))
                holder.listen()
                self.enter_port(session, beside)
                wait_until(lambda: text_of(session, '[data-test="settings-port-error"]')
                           == PORT_OCCUPIED.format(port=beside + 1), 15,
                           "the neighbour port was not named")
            self.assertEqual(settings(session)["localPort"], new)
            self.assertEqual(self.proxy_server(window), f"127.0.0.1:{new}")

    def test_lan_sharing_and_two_quick_changes_restart_the_core_one_after_the_other(self):
        with SignedInWindow("settings-lan") as (window, display):
            session = window.session
            port = self.connect(window)
            open_page(session, "settings")

            self.toggle(session, "settings-lan-share")
            shown = session.wait_for('[data-test="settings-lan-ports"]', displayed=False)
            socks, http = int(shown.attribute("data-socks")), int(shown.attribute("data-http"))
            self.assertEqual((socks, http), (port + 1, port + 2))
            bind = session.find('[data-test="settings-lan-bind"]').property("value")
            self.assertEqual(bind, "0.0.0.0")
            wait_until(lambda: self.settled(session), 30, "sharing was not applied")
            for shared in (socks, http):
                wait_until(lambda: listening(shared, "127.0.0.1"), 15,
                           f"nothing listens on the shared port {shared}")
            self.assertTrue(settings(session)["lanShare"]["enabled"])
            self.assertNotIn("password", settings(session)["lanShare"])
            # Shared, the local HTTP listener moves out of their way.
            self.assertTrue(listening(port + 3))
            self.assertEqual(self.proxy_server(window), f"127.0.0.1:{port}")
            self.assertEqual(self.status(session), "connected")
            session.execute("document.querySelector('[data-test=\"settings-lan-ports\"]')"
                            ".scrollIntoView({block: 'center'}); return true")
            window.screenshot("lan-on")

            # A port change and sharing off at once: both are carried out, in order.
            new = free_ports(4)
            self.enter_port(session, new)
            self.toggle(session, "settings-lan-share")
            wait_until(lambda: self.settled(session), 40, "the changes did not end")
            wait_until(lambda: self.proxy_server(window) == f"127.0.0.1:{new}", 15,
                       "the proxy did not follow the port")
            saved = settings(session)
            self.assertEqual(saved["localPort"], new)
            self.assertFalse(saved["lanShare"]["enabled"])
            # Sharing off: the local HTTP listener is back beside the port, nothing shared.
            self.assertTrue(listening(new))
            self.assertTrue(listening(new + 1))
            for closed in (new + 2, new + 3, port, socks, http):
                self.assertFalse(listening(closed), f"port {closed} stayed open")
            self.assertEqual(self.status(session), "connected")

    def test_the_kill_switch_sets_and_removes_its_rules_and_a_refusal_is_shown(self):
        with SignedInWindow("settings-kill-switch") as (window, display):
            session = window.session
            self.connect(window)
            open_page(session, "settings")
            switch = '[data-test="settings-kill-switch"]'

            self.toggle(session, "settings-kill-switch")
            wait_until(lambda: "Nortwick-KS-Block-All" in self.rules(window), 20,
                       "no blocking rule")
            wait_until(lambda: session.find(switch).property("checked") is True, 10,
                       "the switch did not turn on")
            self.assertTrue(settings(session)["killSwitch"])
            self.assertIn("Nortwick-KS-Allow-Localhost", self.rules(window))
            window.screenshot("kill-switch-on")

            self.toggle(session, "settings-kill-switch")
            wait_until(lambda: self.rules(window) == [], 20, "the rules stayed")
            wait_until(lambda: session.find(switch).property("checked") is False, 10,
                       "the switch did not turn off")
            self.assertFalse(settings(session)["killSwitch"])

            # netsh refuses the first rule: a dialog says so and the switch stays off.
            firewall = os.path.join(window.machine.root, "host", "firewall")
            os.makedirs(os.path.join(firewall, "fail-add"), exist_ok=True)
            refused = os.path.join(firewall, "fail-add", "Nortwick-KS-Allow-Localhost")
            open(refused, "w").close()
            self.toggle(session, "settings-kill-switch")
            wait_dialog(display, 20)
            self.assertFalse(settings(session).get("killSwitch"))
            self.assertEqual(self.rules(window), [])
            answer_dialog(display, "Return")
            wait_until(lambda: session.find(switch).is_enabled(), 10, "the switch stayed busy")
            self.assertFalse(session.find(switch).property("checked"))
            self.assertEqual(self.status(session), "connected")

            # Rules that cannot be removed: the switch stays on and says why.
            os.remove(refused)
            self.toggle(session, "settings-kill-switch")
            wait_until(lambda: settings(session).get("killSwitch") is True, 20,
                       "the switch did not turn on")
            os.makedirs(os.path.join(firewall, "fail-delete"), exist_ok=True)
            open(os.path.join(firewall, "fail-delete", "Nortwick-KS-Block-All"), "w").close()
            self.toggle(session, "settings-kill-switch")
            wait_dialog(display, 20)
            self.assertTrue(settings(session)["killSwitch"])
            self.assertIn("Nortwick-KS-Block-All", self.rules(window))
            answer_dialog(display, "Return")
            wait_until(lambda: session.find(switch).is_enabled(), 10, "the switch stayed busy")
            self.assertTrue(session.find(switch).property("checked"))


class DevicesTest(unittest.TestCase):
    DEVICES = [
        {"id": "desk/1", "device_name": "This desk", "device_type": "linux", "is_current": True,
         "is_online": True, "last_active_at": "2099-01-01T00:00:00Z"},
        {"id": "old?2&x=1", "device_name": "Old phone", "device_type": "android",
         "is_current": False, "is_online": False, "last_login_at": "2098-12-01T00:00:00Z"},
        {"id": 3, "device_name": "Tablet", "device_type": "ios", "is_current": False,
         "is_online": False, "last_login_at": "2098-11-01T00:00:00Z"},
    ]

    def test_the_current_device_is_marked_and_removals_reach_the_service_encoded(self):
        with SignedInWindow("devices") as (window, display):
            window.service.control("/__stand-in/devices", {"devices": self.DEVICES,
                                                           "max_devices": 5})
            session = window.session
            open_page(session, "devices")
            session.wait_for('[data-test="devices-list"]', timeout_s=20)
            cards = session.find_all('[data-test="device-card"]')
            self.assertEqual([card.attribute("data-device-id") for card in cards],
                             ["desk/1", "old?2&x=1", "3"])
            self.assertEqual([card.attribute("data-current") for card in cards],
                             ["true", "false", "false"])
            # The current device has its badge instead of a remove button.
            current = '[data-test="device-card"][data-current="true"]'
            self.assertEqual(text_of(session, current + ' [data-test="device-current-badge"]'),
                             "This device")
            self.assertEqual(session.find_all(current + ' [data-test="device-remove"]'), [])
            self.assertEqual(len(session.find_all('[data-test="device-remove"]')), 2)
            self.assertIn("3", text_of(session, '[data-test="devices-quota-figures"]'))

            # Cancelled: nothing is sent.
            remove = '[data-test="device-card"][data-device-id="old?2&x=1"] [data-test="device-remove"]'
            session.find(remove).click()
            session.wait_for('[data-test="devices-remove-dialog"]')
            window.screenshot("remove-dialog")
            session.find('[data-test="devices-remove-cancel"]').click()
            session.wait_gone('[data-test="devices-remove-dialog"]')
            self.assertEqual(self.changes(window), [])

            session.find(remove).click()
            session.wait_for('[data-test="devices-remove-confirm"]').click()
            wait_until(lambda: len(session.find_all('[data-test="device-card"]')) == 2, 15,
                       "the removed device stayed in the list")
            self.assertEqual(self.changes(window), [("DELETE", "old?2&x=1")])
            [removal] = [r for r in window.service.control("/__stand-in/device-requests")
                         if r["method"] == "DELETE"]
            self.assertTrue(removal["path"].endswith("/devices/old%3F2%26x%3D1"), removal["path"])
            self.assertTrue(removal["authorization"].startswith("Bearer "))

            # A rename of an id with a slash: one path segment.
            rename = '[data-test="device-card"][data-device-id="desk/1"] [data-test="device-rename"]'
            session.execute("document.querySelector(arguments[0]).click(); return true", rename)
            field = session.wait_for('[data-test="devices-rename-input"]')
            field.clear()
            field.send_keys("Work desk")
            session.find('[data-test="devices-rename-save"]').click()
            session.wait_gone('[data-test="devices-rename-dialog"]')
            wait_until(lambda: "Work desk" in texts_of(session, '[data-test="device-name"]'), 15,
                       "the new name is not shown")
            [renamed] = [r for r in window.service.control("/__stand-in/device-requests")
                         if r["method"] == "PUT"]
            self.assertTrue(renamed["path"].endswith("/devices/desk%2F1"), renamed["path"])
            self.assertEqual(renamed["id"], "desk/1")
            self.assertEqual(renamed["body"], {"name": "Work desk"})
            window.screenshot("after")

    @staticmethod
    def changes(window):
        return [(r["method"], r["id"]) for r in window.service.control("/__stand-in/device-requests")
                if r["method"] in ("DELETE", "PUT")]


class TrafficChartTest(unittest.TestCase):
    def test_the_chart_draws_the_history_without_a_policy_violation(self):
        with SignedInWindow("traffic") as (window, display):
            session = window.session
            session.execute(WATCH_POLICY)
            open_page(session, "traffic")
            session.wait_for('[data-test="traffic-chart"]', timeout_s=20)
            show_chart(window, "chart")
            paths = session.execute("""
                return [...document.querySelectorAll('[data-test="traffic-chart"] svg path.apexcharts-area')]
                    .map((path) => path.getAttribute('d') || '');""")
            self.assertGreaterEqual(len(paths), 2, "no series drawn")
            # Seven days: the curve has a segment from each day to the next.
            self.assertTrue(all(path.count("C") >= 6 for path in paths), paths)
            # The report's days are the axis labels.
            labels = texts_of(session, '[data-test="traffic-chart"] .apexcharts-xaxis-label')
            self.assertEqual(len(labels), 7, labels)
            # The policy admits everything the chart does: no inline script or style sheet, no
            # foreign source.
            self.assertEqual(session.execute("return window.__policyViolations"), [])
            # ...and the listener does hear what the policy refuses: code made from a string.
            session.execute("try { new Function('return 1'); } catch (refused) {} return true")
            heard = wait_until(lambda: session.execute("return window.__policyViolations"), 10,
                               "a refused eval was not reported")
            self.assertEqual(len(heard), 1, heard)
            requested = window.service.control("/__stand-in/traffic-requests")
            self.assertEqual(len(requested), 1)
            self.assertTrue(requested[0]["authorization"].startswith("Bearer "))


class BannedAccountTest(unittest.TestCase):
    def test_a_ban_answered_to_a_later_request_signs_out_to_the_sign_in_page(self):
        with SignedInWindow("banned") as (window, display):
            session = window.session
            open_page(session, "traffic")
            session.wait_for('[data-test="traffic-report"]', timeout_s=20)

            window.service.control("/__stand-in/traffic", {
                "status": 403,
                "error": {"code": "USER_ACCOUNT_BANNED", "message": "This account is banned"}})
            session.find('[data-test="traffic-refresh"]').click()
            wait_route(session, "/login")
            session.wait_for('[data-test="login-card"]')
            wait_until(lambda: session.execute("return localStorage.getItem('nw-auth')") is None,
                       10, "the session was kept")
            self.assertEqual(len(window.service.control("/__stand-in/traffic-requests")), 2)
            window.screenshot("login")


class AvatarUploadTest(unittest.TestCase):
    def test_refused_files_send_nothing_and_a_good_picture_goes_as_multipart(self):
        with SignedInWindow("avatar") as (window, display):
            session = window.session
            folder = tempfile.mkdtemp(dir=window.root)
            too_big = os.path.join(folder, "big.png")
            with open(too_big, "wb") as out:
                out.write(png(16, 16) + b"\0" * (2_097_152 + 1))
            wrong_type = os.path.join(folder, "picture.gif")
            with open(wrong_type, "wb") as out:
                out.write(b"GIF89a" + b"\0" * 64)
            good = os.path.join(folder, "face.png")
            with open(good, "wb") as out:
                out.write(png(400, 200))

            open_page(session, "settings")
            session.wait_for('[data-test="settings-email"]', timeout_s=20, displayed=False)
            field = session.find('[data-test="settings-avatar-input"]')
            for refused in (too_big, wrong_type):
                field.send_keys(refused)
                answer_dialog(display, "Return")  # the refusal is told in a dialog
                self.assertEqual(window.service.control("/__stand-in/avatar-uploads"), [])
            self.assertEqual(session.find_all('[data-test="settings-avatar-image"]'), [])

            field.send_keys(good)
            uploads = wait_until(lambda: window.service.control("/__stand-in/avatar-uploads"), 15,
                                 "the picture was not sent")
            self.assertEqual(len(uploads), 1)
            upload = uploads[0]
            self.assertEqual(upload["method"], "POST")
            self.assertTrue(upload["path"].endswith("/api/v1/user/avatar"), upload["path"])
            self.assertTrue(upload["content_type"].startswith("multipart/form-data; boundary="))
            self.assertTrue(upload["authorization"].startswith("Bearer "))
            [part] = upload["parts"]
            self.assertEqual((part["name"], part["filename"], part["content_type"]),
                             ("avatar", "face.png", "image/png"))
            self.assertGreater(part["size"], 0)
            session.wait_for('[data-test="settings-avatar-image"]')
            # What was sent is the centred square of the 400 x 200 picture at 300 x 300: the
            # page shows it from the service.
            size = wait_until(lambda: session.execute("""
                const image = document.querySelector('[data-test="settings-avatar-image"]');
                return image.complete && image.naturalWidth > 0 ?
                    [image.naturalWidth, image.naturalHeight] : null;"""), 15,
                              "the uploaded picture is not shown")
            self.assertEqual(size, [300, 300])
            self.assertTrue(no_dialog(display))
            window.screenshot("uploaded")


if __name__ == "__main__":
    unittest.main()
