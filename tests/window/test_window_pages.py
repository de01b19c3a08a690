"""The Traffic, Devices, Rewards and Settings pages in the real window, against the stand-in
service: what they draw in a left-to-right, a right-to-left and a Chinese page; the settings
that act on the running core, the proxy and the firewall; the avatar upload; the device list;
the chart under the page's security policy; and a banned account's forced sign-out."""

import datetime
import json
import os
import re
import socket
import struct
import tempfile
import time
import unittest
import zlib

import x11
from test_window_sign_in import agree_to_terms, route, sign_in, wait_route
from test_window_home import press_connect, reload_with_settings, wait_status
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
    reload_with_settings(session, values)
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


def enter_port(session, port):
    """Types a local port into the settings page's field and takes it."""
    field = session.find('[data-test="settings-port"]')
    # The web view's number fields take no select-all: End, Backspaces, the port, Enter.
    field.send_keys("\ue010" + "\ue003" * 8 + str(port) + "\ue007")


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
        self.assertEqual(text_of(session, '[data-test="traffic-level"]'), "Premium")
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


# What the service may send that a page cannot use, and what each page must still draw.
API = "/api/v1"
LONG_BARE = "N" * 2000
LONG_WORDS = ("Word " * 400).strip()
DEVICE_140 = "Living-room-media-center-" + "x" * 115
MARKUP = '<b data-odd-markup="1">bold</b><img src="x" data-odd-markup="1">'
RIGHT_TO_LEFT = "מחשב של דנה · حاسوب العائلة"
NO_ANSWER = object()  # the request is held until the case ends
GB = 1024 ** 3


def figures(text):
    """The whole numbers written in text, signs included."""
    return re.findall(r"-?[0-9]+", text or "")


