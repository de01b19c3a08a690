"""What Home shows is what the machine does, in the real window, against the stand-in service,
the fake core and the stand-in proxy store: a connect crossed by a node choice or a routing
change, a quick reconnect while the first beat is still out, leaving Home during a connect or
after it, a failed node choice in relay mode, and a forced disconnect whose proxy release fails.

Whatever the order of events, Home never ends "connected" with the system proxy on a port no
core listens on: a core killed with -9 is either started again within one heartbeat, or Home
reads "error" with the proxy released."""

import contextlib
import os
import signal
import socket
import subprocess
import time
import unittest

from test_window_home import (HEARTBEAT_S, Machine, connect, disconnect, heartbeats,
                              open_node_sheet, press_connect, start_in, state_of, wait_status)
from test_window_sign_in import wait_route
from webdriver import wait_until
from window_fixture import LOCK_HOLDER, RealWindow, _read_line, free_ports, pid_alive

STATUS = '[data-test="connection-status"]'
# A crash is found by the heartbeat: one beat period, with room for the restart itself.
CRASH_FOUND_S = HEARTBEAT_S + 25


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


def proxy_port(machine):
    return int(machine.proxy()["proxy_server"].rsplit(":", 1)[1])


def honest_outcome(session, machine):
    """"restarted" when Home is connected through a live core that the proxy points at,
    "error" when Home reads error with the proxy released; None for anything else."""
    shown = state_of(session, STATUS)
    if shown == "connected" and machine.proxy_on() and len(machine.cores()) == 1:
        port = proxy_port(machine)
        ours = port == machine.inbound_port("socks")
        return "restarted" if ours and listening(port) else None
    if shown == "error" and not machine.proxy_on():
        return "error"
    return None


@contextlib.contextmanager
def proxy_store_held(window, seconds):
    """Holds the proxy's owner lock for `seconds` (at most): a `set_proxy` or `clear_proxy` of
    the client waits for it meanwhile."""
    lease = os.path.join(window.machine.app_data_dir, "proxy-owner.json")
    holder = subprocess.Popen([LOCK_HOLDER, lease, str(seconds)], stdout=subprocess.PIPE,
                              text=True,
                              env={**os.environ,
                                   "NORTWICK_HOST_ROOT": os.path.join(window.machine.root,
                                                                      "host")})
    try:
        if _read_line(holder.stdout, 10).strip() != "held":
            raise AssertionError("the owner lock could not be taken")
        yield holder
    finally:
        holder.wait(seconds + 10)
        holder.stdout.close()


@contextlib.contextmanager
def connect_held(window, session, seconds):
    """A connect pressed while the proxy's owner lock is held for `seconds`: inside, Home reads
    "connecting" and the connect's set_proxy waits."""
    with proxy_store_held(window, seconds):
        press_connect(session)
        wait_status(session, "connecting", 10)
        yield


def home_on_own_ports(window):
    """Signs in to Home with a local port of its own: a crash restart binds the dead core's
    port again, and other clients on this machine take the first free one from 10808 on."""
    return start_in(window, {"localPort": free_ports(4)})


def go_to(session, name, route):
    session.wait_for(f'[data-test="nav-{name}"]').click()
    wait_route(session, route)


def leave_home_and_come_back(session):
    go_to(session, "settings", "/settings")
    session.wait_for('[data-test="settings-page"]')
    go_to(session, "home", "/")
    session.wait_for('[data-test="home-page"]')


class HonestHome(unittest.TestCase):
    def kill_core_and_expect_the_truth(self, window, session, machine):
        """kill -9 of the running core: within one heartbeat Home has started it again or
        reads "error" with the proxy released, and stays so. Without a core to kill, Home
        must read "error" with the proxy released already."""
        for core in machine.cores():
            os.kill(core, signal.SIGKILL)
            wait_until(lambda: not pid_alive(core), 10, "the core outlived kill -9")
        outcome = wait_until(
            lambda: honest_outcome(session, machine), CRASH_FOUND_S,
            lambda: f"{CRASH_FOUND_S} s after the core died Home shows "
                    f"{state_of(session, STATUS)} with the proxy {machine.proxy()} and cores "
                    f"{machine.cores()}")
        time.sleep(2)
        self.assertEqual(honest_outcome(session, machine), outcome)
        return outcome


