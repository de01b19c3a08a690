"""The window tells the machine's truth when it has to outlive the page that knew it, in the real
window against the stand-in service, the fake core, the stand-in proxy store and firewall: the
page's web process killed, the guard killed, cores that die right after their start, a reload
during a connect, a release that keeps failing (after a disconnect, a sign-out, a repair of the
proxy), and a failed node choice in relay mode.

At rest, the system proxy is ours only while Home reads "connected" (or "error" with a release
owed), a core is shown running only while one runs, and whatever is owed is said where the user
is and done once the machine lets it."""

import contextlib
import os
import signal
import socket
import time
import unittest

import x11
from test_window_connection import (STATUS, HonestHome, connect_held, go_to, home_on_own_ports,
                                    listening, proxy_port)
from test_window_home import (Machine, connect, heartbeats, invoke, open_node_sheet,
                              press_connect, reload_with_settings, start_in, state_of)
from test_window_pages import answer_dialog, enter_port, open_page
from test_window_sign_in import agree_to_terms, route, sign_in, wait_route
from webdriver import WebDriverError, wait_until
from window_fixture import RealWindow, _children, _exe, free_ports, pid_alive

# A page that starts again (reload, new web process) draws and reads the machine within this.
PAGE_BACK_S = 10
# The client starts a guard that ended while a lease is held again within this.
GUARD_BACK_S = 5
# The longest a shown state may claim a core that does not run.
LIE_LIMIT_S = 5
# A core that ends is reported at once; the page's crash path (a restart that must listen within
# 3 s, or the restart-failure path) has settled within this.
CORE_END_S = 20
# The proxy watchdog's period, and an owed release's retry period.
WATCHDOG_S = 15
# A release owed is done within this once the machine takes it again.
OWED_DONE_S = 30
# Shown states that claim a running core.
CLAIMS_A_CORE = ("connected", "proxyReady")
# Shown states of an operation under way.
UNDER_WAY = ("connecting", "disconnecting", "starting")

# Every state Home's status takes from now on (until the page goes), in order.
FOLLOW_STATES = """
const status = document.querySelector('[data-test="connection-status"]');
window.__states = [status.dataset.state];
new MutationObserver(() => window.__states.push(status.dataset.state))
    .observe(status, {attributes: true, attributeFilter: ['data-state']});
return true;
"""


def client_log(window, tail_lines=15):
    path = os.path.join(window.machine.app_data_dir, "logs", "nortwick.log")
    try:
        with open(path, encoding="utf-8", errors="replace") as log:
            return "".join(log.readlines()[-tail_lines:])
    except OSError as error:
        return f"({error})"


def text_or_none(session, css):
    try:
        found = session.find_all(css)
        return found[0].text.strip() if found else None
    except (WebDriverError, OSError):
        return None


def what_was_seen(window, machine, session):
    """What the page, the core, the proxy store, the firewall and the log showed, for a
    failure's message."""
    if session is None:
        page = "page not asked (no driver session)"
    else:
        try:
            where = route(session)
        except OSError as error:
            where = f"(no answer: {error})"
        page = (f"page at {where}: status {state_of(session, STATUS)}, "
                f"error {text_or_none(session, '[data-test=home-error]')!r}, "
                f"owed {text_or_none(session, '[data-test=connection-owed]')!r}")
    return (f"{page}; cores {machine.cores()} (socks port {core_port(machine)}), guards "
            f"{machine.guards()}, proxy {machine.proxy()}{listener_note(machine)}, "
            f"rules {machine.rule_names()}; end of the client's log:\n{client_log(window)}")


def listener_note(machine):
    if not machine.proxy_on():
        return ""
    return " (something listens there)" if listening(proxy_port(machine)) else \
        " (nothing listens there)"


def core_port(machine):
    """The socks port of the one running core; None without exactly one."""
    try:
        return machine.inbound_port("socks")
    except (AssertionError, OSError, ValueError, KeyError):
        return None


