"""Onboarding, sign-in and the close button in the real window, against the stand-in service:
what a user meets from a fresh profile to the signed-in frame, across restarts."""

import subprocess
import time
import unittest
import urllib.parse

import x11
from webdriver import WebDriverError, wait_until
from window_fixture import DESKTOP, START_TIMEOUT_S, RealWindow

EMAIL = "demo@example.com"
PASSWORD = "demo-password"


def route(session):
    try:
        return session.execute("return location.pathname")
    except WebDriverError:
        return None  # between two pages


def wait_route(session, path, timeout_s=20):
    wait_until(lambda: route(session) == path, timeout_s,
               lambda: f"the page did not reach {path} (it shows {route(session)})")


def invoke(session, command):
    return session.execute_async("""
        const done = arguments[arguments.length - 1];
        window.__NORTWICK_IPC__.invoke(arguments[0], {}).then(done, (e) => done({error: String(e)}));
    """, command)


def device_identity(session):
    """What the page says of this device in a sign-in: the native side's machine id and name."""
    return {"device_id": invoke(session, "get_machine_id"), "device_type": "linux",
            "device_name": invoke(session, "get_hostname")}


def agree_to_terms(session):
    session.wait_for('[data-test="onboarding"]')
    session.find('[data-test="onboarding-agree"]').click()
    wait_route(session, "/login")
    return session.wait_for('[data-test="login-card"]')


def sign_in(session, email=EMAIL, password=PASSWORD):
    session.wait_for('[data-test="login-email"]').send_keys(email)
    session.find('[data-test="login-password"]').send_keys(password)
    session.find('[data-test="login-submit"]').click()


class SignInJourneyTest(unittest.TestCase):
    def test_a_fresh_profile_agrees_signs_in_and_stays_signed_in_after_a_restart(self):
        with RealWindow("sign-in") as window:
            session = window.start_client()
            wait_route(session, "/onboarding")
            session.wait_for('[data-test="onboarding-agree"]')
            window.screenshot("onboarding")

            agree_to_terms(session)
            self.assertEqual(session.execute("return localStorage.getItem('terms-accepted')"), "1")
            window.screenshot("login")

            sign_in(session)
            session.wait_for('[data-test="app-frame"]')
            wait_route(session, "/")
            window.screenshot("signed-in")

            # The service heard this device describe itself with the sign-in.
            logins = window.service.log("/auth/login")
            self.assertEqual(len(logins), 1)
            self.assertEqual(logins[0]["body"], {"email": EMAIL, "password": PASSWORD,
                                                 "lang": "en", **device_identity(session)})

            # A new start restores the session from the store file: no second sign-in.
            window.stop_client()
            session = window.start_client()
            session.wait_for('[data-test="app-frame"]')
            wait_route(session, "/")
            self.assertEqual(session.find_all('[data-test="login-card"]'), [])
            self.assertEqual(len(window.service.log("/auth/login")), 1)
            window.screenshot("restarted")

    def test_a_session_revoked_by_the_service_ends_on_the_sign_in_page_at_the_next_start(self):
        with RealWindow("revoked") as window:
            session = window.start_client()
            agree_to_terms(session)
            sign_in(session)
            session.wait_for('[data-test="app-frame"]')
            window.stop_client()

            window.service.control("/__stand-in/account", {})  # revokes every token
            session = window.start_client()
            wait_until(lambda: window.service.log("/auth/refresh"), 20,
                       "the refused profile request was not followed by a refresh")
            wait_until(lambda: session.execute("return localStorage.getItem('nw-auth')") is None,
                       10, "the refused refresh did not end the session")
            wait_route(session, "/login")
            error = session.wait_for('[data-test="login-error"]')
            self.assertEqual(error.text, "Your session has expired. Please log in again.")
            self.assertGreaterEqual(len(window.service.log("/auth/refresh")), 1)
            window.screenshot("revoked")


def login_error(session):
    return session.execute(
        "return document.querySelector('[data-test=\"login-error\"]')?.textContent.trim() ?? null")


class SignInThatHoldsTest(unittest.TestCase):
    def test_the_address_is_checked_as_typed_and_a_completed_sign_in_reaches_home_once(self):
        with RealWindow("sign-in-holds") as window:
            session = window.start_client()
            agree_to_terms(session)
            field = session.wait_for('[data-test="login-email"]')

            # Blanks are what was typed: not an empty field, but no address either.
            field.send_keys("   ")
            session.find('[data-test="login-password"]').send_keys(PASSWORD)
            session.find('[data-test="login-submit"]').click()
            wait_until(lambda: login_error(session) == "Please enter a valid email address", 10,
                       "the address was not refused")
            self.assertEqual(window.service.log("/auth/login"), [])

            # A padded address passes the check and is sent as typed.
            field.clear()
            field.send_keys(f"  {EMAIL}  ")
            session.find('[data-test="login-submit"]').click()
            wait_until(lambda: window.service.log("/auth/login"), 15, "nothing was sent")
            self.assertEqual(window.service.log("/auth/login")[0]["body"]["email"], f"  {EMAIL}  ")
            wait_until(lambda: login_error(session) == "Incorrect email or password", 15,
                       "the refusal is not shown")
            wait_until(lambda: field.is_enabled(), 10, "the form stayed busy")

            # Signed in, then the node configuration fails: the session stands, Home shows, and
            # the service saw one more sign-in, not one per retry.
            window.service.reply("/api/v1/client/config", status=500,
                                 body={"success": False,
                                       "error": {"code": "INTERNAL_ERROR", "message": "db down"}})
            field.clear()
            field.send_keys(EMAIL)
            session.find('[data-test="login-submit"]').click()
            session.wait_for('[data-test="app-frame"]', timeout_s=20)
            wait_route(session, "/")
            self.assertIsNotNone(session.execute("return localStorage.getItem('nw-auth')"))
            time.sleep(2)
            self.assertEqual(len(window.service.log("/auth/login")), 2)
            self.assertEqual(route(session), "/")
            window.screenshot("home-without-nodes")