class ConnectCrossedTest(HonestHome):
    """A node choice or a routing change while a connect waits for the system proxy runs
    after the connect; nothing is left "connecting"."""

    def test_a_choice_made_while_the_proxy_is_being_set_runs_after_the_connect(self):
        cases = [
            ("node-sheet", self.pick_second_node, "2"),
            ("routing-mode", self.pick_video_only, None),
        ]
        for name, act, node_id in cases:
            with self.subTest(name), RealWindow(f"connection-crossed-{name}") as window:
                machine = Machine(window)
                session = home_on_own_ports(window)
                with connect_held(window, session, 6):
                    act(session)
                wait_status(session, "connected", 45)
                # The connect's first beat goes out at once, but a beat drops what it has not
                # sent when the session changes under it, and the crossing change (run after
                # the connect) does: on a loaded machine it often lands before the beat's
                # request. The keep-alive then beats a period later.
                wait_until(lambda: heartbeats(window), HEARTBEAT_S + 20,
                           "connected without a heartbeat for a whole period")
                self.assertTrue(session.find('[data-test="connect-button"]').is_enabled())
                if node_id is not None:
                    wait_until(lambda: session.find('[data-test="current-node"]')
                               .attribute("data-node-id") == node_id, 30,
                               "the choice made during the connect was lost")
                # The choice shows at once; the core it restarts on the same port may still be
                # coming up (on a loaded machine the choice runs well after the first beat).
                wait_status(session, "connected", 45)
                wait_until(lambda: listening(proxy_port(machine)), 30,
                           lambda: f"the proxy is left where nothing listens: {machine.proxy()}")
                window.screenshot("settled")

    @staticmethod
    def pick_second_node(session):
        open_node_sheet(session)
        session.find('[data-test="node-item"][data-node-id="2"]').click()

    @staticmethod
    def pick_video_only(session):
        session.find('[data-test="proxy-mode-videoOnly"]').click()


class ReconnectDuringFirstBeatTest(HonestHome):
    def test_a_quick_reconnect_while_the_first_beat_is_out_keeps_the_keep_alive(self):
        with RealWindow("connection-reconnect") as window:
            machine = Machine(window)
            session = home_on_own_ports(window)
            # The connect's first beat is answered 10 s late.
            window.service.reply("/api/v1/client/heartbeat", delay_ms=10000, times=1)
            connect(session)
            wait_until(lambda: heartbeats(window), 20, "no heartbeat went out")
            disconnect(session)
            connect(session)
            self.kill_core_and_expect_the_truth(window, session, machine)


class LeaveHomeTest(HonestHome):
    def test_home_left_for_settings_and_shown_again_still_watches_the_core(self):
        cases = [("after-connect", False), ("during-connect", True)]
        for name, during in cases:
            with self.subTest(name), RealWindow(f"connection-leave-{name}") as window:
                machine = Machine(window)
                session = home_on_own_ports(window)
                if during:
                    with connect_held(window, session, 6):
                        leave_home_and_come_back(session)
                else:
                    connect(session)
                    leave_home_and_come_back(session)
                wait_status(session, "connected", 45)
                window.screenshot("back-home")
                self.kill_core_and_expect_the_truth(window, session, machine)


class RelayFailedChoiceTest(HonestHome):
    def test_a_failed_node_choice_in_relay_mode_leaves_the_crash_check_on(self):
        with RealWindow("connection-relay-offline") as window:
            machine = Machine(window)
            window.service.control("/__stand-in/client-config", {"relays": True})
            session = home_on_own_ports(window)
            connect(session)
            # Node 4 is in maintenance.
            open_node_sheet(session)
            session.find('[data-test="node-item"][data-node-id="4"]').click()
            session.wait_gone('[data-test="node-sheet-switching"]', timeout_s=30)
            window.screenshot("offline-node")
            if session.find_all('[data-test="node-sheet"]'):
                session.find('[data-test="node-sheet-close"]').click()
                session.wait_gone('[data-test="node-sheet"]')
            self.kill_core_and_expect_the_truth(window, session, machine)


class ForcedDisconnectTest(HonestHome):
    def test_a_forced_disconnect_whose_proxy_release_fails_says_so_and_tries_again(self):
        with RealWindow("connection-forced") as window:
            machine = Machine(window)
            session = home_on_own_ports(window)
            # The connect's first beat orders the disconnect, 6 s late; by then the proxy
            # store refuses every change.
            window.service.control("/__stand-in/heartbeat", {"replies": [
                {"force_disconnect": True, "disconnect_reason": "account_banned"}]})
            window.service.reply("/api/v1/client/heartbeat", delay_ms=6000, times=1)
            connect(session)
            refused = os.path.join(window.machine.root, "host", "inet", "fail-set")
            open(refused, "w").close()
            wait_until(lambda: state_of(session, STATUS) != "connected", 20,
                       "the forced disconnect did not come")
            wait_status(session, "error", 15)
            self.assertTrue(machine.proxy_on(), "the proxy was released through a refusing store")
            self.assertTrue(session.find('[data-test="home-error"]').text.strip())
            window.screenshot("release-failed")

            # Once the store takes changes again, the next click gives the proxy back.
            os.remove(refused)
            press_connect(session)
            wait_until(lambda: not machine.proxy_on() or
                       (state_of(session, STATUS) == "connected" and
                        listening(proxy_port(machine))), 30,
                       lambda: f"the proxy stays on a dead port: {machine.proxy()}")


if __name__ == "__main__":
    unittest.main()