def proxy_is_ours(machine):
    """The system proxy is on, on loopback, on the port where the running core listens."""
    if not machine.proxy_on():
        return False
    host, _, port = machine.proxy()["proxy_server"].rpartition(":")
    live = core_port(machine)
    return host == "127.0.0.1" and live is not None and int(port) == live and listening(live)


def truthful_at_rest(session, machine):
    """The shown state if it is a state of rest that matches the machine: "connected" exactly
    while the proxy is ours on a live core; else None."""
    shown = state_of(session, STATUS)
    if shown is None or shown in UNDER_WAY:
        return None
    ours = proxy_is_ours(machine)
    if shown == "connected":
        return shown if ours else None
    if ours or (machine.proxy_on() and not listening(proxy_port(machine))):
        return None  # our proxy, or one on a dead port, under a status that does not say so
    if shown == "proxyReady" and not machine.cores():
        return None
    return shown


def user_text(text):
    """A failure text a user can read: present, and no programming residue."""
    return bool(text) and not any(junk in text for junk in ("undefined", "[object", "null"))


def web_processes(window):
    """The web processes of the running client."""
    found = []
    for client in window.client_pids():
        for child in _children(client):
            if os.path.basename(_exe(child) or "").startswith("WebKitWebProcess"):
                found.append(child)
    return found


def sign_in_fresh(window, settings):
    """A fresh profile with these settings, signed in, on Home (whatever it shows)."""
    session = window.start_client()
    session.wait_for('[data-test="onboarding"]')
    reload_with_settings(session, settings)
    agree_to_terms(session)
    sign_in(session)
    session.wait_for('[data-test="home-page"]', timeout_s=20)
    return session


@contextlib.contextmanager
def connected_home(name, relays=False):
    """A window signed in on ports of its own and connected from Home: (window, machine,
    session)."""
    with RealWindow(name) as window:
        if relays:
            window.service.control("/__stand-in/client-config", {"relays": True})
        session = home_on_own_ports(window)
        connect(session)
        yield window, Machine(window), session


class LieWatch:
    """Samples what Home shows beside the running cores, and the longest stretch for which a
    shown state claimed a core while none ran."""

    def __init__(self, session, machine):
        self.session = session
        self.machine = machine
        self.longest = 0.0
        self.longest_state = None
        self._since = None
        self.states = []

    def sample(self):
        shown = state_of(self.session, STATUS)
        now = time.monotonic()
        if not self.states or self.states[-1] != shown:
            self.states.append(shown)
        if shown in CLAIMS_A_CORE and not self.machine.cores():
            if self._since is None:
                self._since = now
            if now - self._since > self.longest:
                self.longest, self.longest_state = now - self._since, shown
        else:
            self._since = None
        return shown

    def until(self, settled, timeout_s, interval_s=0.2):
        """Samples until settled() holds (answers it) or timeout_s passed (answers None)."""
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            self.sample()
            answer = settled()
            if answer:
                return answer
            time.sleep(interval_s)
        return None

    def check(self, test):
        test.assertLessEqual(
            self.longest, LIE_LIMIT_S,
            f"Home showed {self.longest_state} without a core for {self.longest:.1f} s "
            f"(states seen: {self.states})")