def traffic_report(**changes):
    report = {
        "level_name": "Premium", "plan_name": "Monthly", "expires_at": "2099-12-31T00:00:00Z",
        "membership_traffic": {"usage_percent": 12.5, "used_gb": 12.5, "limit_gb": 100},
        "today": {"total_gb": 0.5, "uplink_gb": 0.1, "downlink_gb": 0.4},
        "daily_trend": [{"date": "2099-01-0%d" % day, "total_bytes": day * GB,
                         "uplink_bytes": day * GB // 4, "downlink_bytes": day * GB * 3 // 4}
                        for day in range(1, 8)],
        "by_node": [{"node_id": 1, "node_name": "Tokyo 1", "country_code": "JP", "total_gb": 8.0,
                     "total_bytes": 8 * GB}],
        "by_device": [{"device_id": 1, "device_name": "Desktop", "device_type": "windows",
                       "total_gb": 10.0, "uplink_gb": 2.0, "downlink_gb": 8.0}],
    }
    report.update(changes)
    return {"success": True, "data": report}


def node(name, n=1):
    return {"node_id": n, "node_name": name, "country_code": "DE", "total_gb": 1.0,
            "total_bytes": GB}


def traffic_device(name, n=1):
    return {"device_id": n, "device_name": name, "device_type": "linux", "total_gb": 1.0,
            "uplink_gb": 0.5, "downlink_gb": 0.5}


def device(n, name="Laptop", **changes):
    entry = {"id": n, "device_name": name, "device_type": "linux", "is_current": n == 1,
             "is_online": True, "os_name": "Debian", "os_version": "12",
             "last_active_at": "2099-01-01T00:00:00Z", "last_location": "127.0.0.1"}
    entry.update(changes)
    return entry


def devices_reply(devices, summary="count"):
    if summary == "count":
        summary = {"active": len(devices), "max_devices": 5, "can_add_more": len(devices) < 5}
    data = {"devices": devices}
    if summary is not None:
        data["summary"] = summary
    return {"success": True, "data": data}


def invite(n, email=None, **changes):
    entry = {"id": n, "email": email or f"friend{n}@example.com", "at": "2099-01-02T00:00:00Z",
             "status": "rewarded", "rewardDays": 7, "capReached": False, "held": False}
    entry.update(changes)
    return entry


def stats_reply(**changes):
    data = {"referralCode": "ADA-42",
            "rewardConfig": {"referrerRewardDays": 7, "refereeRewardDays": 3,
                             "maxRewardDays": 90, "signupWindowDays": 7, "enabled": True},
            "stats": {"totalRewardDays": 21},
            "balance": {"availableSeconds": 0, "claimableDays": 0},
            "canEnterCode": True, "invites": [invite(n) for n in range(1, 4)]}
    data.update(changes)
    return {"success": True, "data": data}


# Each page and the request that feeds it; the error texts of a reply without data
# (errors.requestFailed of Traffic, errors.loadDevicesFailed of Devices; en and ar).
PAGE_FEEDS = {
    "traffic": {"path": API + "/client/traffic"},
    "devices": {"path": API + "/client/devices"},
    "rewards": {"path": API + "/user/referrals/stats"},
}
REQUEST_FAILED = {"en": "Request failed", "ar": "فشل الطلب"}
LOAD_DEVICES_FAILED = {"en": "Failed to load device list", "ar": "فشل تحميل قائمة الأجهزة"}
SERVER_ERROR = {"en": "Server error. Please try again later."}

# (page, case, reply, check): reply is the body of a 200, (status, body), or NO_ANSWER; check
# takes the test and what the page shows (see PAGE_STATE).
ODD_REPLIES = [
    ("traffic", "a null entry in each list",
     traffic_report(by_device=[None, traffic_device("Desktop")], by_node=[None, node("Tokyo 1")],
                    daily_trend=[None] + traffic_report()["data"]["daily_trend"]),
     lambda t, shown: t.assertEqual((shown["report"], shown["nodes"], shown["tiles"]),
                                    (True, 1, 1))),
    ("traffic", "wrong types",
     traffic_report(level_name={"x": 1}, today="lots", by_node={"a": 1}, by_device="phone",
                    membership_traffic={"usage_percent": "abc", "used_gb": "x", "limit_gb": {}}),
     lambda t, shown: (t.assertEqual(shown["headline"], "—"),
                       t.assertEqual((shown["nodes"], shown["tiles"]), (0, 0)),
                       t.assertEqual(shown["level"], "Premium"))),
    ("traffic", "a percentage beyond any number",
     (200, '{"success":true,"data":{"membership_traffic":'
           '{"usage_percent":1e999,"used_gb":1,"limit_gb":10}}}', "application/json"),
     lambda t, shown: (t.assertEqual(shown["headline"], "—"), t.assertEqual(shown["bar"], "0%"))),
    ("traffic", "missing fields", {"success": True, "data": {}},
     lambda t, shown: t.assertEqual((shown["report"], shown["nodes"], shown["trend"]),
                                    (True, 0, False))),
    ("traffic", "empty lists", traffic_report(by_node=[], by_device=[], daily_trend=[]),
     lambda t, shown: t.assertEqual((shown["nodes"], shown["tiles"], shown["trend"]),
                                    (0, 0, False))),
    ("traffic", "10,000 entries",
     traffic_report(by_node=[node(f"Node {n}", n) for n in range(10_000)],
                    by_device=[traffic_device(f"Device {n}", n) for n in range(10_000)]),
     lambda t, shown: t.assertEqual((shown["nodes"], shown["tiles"]), (5, 10_000))),
    ("traffic", "long names",
     traffic_report(by_node=[node(LONG_BARE, 1), node(LONG_WORDS, 2)],
                    by_device=[traffic_device(LONG_BARE, 1), traffic_device(LONG_WORDS, 2)],
                    plan_name=LONG_BARE, level_name=LONG_WORDS),
     lambda t, shown: t.assertEqual((shown["nodes"], shown["tiles"]), (2, 2))),
    ("traffic", "markup and right-to-left names",
     traffic_report(by_node=[node(MARKUP, 1), node(RIGHT_TO_LEFT, 2)],
                    by_device=[traffic_device(MARKUP, 1), traffic_device(RIGHT_TO_LEFT, 2)]),
     lambda t, shown: t.assertIn(MARKUP, shown["text"])),
    ("traffic", "a reply without its data", {"success": True, "data": None},
     lambda t, shown: t.assertEqual(shown["error"], REQUEST_FAILED[shown["language"]])),
    ("traffic", "a 500", (500, "<html>oops</html>", "text/html"),
     lambda t, shown: t.assertNotIn("oops", shown["error"] or "oops")),
    ("traffic", "a reply that never comes", NO_ANSWER, None),

    ("devices", "a null entry", devices_reply([None, device(1), "tablet", {"device_name": "x"}]),
     lambda t, shown: t.assertEqual(shown["cards"], 1)),
    ("devices", "wrong types",
     devices_reply([device(1, name={"x": 1}, os_name=3, is_current="yes", last_active_at=5)],
                   summary={"active": "two", "max_devices": 5, "can_add_more": True}),
     lambda t, shown: t.assertEqual(shown["cards"], 1)),
    ("devices", "an object for the list", devices_reply({"a": 1}, summary="x"),
     lambda t, shown: t.assertEqual((shown["cards"], shown["empty"]), (0, True))),
    ("devices", "a missing summary", devices_reply([device(1)], summary=None),
     lambda t, shown: t.assertEqual((shown["cards"], shown["quota"]), (1, False))),
    ("devices", "an empty list", devices_reply([], summary={"active": 0, "max_devices": 5,
                                                            "can_add_more": True}),
     lambda t, shown: t.assertEqual((shown["empty"], figures(shown["badge"])), (True, ["5"]))),
    ("devices", "a summary that contradicts itself",
     devices_reply([device(1)], summary={"active": 7, "max_devices": 5, "can_add_more": True}),
     lambda t, shown: t.assertEqual(figures(shown["badge"]), ["0"])),
    ("devices", "10,000 entries", devices_reply([device(n) for n in range(1, 10_001)]),
     lambda t, shown: (t.assertIn("10000", shown["heading"]), t.assertLess(shown["cards"], 60))),
    ("devices", "long names",
     devices_reply([device(1, DEVICE_140), device(2, LONG_BARE, os_name=LONG_BARE,
                                                  last_location=LONG_BARE),
                    device(3, LONG_WORDS)]),
     lambda t, shown: t.assertEqual(shown["cards"], 3)),
    ("devices", "markup and right-to-left names",
     devices_reply([device(1, MARKUP), device(2, RIGHT_TO_LEFT)]),
     lambda t, shown: t.assertIn(MARKUP, shown["text"])),
    ("devices", "a reply without its data", {"success": True, "data": None},
     lambda t, shown: t.assertEqual(shown["error"], LOAD_DEVICES_FAILED[shown["language"]])),
    ("devices", "a 500", (500, "<html>oops</html>", "text/html"),
     lambda t, shown: t.assertNotIn("oops", shown["error"] or "oops")),
    ("devices", "a reply that never comes", NO_ANSWER, None),

    ("rewards", "a null invite", stats_reply(invites=[None, invite(1), "x"]),
     lambda t, shown: t.assertEqual(shown["rows"], 1)),
    ("rewards", "wrong types", stats_reply(invites={"a": 1}, invitesSummary="x", invitedBy=5,
                                           canEnterCode=False),
     lambda t, shown: t.assertEqual((shown["rows"], shown["summary"]), (0, True))),
    ("rewards", "missing invites", stats_reply(invites=None),
     lambda t, shown: t.assertEqual((shown["rows"], shown["summary"]), (0, True))),
    ("rewards", "10,000 invites", stats_reply(invites=[invite(n) for n in range(10_000)]),
     lambda t, shown: (t.assertEqual(shown["rows"], 5), t.assertEqual(shown["invited"], "10000"))),
    ("rewards", "long names",
     stats_reply(referralCode="C" * 2000, invites=[invite(1, LONG_BARE), invite(2, LONG_WORDS)]),
     lambda t, shown: t.assertEqual(shown["rows"], 2)),
    ("rewards", "markup and right-to-left names",
     stats_reply(invites=[invite(1, MARKUP), invite(2, RIGHT_TO_LEFT)]),
     lambda t, shown: t.assertIn(MARKUP, shown["text"])),
    ("rewards", "a reply without its data", {"success": True, "data": None},
     lambda t, shown: t.assertFalse(shown["summary"])),
    ("rewards", "a 500", (500, "<html>oops</html>", "text/html"),
     lambda t, shown: t.assertFalse(shown["summary"])),
    ("rewards", "a reply that never comes", NO_ANSWER, None),
]

# What a page shows, read in one go (the long lists are counted here, not through the driver).
PAGE_STATE = """
const name = arguments[0];
const page = document.querySelector(`[data-test="${name}-page"]`);
if (!page) return null;
const count = (test) => page.querySelectorAll(`[data-test="${test}"]`).length;
const text = (test) => page.querySelector(`[data-test="${test}"]`)?.textContent.trim() ?? null;
const box = page.getBoundingClientRect();
const outside = [...page.querySelectorAll(
    '.glass-card, [data-test="traffic-device"], [data-test="device-card"], [data-test="invite-row"]')]
    .filter((card) => { const r = card.getBoundingClientRect();
                        return r.width > 0 && (r.left < box.left - 1 || r.right > box.right + 1); })
    .length;
const refresh = page.querySelector(`[data-test="${name}-refresh"]`);
return {
  language: document.documentElement.lang,
  refreshEnabled: !!refresh && !refresh.disabled,
  overflow: page.scrollWidth - page.clientWidth,
  outside,
  markupDrawn: !!page.querySelector('[data-odd-markup]'),
  text: page.innerText,
  error: text(`${name}-error-text`),
  report: count('traffic-report') > 0, nodes: count('traffic-node'), tiles: count('traffic-device'),
  trend: count('traffic-chart') > 0, headline: text('traffic-usage-headline'),
  level: text('traffic-level'), bar: page.querySelector('[data-test="traffic-usage-bar"]')?.style.width ?? null,
  cards: count('device-card'), empty: count('devices-empty') > 0, quota: count('devices-quota') > 0,
  badge: text('devices-quota-badge'), heading: text('devices-heading'),
  rows: count('invite-row'), summary: count('rewards-summary') > 0, invited: text('rewards-invited'),
  violations: (window.__policyViolations || []).length,
};
"""


# The width of the download curve and of the plot area of the traffic chart.
CURVE_SPAN = """
const chart = document.querySelector('[data-test="traffic-chart"]');
const curve = chart.querySelector('path.apexcharts-area')?.getBoundingClientRect().width ?? 0;
const plot = chart.querySelector('.apexcharts-grid')?.getBoundingClientRect().width ?? 0;
return [Math.round(curve), Math.round(plot)];
"""


class OddServiceRepliesTest(unittest.TestCase):
    """Traffic, Devices and Rewards against a table of replies a page cannot fully use, in a
    left-to-right and a right-to-left page: each stays drawn and usable, shows what it can and
    a catalogue text for the rest, asks the service once per load and breaks no policy."""

    def test_each_page_holds_up_in_english_and_arabic(self):
        with SignedInWindow("odd-replies") as (window, display):
            session = window.session
            for language in ("en", "ar"):
                if language != "en":
                    restart_page_with(session, {"language": language, "languageMode": "manual"})
                    wait_until(lambda: page_language(session) == [language, "rtl"], 15,
                               "the page did not start in " + language)
                session.execute(WATCH_POLICY)
                for name in PAGE_FEEDS:
                    open_page(session, name)
                    self.settle(window, name)
                    for page, case, answer, check in ODD_REPLIES:
                        if page != name:
                            continue
                        with self.subTest(language=language, page=page, case=case):
                            self.run_case(window, language, page, case, answer, check)
                self.long_history(window, language)
                self.policy_holds(session)
                self.odd_profiles(window, language)

    def settle(self, window, name):
        session = window.session
        wait_until(lambda: (session.execute(PAGE_STATE, name) or {}).get("refreshEnabled"), 30,
                   f"{name} did not finish loading")

    def run_case(self, window, language, name, case, answer, check):
        session = window.session
        path = PAGE_FEEDS[name]["path"]
        if answer is NO_ANSWER:
            window.service.reply(path, hang=True)
        elif isinstance(answer, tuple):
            window.service.reply(path, status=answer[0], body=answer[1], content_type=answer[2])
        else:
            window.service.reply(path, status=200, body=answer)
        try:
            before = len(window.service.log(path))
            session.find(f'[data-test="{name}-refresh"]').click()
            if answer is NO_ANSWER:
                # Held: the page stays drawn, its refresh waits, the sidebar still leads away.
                wait_until(lambda: len(window.service.log(path)) > before, 10, "no request sent")
                time.sleep(1.5)
                shown = session.execute(PAGE_STATE, name)
                self.assertIsNotNone(shown)
                self.assertFalse(shown["refreshEnabled"])
                self.assertTrue(session.find('[data-test="nav-home"]').is_enabled())
                window.service.reply(path, clear=True)
                self.settle(window, name)
            else:
                self.settle(window, name)
            time.sleep(0.5)
            shown = session.execute(PAGE_STATE, name)
            self.assertIsNotNone(shown, "the page is gone")
            server_error = isinstance(answer, tuple) and answer[0] >= 500
            if answer is not NO_ANSWER and not server_error:
                # One request for one load (a failed one may be tried once on another base).
                self.assertEqual(len(window.service.log(path)) - before, 1, "requests of one load")
            self.assertTrue(shown["refreshEnabled"], "the refresh button is not usable")
            self.assertLessEqual(shown["overflow"], 1, "the page scrolls sideways")
            self.assertEqual(shown["outside"], 0, "a card reaches past the page")
            self.assertFalse(shown["markupDrawn"], "service text was drawn as markup")
            for raw in ("NaN", "[object Object]", "undefined", "Infinity"):
                self.assertNotIn(raw, shown["text"])
            if check:
                check(self, shown)
            if case in ("long names", "markup and right-to-left names"):
                window.screenshot(f"{name}-{case.split()[0]}-{language}")
                if name == "traffic":  # the node and device cards lie below the fold
                    session.execute("document.querySelector('[data-test=\"traffic-top-nodes\"]')"
                                    ".scrollIntoView({block: 'start'}); return true")
                    window.screenshot(f"{name}-{case.split()[0]}-cards-{language}")
        finally:
            window.service.reply(path, clear=True)

    def long_history(self, window, language):
        """A year of days: the date labels are thinned out, upright and apart."""
        session = window.session
        start = datetime.date(2098, 1, 1)
        days = [{"date": (start + datetime.timedelta(days=n)).isoformat(), "total_bytes": GB,
                 "uplink_bytes": GB // 4, "downlink_bytes": GB * 3 // 4} for n in range(365)]
        path = PAGE_FEEDS["traffic"]["path"]
        window.service.reply(path, status=200, body=traffic_report(daily_trend=days))
        try:
            open_page(session, "traffic")
            session.wait_for('[data-test="traffic-chart"] .apexcharts-xaxis-label', timeout_s=20,
                             displayed=False)
            # The entrance animation reveals a year's curve slowly on this display: a few more
            # pictures let it finish. The curve itself spans the whole plot from the start.
            for _ in range(4):
                show_chart(window, f"traffic-year-{language}")
            curve, plot = session.execute(CURVE_SPAN)
            self.assertGreater(curve, plot * 0.98, "the curve stops short of the last day")
            labels = session.execute("""
                return [...document.querySelectorAll('[data-test="traffic-chart"] .apexcharts-xaxis-label')]
                    .filter((label) => label.textContent.trim() !== '')
                    .map((label) => { const r = label.getBoundingClientRect();
                                      return [r.left, r.right, r.top, r.bottom]; });""")
            self.assertGreaterEqual(len(labels), 2)
            self.assertLessEqual(len(labels), 14, "the labels are not thinned out")
            ordered = sorted(labels)
            for left, right in zip(ordered, ordered[1:]):
                self.assertLessEqual(left[1], right[0] + 0.5, "two date labels overlap")
            self.assertTrue(all(bottom - top < 30 for _, _, top, bottom in labels),
                            "the labels are not upright")
        finally:
            window.service.reply(path, clear=True)

    def odd_profiles(self, window, language):
        """The account card of the settings page over profiles it cannot fully use (the
        profile is read when the page starts)."""
        session = window.session
        path = API + "/user/profile"
        unavailable = {"en": "Profile unavailable", "ar": "الملف الشخصي غير متاح"}[language]
        cases = [
            ("long names", {"id": 1, "nickname": LONG_BARE, "email": LONG_WORDS}, LONG_BARE),
            ("wrong types", {"id": 1, "nickname": {"x": 1}, "username": 5, "email": {"a": 1}},
             unavailable),
            ("markup", {"id": 1, "nickname": MARKUP, "email": "a@example.com"}, MARKUP),
        ]
        try:
            for case, profile, name in cases:
                with self.subTest(language=language, page="settings", case=case):
                    window.service.reply(path, status=200, body={"success": True, "data": profile})
                    restart_page_with(session, {})
                    session.execute(WATCH_POLICY)
                    open_page(session, "settings")
                    wait_until(lambda: text_of(session, '[data-test="settings-display-name"]') == name,
                               20, f"the account card does not show {name[:40]!r}")
                    shown = session.execute("""
                        const page = document.querySelector('[data-test="settings-page"]');
                        const card = document.querySelector('[data-test="settings-account"]');
                        return {overflow: page.scrollWidth - page.clientWidth,
                                cardRight: card.getBoundingClientRect().right,
                                pageRight: page.getBoundingClientRect().right,
                                markup: !!page.querySelector('[data-odd-markup]'),
                                text: page.innerText};""")
                    self.assertLessEqual(shown["overflow"], 1)
                    self.assertLessEqual(shown["cardRight"], shown["pageRight"] + 1)
                    self.assertFalse(shown["markup"])
                    self.assertNotIn("[object Object]", shown["text"])
                    self.policy_holds(session)
                    if case == "long names":
                        window.screenshot(f"settings-long-{language}")
        finally:
            window.service.reply(path, clear=True)
            restart_page_with(session, {})
            session.execute(WATCH_POLICY)

    def policy_holds(self, session):
        self.assertEqual(session.execute("return window.__policyViolations"), [])


# Digits other than 0-9 that a date may be written in (Arabic-Indic, extended Arabic-Indic).
NON_WESTERN_DIGITS = re.compile("[\u0660-\u0669\u06f0-\u06f9]")
UPDATE_AVAILABLE = {"platform": "windows", "release_platform": "windows-x86_64", "available": True,
                    "latest_version": "1.0.14", "min_version": "1.0.0",
                    "url": "https://example.invalid/download", "changelog": "Fixes"}

# The language menu and its button, where they are drawn and whether the menu is opaque.
MENU_PLACE = """
const menu = document.querySelector('[data-test="settings-language-menu"]');
const button = document.querySelector('[data-test="settings-language"]');
const first = menu.querySelector('[data-test="settings-language-option"]').getBoundingClientRect();
const m = menu.getBoundingClientRect();
const b = button.getBoundingClientRect();
const colour = getComputedStyle(menu).backgroundColor.match(/[\\d.]+/g).map(Number);
return {menu: [m.left, m.right], button: [b.left, b.right], first: [first.left, first.right],
        width: window.innerWidth, alpha: colour.length > 3 ? colour[3] : 1};
"""

# Where the installed and the new version are drawn on the update dialog's version line.
VERSION_PLACES = """
const line = document.querySelector('[data-test="update-versions"]');
const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
const text = walker.nextNode();
const place = (version) => {
  const range = document.createRange();
  const at = text.data.indexOf(version);
  range.setStart(text, at);
  range.setEnd(text, at + version.length);
  return range.getBoundingClientRect().left;
};
return {installed: place(arguments[0]), latest: place(arguments[1])};
"""


class RightToLeftTest(unittest.TestCase):
    def test_the_menu_the_dates_and_the_version_line_read_right_in_arabic_and_hebrew(self):
        with SignedInWindow("right-to-left") as (window, display):
            session = window.session
            for language in ("ar", "he"):
                restart_page_with(session, {"language": language, "languageMode": "manual"})
                wait_until(lambda: page_language(session) == [language, "rtl"], 15,
                           "the page did not start in " + language)
                open_page(session, "settings")
                session.find('[data-test="settings-language"]').click()
                session.wait_for('[data-test="settings-language-menu"]')
                place = session.execute(MENU_PLACE)
                window.screenshot(f"language-menu-{language}")
                # Mirrored: the menu's end edge (its left) at the button's, all in the window.
                self.assertAlmostEqual(place["menu"][0], place["button"][0], delta=1)
                self.assertGreaterEqual(place["menu"][0], 0)
                self.assertLessEqual(place["menu"][1], place["width"])
                self.assertGreaterEqual(place["first"][0], 0)
                self.assertEqual(place["alpha"], 1, "the menu is see-through")
                session.find('[data-test="settings-language"]').click()
                session.wait_gone('[data-test="settings-language-menu"]')

            # Arabic: the invite dates are written in the digits of the rest of the page.
            restart_page_with(session, {"language": "ar", "languageMode": "manual"})
            open_page(session, "rewards")
            session.wait_for('[data-test="invite-row"]', timeout_s=20, displayed=False)
            dates = texts_of(session, '[data-test="invite-date"]')
            self.assertTrue(dates and all(re.search("[0-9]", date) for date in dates), dates)
            self.assertIsNone(NON_WESTERN_DIGITS.search(text_of(session, '[data-test="rewards-page"]')))
            window.screenshot("rewards-dates-ar")

            # The update dialog's version line points from the installed version to the new one.
            window.service.control("/__stand-in/app-release", {"data": UPDATE_AVAILABLE})
            restart_page_with(session, {})
            session.wait_for('[data-test="update-dialog"]', timeout_s=30)
            places = session.execute(VERSION_PLACES, "1.0.13", "1.0.14")
            self.assertLess(places["installed"], places["latest"], places)
            window.screenshot("update-ar")


class UnknownLanguageTest(unittest.TestCase):
    def test_a_saved_language_outside_the_catalogue_reads_as_english_everywhere(self):
        with SignedInWindow("unknown-language") as (window, display):
            session = window.session
            window.service.control("/__stand-in/devices", {"devices": [
                {"id": 1, "device_name": "Desk", "device_type": "linux", "is_current": True,
                 "is_online": True, "last_active_at": "2020-01-01T00:00:00Z"}]})
            session.execute(WATCH_POLICY)
            restart_page_with(session, {"language": "en_US", "languageMode": "manual"})
            self.assertEqual(page_language(session), ["en_US", "ltr"])
            session.execute(WATCH_POLICY)

            open_page(session, "devices")
            session.wait_for('[data-test="devices-list"]', timeout_s=20)
            self.assertEqual(page_heading(session, "devices"), TITLES["en"]["devices"])
            self.assertRegex(text_of(session, '[data-test="device-last-active"]'), "2020")

            open_page(session, "rewards")
            session.wait_for('[data-test="invite-row"]', timeout_s=20, displayed=False)
            self.assertEqual(len(session.find_all('[data-test="invite-row"]')), 5)
            self.assertTrue(all(texts_of(session, '[data-test="invite-date"]')))

            open_page(session, "settings")
            wait_until(lambda: "United States" in (text_of(session, '[data-test="settings-region"]') or ""),
                       20, "the region is not named in English")
            window.screenshot("settings")
            self.assertEqual(session.execute("return window.__policyViolations"), [])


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
        # Home's start of the core ahead first: a click as it begins finds the button disabled.
        wait_status(session, "proxyReady")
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
    def settled(session):
        return not session.find_all('[data-test="settings-port-applying"]') and \
            not session.find_all('[data-test="settings-lan-applying"]')

    def test_port_changes_restart_the_core_and_move_the_proxy_and_a_taken_port_changes_nothing(self):
        with SignedInWindow("settings-port") as (window, display):
            session = window.session
            old = self.connect(window)
            open_page(session, "settings")

            new = free_ports(4)
            enter_port(session, new)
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
                enter_port(session, taken)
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
                enter_port(session, beside)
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
            enter_port(session, new)
            self.toggle(session, "settings-lan-share")
            wait_until(lambda: self.settled(session), 40, "the changes did not end")
            wait_until(lambda: self.proxy_server(window) == f"127.0.0.1:{new}", 15,
                       "the proxy did not follow the port")
            saved = settings(session)
            self.assertEqual(saved["localPort"], new)
            self.assertFalse(saved["lanShare"]["enabled"])
            # Sharing off: the local HTTP listener is back beside the port, nothing shared. The
            # page may read as settled between the two changes (the second waits its turn in
            # the queue), so the core of the second is awaited, not assumed.
            wait_until(lambda: self.settled(session) and listening(new) and listening(new + 1),
                       30, "the core of the second change does not listen")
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


# Once the device list has come, how long until the page answers a click: the time from the
# end of the reply to a rename dialog opened by a click, in milliseconds.
DEVICE_CLICK_DELAY = """
const done = arguments[arguments.length - 1];
const sentAfter = performance.now();
document.querySelector('[data-test="devices-refresh"]').click();
const step = () => {
  const reply = performance.getEntriesByType('resource')
      .filter((entry) => entry.name.includes('/client/devices') && entry.startTime >= sentAfter)
      .pop();
  const button = document.querySelector('[data-test="device-rename"]');
  const idle = !document.querySelector('[data-test="devices-refresh"]').disabled;
  if (!reply || reply.responseEnd === 0 || !button || !idle) return void setTimeout(step, 5);
  button.click();
  const opened = () => {
    if (!document.querySelector('[data-test="devices-rename-dialog"]')) return void setTimeout(opened, 5);
    done({delay: performance.now() - reply.responseEnd,
          cards: document.querySelectorAll('[data-test="device-card"]').length});
  };
  opened();
};
step();
"""

# How far the announcements page and its cards reach past the page's width.
ANNOUNCEMENT_WIDTH = """
const page = document.querySelector('[data-test="announcements-page"]');
const box = page.getBoundingClientRect();
const cards = [...page.querySelectorAll('[data-test="announcement-item"]')];
return {
  overflow: page.scrollWidth - page.clientWidth,
  documentOverflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
  outside: cards.filter((card) => { const r = card.getBoundingClientRect();
                                    return r.left < box.left - 1 || r.right > box.right + 1; }).length,
  cards: cards.length,
};
"""


class LongServiceDataTest(unittest.TestCase):
    """An announcement of one unbroken 1 MB word keeps to its card and the page, and a list of
    5,000 devices answers a click at once, in a left-to-right and a right-to-left page."""

    def test_a_huge_word_and_a_long_device_list_in_english_and_arabic(self):
        word = "W" * 1_000_000
        announcements = {"success": True, "data": {"announcements": [
            {"id": 1, "type": "info", "title": "T" * 5_000, "content": word, "link_url": "",
             "is_pinned": False, "priority": 0, "created_at": "2026-12-15T08:00:00Z"},
            {"id": 2, "type": "update", "title": "Short", "content": "Two more in Tokyo.",
             "link_url": "", "is_pinned": False, "priority": 0, "created_at": "2026-12-14T08:00:00Z"},
        ]}}
        lists = {count: devices_reply([device(n, f"Device {n}") for n in range(1, count + 1)],
                                      summary={"active": count, "max_devices": count,
                                               "can_add_more": False})
                 for count in (4, 5_000)}
        with SignedInWindow("long-data") as (window, display):
            session = window.session
            window.service.reply(API + "/client/announcements", status=200, body=announcements)
            for language in ("en", "ar"):
                with self.subTest(language=language):
                    if language != "en":
                        restart_page_with(session, {"language": language, "languageMode": "manual"})
                        wait_until(lambda: page_language(session) == [language, "rtl"], 15,
                                   "the page did not start in " + language)
                    open_page(session, "announcements")
                    wait_until(lambda: session.execute(ANNOUNCEMENT_WIDTH)["cards"] == 2, 30,
                               "the announcements are not listed")
                    shown = session.execute(ANNOUNCEMENT_WIDTH)
                    self.assertLessEqual(shown["overflow"], 1, "the page scrolls sideways")
                    self.assertLessEqual(shown["documentOverflow"], 1, "the window scrolls sideways")
                    self.assertEqual(shown["outside"], 0, "a card reaches past the page")
                    window.screenshot(f"announcement-long-word-{language}")

                    open_page(session, "devices")
                    wait_until(lambda: (session.execute(PAGE_STATE, "devices") or {})
                               .get("refreshEnabled"), 60, "the devices did not load")
                    # From the end of the reply to a click answered: 5,000 devices within
                    # 300 ms, as 4 do. A busy machine slows the long list more than the short
                    # one: reading a reply of 5,000 entries is work that waits for the CPU,
                    # while the short one's time is mostly fixed delays (3.3 times as long at
                    # load 30). The long one is held to 300 ms or to six times the short one's
                    # time, whichever is longer: it took 20 to 40 times as long when every card
                    # was drawn, and the cards drawn are counted above.
                    delays = {4: [], 5_000: []}
                    for _ in range(3):
                        for count, delay_list in delays.items():
                            window.service.reply(API + "/client/devices", status=200,
                                                 body=lists[count])
                            clicked = session.execute_async(DEVICE_CLICK_DELAY)
                            delay_list.append(clicked["delay"])
                            self.assertLess(clicked["cards"], 60)
                            session.find('[data-test="devices-rename-cancel"]').click()
                            session.wait_gone('[data-test="devices-rename-dialog"]')
                    short, long = (sorted(delays[count])[1] for count in (4, 5_000))
                    print(f"{language}: a click answered {short:.0f} ms after 4 devices came, "
                          f"{long:.0f} ms after 5,000")
                    self.assertLess(long, max(300, 6 * short),
                                    "the page did not take the click at once")
                    session.execute("document.querySelector('[data-test=\"devices-page\"]')"
                                    ".scrollTop = 1e9; return true")
                    time.sleep(0.5)
                    last = session.execute("return [...document.querySelectorAll("
                                           "'[data-test=\"device-card\"]')].map((card) => "
                                           "card.getAttribute('data-device-id')).pop()")
                    self.assertEqual(last, "5000")
                    shown = session.execute(PAGE_STATE, "devices")
                    self.assertLessEqual(shown["overflow"], 1, "the page scrolls sideways")
                    self.assertEqual(shown["outside"], 0, "a card reaches past the page")
                    window.screenshot(f"devices-5000-end-{language}")


if __name__ == "__main__":
    unittest.main()