class DeviceLimitTest(unittest.TestCase):
    def test_the_dialog_removes_devices_until_there_is_room_and_signs_in_again(self):
        devices = [{"id": n, "device_id": f"other-{n}", "device_name": f"Laptop {n}",
                    "device_type": "windows", "last_login_at": "2026-12-01T08:30:00Z",
                    "last_ip": f"10.0.0.{n}", "is_online": n == 7} for n in (7, 8, 9)]
        with RealWindow("device-limit") as window:
            window.service.control("/__stand-in/account", {
                "email": EMAIL, "password": PASSWORD, "max_devices": 2, "devices": devices})
            session = window.start_client()
            agree_to_terms(session)
            sign_in(session)

            session.wait_for('[data-test="device-limit-dialog"]')
            rows = session.find_all('[data-test="device-limit-row"]')
            self.assertEqual([row.attribute("data-device-id") for row in rows], ["7", "8", "9"])
            self.assertIn("Laptop 7", rows[0].text)
            self.assertIn("IP: 10.0.0.7", rows[0].text)
            self.assertEqual(session.find_all('[data-test="login-error"]'), [])
            window.screenshot("dialog")

            # Three devices and room for two: one removal is not enough.
            session.find('[data-test="device-limit-row"][data-device-id="7"] '
                         '[data-test="device-limit-remove"]').click()
            wait_until(lambda: len(session.find_all('[data-test="device-limit-row"]')) == 2, 15,
                       "the removed device stayed in the list")
            self.assertTrue(session.find('[data-test="device-limit-dialog"]').is_displayed())
            self.assertEqual(len(window.service.log("/auth/login")), 1)

            session.find('[data-test="device-limit-row"][data-device-id="8"] '
                         '[data-test="device-limit-remove"]').click()
            session.wait_for('[data-test="app-frame"]', timeout_s=20)
            wait_route(session, "/")
            self.assertEqual(session.find_all('[data-test="device-limit-dialog"]'), [])
            window.screenshot("signed-in")

            removals = [entry["body"] for entry in window.service.log("/auth/remove-device")]
            self.assertEqual(removals, [
                {"email": EMAIL, "password": PASSWORD, "device_id": 7},
                {"email": EMAIL, "password": PASSWORD, "device_id": 8},
            ])
            self.assertEqual(len(window.service.log("/auth/login")), 2)


class RegistrationTest(unittest.TestCase):
    def test_a_sent_code_fills_the_field_and_the_registration_signs_in(self):
        with RealWindow("register") as window:
            session = window.start_client()
            agree_to_terms(session)
            session.find('[data-test="login-to-register"]').click()
            wait_route(session, "/register")
            session.wait_for('[data-test="register-email"]').send_keys("new@example.com")
            session.find('[data-test="register-send-code"]').click()
            code_field = session.find('[data-test="register-code"]')
            code = wait_until(lambda: code_field.property("value"), 15,
                              "the sent code did not reach the code field")
            self.assertEqual(window.service.log("/auth/send-code")[0]["body"],
                             {"email": "new@example.com", "purpose": "register"})
            session.find('[data-test="register-password"]').send_keys("new-password")
            session.find('[data-test="register-confirm-password"]').send_keys("new-password")
            window.screenshot("form")
            session.find('[data-test="register-submit"]').click()
            session.wait_for('[data-test="app-frame"]')
            wait_route(session, "/")

            body = window.service.log("/auth/register")[0]["body"]
            self.assertEqual(body, {"email": "new@example.com", "password": "new-password",
                                    "code": code, "lang": "en", **device_identity(session)})