class WebProcessKilledTest(HonestHome):
    # The driver ends its session when the page's web process dies ("session deleted because of
    # page crash or hang"), so what the new page does is read from the client's log, its
    # processes and the machine.
    def test_the_window_draws_again_tells_the_truth_and_keeps_watching_the_core(self):
        with connected_home("machine-web-process") as (window, machine, session):
            wait_until(lambda: heartbeats(window), 20, "connected without a heartbeat")
            (client,) = window.client_pids()
            window.screenshot("before-the-kill")
            killed = web_processes(window)
            self.assertTrue(killed, "the client has no web process to kill")
            for pid in killed:
                os.kill(pid, signal.SIGKILL)
            wait_until(lambda: not any(pid_alive(pid) for pid in killed), 10,
                       "a web process outlived kill -9")

            # A new page process, and a page that read the machine again and found the
            # connection it had.
            def back_and_true():
                fresh = [pid for pid in web_processes(window) if pid not in killed]
                log = client_log(window, tail_lines=200)
                after = log[log.rfind("the page is loaded again"):] if "the page is loaded again" in log else ""
                return fresh and "已恢复连接状态" in after and proxy_is_ours(machine)
            wait_until(back_and_true, PAGE_BACK_S,
                       lambda: f"{PAGE_BACK_S} s after its web process was killed: "
                               f"{what_was_seen(window, machine, None)}")
            self.assertEqual(window.client_pids(), [client], "the client itself went")

            # The new page keeps the connection alive: a core that dies now is started again.
            (core,) = machine.cores()
            os.kill(core, signal.SIGKILL)
            wait_until(lambda: not pid_alive(core), 10, "the core outlived kill -9")
            wait_until(lambda: machine.cores() and core not in machine.cores() and
                       proxy_is_ours(machine), CORE_END_S,
                       lambda: f"{CORE_END_S} s after the core died under the new page: "
                               f"{what_was_seen(window, machine, None)}")


class GuardKilledTest(unittest.TestCase):
    def test_a_killed_guard_runs_again_at_once_and_still_gives_the_proxy_back(self):
        with connected_home("machine-guard") as (window, machine, session):
            (guard,) = machine.guards()
            os.kill(guard, signal.SIGKILL)
            wait_until(lambda: not pid_alive(guard), 10, "the guard outlived kill -9")
            (new_guard,) = wait_until(
                lambda: [pid for pid in machine.guards() if pid != guard], GUARD_BACK_S,
                lambda: f"no guard runs {GUARD_BACK_S} s after it was killed: "
                        f"{what_was_seen(window, machine, session)}")
            self.assertEqual(truthful_at_rest(session, machine), "connected",
                             what_was_seen(window, machine, session))
            # A guard that runs may not watch yet: the client notes when it is ready. (Without
            # that note, the check below still tells whether it watches.)
            ready = f"[proxy-guard] ready pid={new_guard}"
            deadline = time.monotonic() + GUARD_BACK_S
            while ready not in client_log(window, 60) and time.monotonic() < deadline:
                time.sleep(0.1)

            # The new guard holds the lease: a client that dies now leaves no proxy behind.
            (client,) = window.client_pids()
            os.kill(client, signal.SIGKILL)
            wait_until(lambda: not machine.proxy_on(), 20,
                       lambda: f"the new guard left the proxy on: {machine.proxy()}, "
                               f"guards {machine.guards()}")


def hold_port(port, attempts_s=2):
    """A listener of the test's own on 127.0.0.1:port once the port is free (within
    attempts_s); None when something else holds it all that time."""
    deadline = time.monotonic() + attempts_s
    while time.monotonic() < deadline:
        squatter = socket.socket()
        try:
            squatter.bind(("127.0.0.1", port))
            squatter.listen(4)
            return squatter
        except OSError:
            squatter.close()
            time.sleep(0.001)
    return None


