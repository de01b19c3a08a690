"""The heartbeat's orders in the real window, against the stand-in service and the fake core, in
relay mode: each kind of reply (membership figures with an announcement, a relay delta, a
configuration update, a forced disconnect) is answered to one beat and carried out once.

Each order is queued while Home is disconnected and no beat runs, then a connect sends the beat
that takes it: the first beat of a connect goes out at once, so no test waits for the minute
between beats, and no beat of the timer can take an order meant for another step."""

import unittest

from webdriver import wait_until
from window_fixture import RealWindow
from test_window_home import Machine, connect, disconnect, sign_in_to_home, wait_status
from test_window_pages import text_of

# The membership of the stand-in's node configuration, as the service sends it by default.
MEMBERSHIP = {"node_selection_mode": "free_select", "is_active": True, "level_name": "Stand-in",
              "expires_at": "2099-12-31T00:00:00Z", "traffic_used": 0,
              "traffic_limit": 107374182400}

# A store's value as the page holds it (JSON round trip).
STORE_VALUE = """
const pinia = document.getElementById('app').__vue_app__.config.globalProperties.$pinia;
const value = pinia.state.value[arguments[0]]?.[arguments[1]];
return value === undefined ? null : JSON.parse(JSON.stringify(value));
"""


def store_value(session, store, key):
    return session.execute(STORE_VALUE, store, key)


def beats(window):
    return window.service.control("/__stand-in/heartbeat-requests")


def order_next_beat(window, reply):
    window.service.control("/__stand-in/heartbeat", {"replies": [reply]})


def connect_for_beat(window, session):
    """Connects and answers the beat that the connect sent."""
    seen = len(beats(window))
    connect(session)
    return wait_until(lambda: beats(window)[seen:], 20, "the connect sent no heartbeat")[0]


class HeartbeatOrdersTest(unittest.TestCase):
    def test_each_order_of_a_reply_is_carried_out_once(self):
        with RealWindow("heartbeat") as window:
            machine = Machine(window)
            window.service.control("/__stand-in/client-config", {"relays": True})
            session = sign_in_to_home(window)

            # Membership figures and an announcement.
            announcement = {"id": 501, "type": "info", "title": "Beat news", "content": "x",
                            "link_url": None, "is_pinned": False, "priority": 0,
                            "created_at": "2026-12-16T08:00:00Z"}
            order_next_beat(window, {"traffic_used": 1234, "traffic_limit": 99999,
                                     "announcement": announcement})
            beat = connect_for_beat(window, session)
            self.assertEqual(beat["body"]["active_relay_ids"], [3, 7])
            # (WebKitWebDriver calls the banner's title hidden though it is drawn: its text is
            # read from the document.)
            wait_until(lambda: text_of(session, '[data-test="announcement-banner-title"]')
                       == "Beat news", 10, "the beat's announcement is not on Home")
            membership = store_value(session, "user", "membership")
            self.assertEqual((membership["traffic_used"], membership["traffic_limit"]),
                             (1234, 99999))
            window.screenshot("announcement")

            # A relay delta: relay 3 goes, relay 9 comes, live on the running core.
            (core,) = machine.cores()
            disconnect(session)
            order_next_beat(window, {"relay_delta": {
                "add": [{"id": 9, "server_ip": "127.0.0.39", "server_port": 23009}],
                "remove": [3]}})
            connect_for_beat(window, session)
            wait_until(lambda: store_value(session, "connection", "session")["relays"]
                       and [relay["id"] for relay in
                            store_value(session, "connection", "session")["relays"]] == [7, 9],
                       15, "the session's relays did not follow the delta")
            self.assertEqual(machine.cores(), [core], "the delta restarted the core")
            wait_status(session, "connected")

            # A configuration update: the node list is loaded again, and what it brings shows.
            disconnect(session)
            window.service.control("/__stand-in/client-config", {
                "relays": True, "membership": {**MEMBERSHIP, "level_name": "Reloaded"}})
            order_next_beat(window, {"config_updated": True})
            beat = connect_for_beat(window, session)
            # The beat tells the service of the relays the delta left.
            self.assertEqual(beat["body"]["active_relay_ids"], [7, 9])
            wait_until(lambda: session.find('[data-test="membership-badge"]').text
                       .strip().endswith("Reloaded"), 15, "the node list was not reloaded")
            wait_status(session, "connected")

            # A forced disconnect for exhausted traffic: the core stops, the proxy is given back
            # and the page says why.
            disconnect(session)
            order_next_beat(window, {"force_disconnect": True,
                                     "disconnect_reason": "traffic_exhausted"})
            connect_for_beat(window, session)
            session.wait_for('[data-test="traffic-exhausted-dialog"]', timeout_s=15)
            wait_status(session, "disconnected")
            wait_until(lambda: not machine.cores(), 15, "the forced disconnect left the core")
            self.assertFalse(machine.proxy_on(), machine.proxy())
            window.screenshot("forced-disconnect")


if __name__ == "__main__":
    unittest.main()