class BrowserSignInTest(unittest.TestCase):
    def test_the_browser_page_opens_with_a_session_that_the_poll_turns_into_a_sign_in(self):
        with RealWindow("browser-sign-in") as window:
            session = window.start_client()
            agree_to_terms(session)
            session.find('[data-test="signin-google"]').click()
            url = wait_until(lambda: window.machine.opened_urls(), 15,
                             "the system browser was not asked to open a page")[0]
            prefix = f"https://{window.service.host}/api/v1/auth/google?desktop_session_id="
            self.assertTrue(url.startswith(prefix), url)
            session_id = urllib.parse.unquote(url[len(prefix):])
            self.assertEqual(
                session.find('[data-test="signin-google"]').attribute("data-waiting"), "true")
            wait_until(lambda: window.service.log("/auth/oauth-poll"), 15, "no poll came")
            polled = urllib.parse.parse_qs(window.service.log("/auth/oauth-poll")[0]["query"])
            self.assertEqual(polled, {"session_id": [session_id]})
            window.screenshot("waiting")

            window.service.control("/__stand-in/oauth",
                                   {"session_id": session_id, "token": "one-time-token"})
            session.wait_for('[data-test="app-frame"]', timeout_s=20)
            wait_route(session, "/")
            verified = window.service.log("/auth/verify-web-login-token")
            self.assertEqual(len(verified), 1)
            self.assertEqual(verified[0]["body"], {"token": "one-time-token", "lang": "en",
                                                   **device_identity(session)})


class RegionPickerTest(unittest.TestCase):
    def test_a_region_chosen_in_the_picker_is_kept_and_reloads_the_nodes_for_it(self):
        with RealWindow("region") as window:
            session = window.start_client()
            agree_to_terms(session)
            sign_in(session)
            session.wait_for('[data-test="app-frame"]')
            session.find('[data-test="nav-settings"]').click()
            wait_route(session, "/settings")
            configs_before = len(window.service.log("/client/config"))

            session.wait_for('[data-test="settings-region"]').click()
            session.wait_for('[data-test="region-picker"]')
            session.find('[data-test="region-search"]').send_keys("Japan")
            wait_until(lambda: [row.attribute("data-code") for row in
                                session.find_all('[data-test="region-row"]')] == ["JP"], 10,
                       "the search did not narrow the list to Japan")
            window.screenshot("picker-en")
            session.find('[data-test="region-row"][data-code="JP"]').click()

            wait_until(lambda: not session.find_all('[data-test="region-picker"]'), 10,
                       "the picker stayed open after a choice")
            stored = lambda: session.execute(
                "return JSON.parse(localStorage.getItem('app_settings') || '{}').countryCode")
            wait_until(lambda: stored() == "JP", 10, "the chosen region was not kept")
            wait_until(lambda: any("country_code=JP" in entry["query"] for entry in
                                   window.service.log("/client/config")[configs_before:]), 20,
                       "the node configuration was not asked for the chosen region")
            wait_until(lambda: "Japan" in session.find('[data-test="settings-region"]').text, 30,
                       "the region row does not name the chosen region once the reload is done")

            # The choice outlives a restart; the picker reads right to left in Arabic.
            window.stop_client()
            session = window.start_client()
            session.wait_for('[data-test="app-frame"]')
            self.assertEqual(stored(), "JP")
            session.execute("""
                const settings = JSON.parse(localStorage.getItem('app_settings') || '{}');
                localStorage.setItem('app_settings', JSON.stringify({...settings, language: 'ar', languageMode: 'manual'}));
            """)
            window.stop_client()
            session = window.start_client()
            session.wait_for('[data-test="nav-settings"]').click()
            wait_route(session, "/settings")
            session.wait_for('[data-test="settings-region"]').click()
            session.wait_for('[data-test="region-picker"]')
            self.assertEqual(session.execute("return document.documentElement.dir"), "rtl")
            window.screenshot("picker-ar")


class CloseButtonTest(unittest.TestCase):
    def test_the_first_close_asks_minimize_hides_and_the_next_close_hides_at_once(self):
        with RealWindow("close") as window, x11.Display(window.display.name) as display:
            session = window.start_client()
            agree_to_terms(session)
            main = wait_until(lambda: display.find("Tidemark"), START_TIMEOUT_S,
                              "the main window is not on the display")
            self.assertTrue(display.is_shown(main))

            display.press_close(main)
            session.wait_for('[data-test="close-hint-dialog"]')
            self.assertTrue(display.is_shown(main), "the first close hid the window")
            window.screenshot("close-hint")

            # Clicked from the page: a WebDriver click waits for a frame that a hidden window
            # never draws.
            session.execute("document.querySelector('[data-test=\"close-hint-minimize\"]').click();")
            wait_until(lambda: not display.is_shown(main), 10, "Minimize to tray left it shown")
            self.assertEqual(session.execute("return localStorage.getItem('close-hint-shown')"),
                             "1")
            self.assertEqual(len(window.client_pids()), 1, "the client ended")

            # A second start shows the running client's window again...
            second = subprocess.run([DESKTOP], env=window.machine.environment(
                window.display, window.service), timeout=START_TIMEOUT_S,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.assertEqual(second.returncode, 0)
            wait_until(lambda: display.is_shown(main), 10, "the second start did not show it")

            # ...and its close button now hides it without asking.
            display.press_close(main)
            wait_until(lambda: not display.is_shown(main), 10, "the next close left it shown")
            self.assertEqual(session.find_all('[data-test="close-hint-dialog"]'), [])
            self.assertEqual(len(window.client_pids()), 1, "the client ended")


if __name__ == "__main__":
    unittest.main()