class CoresThatDieTest(unittest.TestCase):
    def settles_with_a_clear_error(self, window, machine, session, watch):
        """Home comes to rest with a text a user reads, no core claimed, no proxy on a dead
        port, and stays so."""
        def settled():
            shown = state_of(session, STATUS)
            text = text_or_none(session, '[data-test="home-error"]')
            if shown in CLAIMS_A_CORE or shown in UNDER_WAY or not user_text(text):
                return None
            if machine.proxy_on():
                return None
            return shown, text
        outcome = watch.until(settled, 60)
        if outcome is None:
            self.fail(f"Home did not settle with an error: "
                      f"{what_was_seen(window, machine, session)} (states seen: {watch.states})")
        watch.until(lambda: None, 4)
        self.assertEqual(settled(), outcome, what_was_seen(window, machine, session))
        watch.check(self)
        return outcome

    def test_every_core_dying_300_ms_after_its_start_is_never_shown_running(self):
        with RealWindow("machine-cores-die") as window:
            machine = Machine(window)
            window.machine.set_core_knobs({"crashAfterMs": 300})
            session = sign_in_fresh(window, {"localPort": free_ports(4)})
            watch = LieWatch(session, machine)
            # Home starts a core ahead of a connect; it dies at once and must not be shown.
            watch.until(lambda: None, 15)
            watch.check(self)
            window.screenshot("before-connect")

            press_connect(session, timeout_s=30)
            self.settles_with_a_clear_error(window, machine, session, watch)
            self.assertEqual(machine.rule_names(), [])
            window.screenshot("error")

    def test_a_core_port_taken_before_the_restart_ends_in_an_error_not_connected(self):
        with connected_home("machine-port-taken") as (window, machine, session):
            port = core_port(machine)
            squatter = None
            # The test takes the port between the death and the restart; a restart that was
            # quicker is killed again, a few times at most.
            for _ in range(5):
                for core in machine.cores():
                    os.kill(core, signal.SIGKILL)
                squatter = hold_port(port)
                if squatter is not None:
                    break
                wait_until(machine.cores, CORE_END_S, "the port was held, but by no core")
            self.assertIsNotNone(squatter, f"port {port} could not be taken after a core died")
            try:
                watch = LieWatch(session, machine)
                self.settles_with_a_clear_error(window, machine, session, watch)
                window.screenshot("port-taken")
            finally:
                squatter.close()

    def test_five_core_deaths_in_a_row_are_each_handled_at_once(self):
        with connected_home("machine-five-deaths") as (window, machine, session):
            for death in range(1, 6):
                (core,) = machine.cores()
                os.kill(core, signal.SIGKILL)
                wait_until(lambda: not pid_alive(core), 10, "the core outlived kill -9")
                watch = LieWatch(session, machine)
                outcome = watch.until(lambda: truthful_at_rest(session, machine), CORE_END_S)
                self.assertIsNotNone(
                    outcome, f"death {death}: {CORE_END_S} s later "
                             f"{what_was_seen(window, machine, session)}")
                watch.check(self)
                if outcome != "connected":
                    # Given up: the page says why and holds no proxy.
                    self.assertTrue(user_text(text_or_none(session, '[data-test="home-error"]')),
                                    what_was_seen(window, machine, session))
                    self.assertFalse(machine.proxy_on(), machine.proxy())
                    break
            window.screenshot("after-deaths")


class ReloadDuringConnectTest(HonestHome):
    def test_a_page_reloaded_while_the_proxy_is_being_set_ends_in_the_machines_truth(self):
        # What the new page does while the earlier page's set_proxy still waits for the lock.
        cases = [("plain", None), ("port-change", self.change_port)]
        for name, after_reload in cases:
            with self.subTest(name), RealWindow(f"machine-reload-{name}") as window:
                machine = Machine(window)
                session = home_on_own_ports(window)
                with connect_held(window, session, 8):
                    session.refresh()
                    session.wait_for('[data-test="home-page"]', timeout_s=20)
                    if after_reload is not None:
                        after_reload(session)
                # The earlier page's proxy change lands now, after the new page read the machine;
                # the state at rest is the one after it (a report waits for the commands before it).
                wait_until(lambda: invoke(session, "get_machine_state").get("pending") == 0, 20,
                           "the earlier page's proxy change did not end")
                shown = wait_until(lambda: truthful_at_rest(session, machine), 30,
                                   lambda: "after the reload Home does not match the machine: " +
                                           what_was_seen(window, machine, session))
                time.sleep(3)
                self.assertEqual(truthful_at_rest(session, machine), shown,
                                 what_was_seen(window, machine, session))
                window.screenshot("after-reload")
                if shown != "connected":
                    connect(session)
                wait_until(lambda: heartbeats(window), 20, "connected without a heartbeat")
                # The keep-alive runs on the new page.
                self.kill_core_and_expect_the_truth(window, session, machine)

    @staticmethod
    def change_port(session):
        """A new local port from the settings page, then back to Home."""
        open_page(session, "settings")
        enter_port(session, free_ports(4))
        wait_until(lambda: not session.find_all('[data-test="settings-port-applying"]'), 20,
                   "the port change did not end")
        go_to(session, "home", "/")
        session.wait_for('[data-test="home-page"]')


