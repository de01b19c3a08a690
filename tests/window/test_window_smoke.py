"""The real nortwick-desktop window under WebDriver: the page loads in the client's own main
window, elements are found, scripts run and reach both the native side and the stand-in
service, and the page is drawn in a left-to-right and a right-to-left language."""

import os
import unittest

import x11
from webdriver import WebDriverError, wait_until
from window_fixture import RealWindow, VirtualDisplay

# Sets the language through the settings the page reads at start, then reloads the page.
SET_LANGUAGE = """
localStorage.setItem('app_settings', JSON.stringify({language: arguments[0], languageMode: 'manual'}));
location.reload();
return true;
"""



def page_language(session):
    """[lang, dir] of the page shown; None while a navigation is under way."""
    try:
        return session.execute("return document.readyState === 'complete' ? "
                               "[document.documentElement.lang, document.documentElement.dir] : null")
    except WebDriverError:
        return None


class WindowSmokeTest(unittest.TestCase):
    def test_the_display_takes_a_client_right_after_its_last_one_left(self):
        # A test stops its client and starts the next at once; an X server that resets when its
        # last client leaves refuses a client that comes while it resets.
        display = VirtualDisplay().start()
        try:
            refused = 0
            for _ in range(100):
                try:
                    x11.Display(display.name).close()
                except RuntimeError:
                    refused += 1
            self.assertEqual(refused, 0)
        finally:
            display.stop()

    def test_the_window_runs_under_automation_and_draws_both_directions(self):
        with RealWindow("smoke") as window:
            session = window.start_client()
            self.assertEqual(len(window.client_pids()), 1, "the driver started one client")

            # The session drives the client's own window and page, not a window of its own.
            self.assertEqual(session.url.split("/")[:3], ["nortwick:", "", "localhost"])
            self.assertEqual(session.title, "Tidemark")
            self.assertTrue(session.wait_for("#app").is_displayed())
            self.assertTrue(session.execute("return navigator.webdriver === true"))

            # A script reaches the native side through the page's bridge...
            version = session.execute_async("""
                const done = arguments[arguments.length - 1];
                window.__NORTWICK_IPC__.invoke('get_version', {}).then(done, (e) => done('failed: ' + e));
            """)
            self.assertEqual(version, "1.0.13")
            # ...and the stand-in service over HTTPS, trusted through the test CA alone.
            answer = session.execute_async("""
                const done = arguments[arguments.length - 1];
                (async () => {
                  const base = await window.__NORTWICK_IPC__.invoke('get_api_base_url', {});
                  const reply = await fetch(base + '/client/geoip?probe=1');
                  return {base, status: reply.status, body: await reply.json()};
                })().then(done, (e) => done({error: String(e)}));
            """)
            self.assertEqual(answer.get("base"), window.service.base, answer)
            self.assertEqual(answer.get("status"), 200, answer)
            self.assertEqual(answer["body"]["data"]["country_code"], "US")
            received = [(r["method"], r["query"]) for r in window.service.log("/client/geoip")]
            self.assertEqual(received.count(("GET", "probe=1")), 1, received)

            for language, direction in (("en", "ltr"), ("ar", "rtl")):
                session.execute(SET_LANGUAGE, language)
                wait_until(lambda: page_language(session) == [language, direction], 15,
                           f"the page did not start in {language}")
                # The start page itself, not the frame that shows while its module loads.
                session.wait_for('[data-test="onboarding"]')
                path = window.screenshot(language)
                with open(path, "rb") as picture:
                    self.assertEqual(picture.read(8), b"\x89PNG\r\n\x1a\n")
                self.assertGreater(os.path.getsize(path), 10_000, "the picture has content")

            window.stop_client()
            self.assertEqual(window.client_pids(), [])


if __name__ == "__main__":
    unittest.main()