class DisconnectReleaseFailsTest(unittest.TestCase):
    def test_a_failed_release_shows_an_error_whose_click_finishes_the_disconnect(self):
        with connected_home("machine-disconnect") as (window, machine, session):
            refused = os.path.join(machine.host, "inet", "fail-set")
            open(refused, "w").close()
            session.execute(FOLLOW_STATES)
            press_connect(session)
            wait_until(lambda: state_of(session, STATUS) == "error" and
                       user_text(text_or_none(session, '[data-test="home-error"]')), 20,
                       lambda: "a disconnect whose release failed: " +
                               what_was_seen(window, machine, session))
            self.assertTrue(machine.proxy_on(), "the proxy was released through a refusing store")
            window.screenshot("release-failed")

            # A click while the store still refuses tries the release again, never a connect.
            press_connect(session)
            time.sleep(5)
            states = session.execute("return window.__states")
            self.assertNotIn("connecting", states, f"the click connected again: {states}")
            self.assertTrue(machine.proxy_on())
            self.assertEqual(state_of(session, STATUS), "error",
                             what_was_seen(window, machine, session))

            # Once the store heals, the owed release is done without another click.
            os.remove(refused)
            wait_until(lambda: not machine.proxy_on(), OWED_DONE_S,
                       lambda: f"{OWED_DONE_S} s after the store healed: " +
                               what_was_seen(window, machine, session))
            shown = wait_until(lambda: truthful_at_rest(session, machine), 10,
                               lambda: what_was_seen(window, machine, session))
            self.assertNotEqual(shown, "connected")
            states = session.execute("return window.__states")
            self.assertNotIn("connected", states[1:], f"connected again: {states}")


class WatchdogRepairFailsTest(unittest.TestCase):
    def test_a_proxy_that_cannot_be_taken_back_reads_error_until_the_repair_works(self):
        with connected_home("machine-watchdog") as (window, machine, session):
            ours = machine.proxy()
            # Another program sets its proxy, and the store refuses every change after it.
            store = os.path.join(machine.host, "inet", "per-connection-proxy.json")
            with open(store, "w", encoding="utf-8") as out:
                out.write('{"flags": 3, "proxy_server": "127.0.0.1:1", "proxy_bypass": ""}')
            refused = os.path.join(machine.host, "inet", "fail-set")
            open(refused, "w").close()
            wait_until(lambda: state_of(session, STATUS) == "error" and
                       user_text(text_or_none(session, '[data-test="home-error"]')),
                       WATCHDOG_S + 15,
                       lambda: "the watchdog's failed repair: " +
                               what_was_seen(window, machine, session))
            window.screenshot("repair-failed")

            # The watchdog goes on trying: once the store heals, the proxy is ours again.
            os.remove(refused)
            wait_until(lambda: truthful_at_rest(session, machine) == "connected",
                       2 * WATCHDOG_S + 10,
                       lambda: f"the store healed, ours was {ours}: " +
                               what_was_seen(window, machine, session))
            wait_until(lambda: not session.find_all('[data-test="home-error"]'), 10,
                       "the error stayed after the repair")


class SignOutReleaseFailsTest(unittest.TestCase):
    """A sign-out whose release fails: the sign-in page says it is owed, and the release is
    done from there once the machine takes it."""

    def test_the_sign_in_page_says_what_is_owed_and_it_is_done_once_it_can_be(self):
        cases = [
            # name, settings, what fails, whether it is still owed
            ("proxy", {}, lambda machine: open(os.path.join(
                machine.host, "inet", "fail-set"), "w").close(),
             lambda machine: machine.proxy_on()),
            ("kill-switch", {"killSwitch": True},
             lambda machine: machine.fail_firewall("fail-delete", block_rule(machine)),
             lambda machine: any(name.endswith("-Block-All") for name in machine.rule_names())),
        ]
        for name, settings, fail, owed in cases:
            with self.subTest(name), RealWindow(f"machine-sign-out-{name}") as window, \
                    x11.Display(window.display.name) as display:
                machine = Machine(window)
                session = start_in(window, {"localPort": free_ports(4), **settings})
                connect(session)
                if settings.get("killSwitch"):
                    wait_until(lambda: block_rule(machine), 15, "no block rule came")
                fail(machine)
                open_page(session, "settings")
                session.find('[data-test="settings-logout"]').click()
                answer_dialog(display, "Return")
                wait_route(session, "/login")
                session.wait_for('[data-test="login-card"]')
                self.assertTrue(owed(machine), "the failing release went through")
                session.wait_for('[data-test="connection-owed"]', timeout_s=WATCHDOG_S)
                window.screenshot("owed")

                # Healed: the sign-in page's retry gives the machine back.
                for folder in ("inet/fail-set", "firewall/fail-delete"):
                    path = os.path.join(machine.host, folder)
                    if os.path.isfile(path):
                        os.remove(path)
                    elif os.path.isdir(path):
                        for entry in os.listdir(path):
                            os.remove(os.path.join(path, entry))
                wait_until(lambda: not owed(machine) and not machine.proxy_on(), OWED_DONE_S,
                           lambda: f"{OWED_DONE_S} s after the machine healed: " +
                                   what_was_seen(window, machine, session))
                self.assertEqual(machine.cores(), [], "a core outlived the sign-out")
                self.assertEqual(machine.rule_names(), [])
                session.wait_gone('[data-test="connection-owed"]', timeout_s=10)
                self.assertEqual(route(session), "/login")


def block_rule(machine):
    for rule_name in machine.rule_names():
        if rule_name.endswith("-Block-All"):
            return rule_name
    return None


class RelayFailedChoiceCrashTest(HonestHome):
    def test_a_failed_choice_keeps_the_node_and_a_core_death_then_is_handled_at_once(self):
        with connected_home("machine-relay", relays=True) as (window, machine, session):
            current = session.find('[data-test="current-node"]').attribute("data-node-id")
            # Node 4 is in maintenance: the choice fails, and the node connected stays chosen.
            open_node_sheet(session)
            session.find('[data-test="node-item"][data-node-id="4"]').click()
            session.wait_gone('[data-test="node-sheet-switching"]', timeout_s=30)
            if session.find_all('[data-test="node-sheet"]'):
                session.find('[data-test="node-sheet-close"]').click()
                session.wait_gone('[data-test="node-sheet"]')
            window.screenshot("failed-choice")
            self.assertEqual(
                session.find('[data-test="current-node"]').attribute("data-node-id"), current)
            log = client_log(window, tail_lines=40)
            self.assertIn("节点选择失败", log)
            self.assertNotIn("已选择节点", log.rsplit("节点选择失败", 1)[1],
                             "the failed choice was taken as the selected node")
            shown = wait_until(lambda: truthful_at_rest(session, machine), 20,
                               lambda: what_was_seen(window, machine, session))

            for core in machine.cores():
                os.kill(core, signal.SIGKILL)
            watch = LieWatch(session, machine)
            outcome = watch.until(lambda: truthful_at_rest(session, machine), CORE_END_S)
            self.assertIsNotNone(outcome, f"{CORE_END_S} s after the core died (Home read "
                                          f"{shown}): {what_was_seen(window, machine, session)}")
            watch.check(self)


if __name__ == "__main__":
    unittest.main()
