"""The client's start on a machine that fails under it, on the real display: a data folder on a
read-only file system shows a message that names the folder, in the system's language, and the
program ends with status 1 once it is read."""

import os
import shutil
import subprocess
import unittest

import x11
from test_window_sign_in import agree_to_terms, sign_in, wait_route
from webdriver import wait_until
from window_fixture import ARTIFACTS, DESKTOP, START_TIMEOUT_S, RealWindow, _stop_process

# The dialog's title in each language the test starts in, with the system locale it sets.
TITLES = {
    "en": ("en_US.UTF-8", "Tidemark cannot start"),
    "ar": ("ar_EG.UTF-8", "تعذّر تشغيل Tidemark"),
}

# The data folder becomes a read-only mount in a mount namespace of the client's own, as a
# read-only data partition would be; the machine's own mounts are not touched.
READ_ONLY_START = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"'


class ReadOnlyDataFolderTest(unittest.TestCase):
    def test_the_start_says_which_folder_it_cannot_write_and_ends(self):
        if shutil.which("unshare") is None:
            raise unittest.SkipTest("unshare is not installed")
        with RealWindow("start") as window:
            data = os.path.join(window.machine.root, "data")
            folder = window.machine.app_data_dir
            os.makedirs(folder, exist_ok=True)
            probe = subprocess.run(["unshare", "-m", "sh", "-c", READ_ONLY_START, "sh", data,
                                    "true"], capture_output=True)
            if probe.returncode != 0:
                raise unittest.SkipTest("no read-only mount here: " + probe.stderr.decode())
            for language, (locale, title) in TITLES.items():
                with self.subTest(language=language):
                    self.start_once(window, data, folder, locale, title, language)

    def start_once(self, window, data, folder, locale, title, language):
        environment = window.machine.environment(window.display, window.service)
        environment.update({"LANG": locale, "LC_ALL": locale})
        log = open(os.path.join(window.root, f"client-{language}.log"), "wb")
        client = subprocess.Popen(["unshare", "-m", "sh", "-c", READ_ONLY_START, "sh", data,
                                   DESKTOP], env=environment, stdout=log, stderr=subprocess.STDOUT)
        try:
            with x11.Display(window.display.name) as display:
                dialog = wait_until(lambda: client.poll() is None and display.find(title),
                                    START_TIMEOUT_S, "no message was shown")
                wait_until(lambda: display.is_shown(dialog), 10, "the message is not shown")
                self.assertIsNone(client.poll(), "the program ended before the message was read")
                path = os.path.join(ARTIFACTS, "window", f"start-read-only-{language}.png")
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as out:
                    out.write(display.screenshot_png())
                display.press_key(dialog, "Return")
                self.assertEqual(client.wait(timeout=15), 1)
        finally:
            _stop_process(client)
            log.close()
        with open(log.name, encoding="utf-8", errors="replace") as text:
            written = text.read()
        self.assertIn(folder, written)
        self.assertIn("Read-only file system", written)
        # Nothing of the client ran: no log file, no lease, no core.
        self.assertFalse(os.path.exists(os.path.join(folder, "logs")))
        self.assertEqual(window.machine.core_pids(), [])


# (case, what is done to the saved files, where the start lands, the notice in English)
DAMAGE = [
    ("a damaged session", "auth", "/login", "Your saved sign-in could not be read. Please sign in again."),
    ("a lost web storage", "web", "/onboarding", "Your saved settings could not be read and were reset."),
]


class DamagedSavedStateTest(unittest.TestCase):
    """A saved sign-in or web storage that cannot be read at start is said so once on the page
    the user lands on; what could be kept is kept."""

    def test_the_landing_page_says_once_what_was_lost(self):
        with RealWindow("damaged") as window:
            session = window.start_client()
            agree_to_terms(session)
            sign_in(session)
            wait_route(session, "/")
            window.stop_client()
            folder = window.machine.app_data_dir
            with open(os.path.join(folder, "auth.bin"), "rb") as saved:
                session_file = saved.read()
            for case, damage, landing, text in DAMAGE:
                with self.subTest(case=case):
                    with open(os.path.join(folder, "auth.bin"), "wb") as out:
                        out.write(b"\x89garbage{" if damage == "auth" else session_file)
                    if damage == "web":
                        shutil.rmtree(os.path.join(folder, "webview", "data"), ignore_errors=True)
                    session = window.start_client()
                    wait_route(session, landing)
                    notice = session.wait_for('[data-test="start-notice-text"]', timeout_s=20)
                    self.assertEqual(notice.text, text)
                    window.screenshot(case.replace(" ", "-"))
                    if damage == "auth":
                        self.assertTrue(os.path.exists(os.path.join(folder, "auth.bin.damaged")))
                        sign_in(session)
                        wait_route(session, "/")
                    else:
                        # The session was kept: past the terms, Home, signed in.
                        session.find('[data-test="onboarding-agree"]').click()
                        wait_route(session, "/")
                    self.assertEqual(session.find_all('[data-test="start-notice"]'), [],
                                     "the notice stayed on the next page")
                    window.stop_client()
                    # Told once: the next start says nothing.
                    session = window.start_client()
                    wait_route(session, "/")
                    session.wait_for('[data-test="home-page"]', timeout_s=20)
                    self.assertEqual(session.find_all('[data-test="start-notice"]'), [])
                    window.stop_client()
                    with open(os.path.join(folder, "auth.bin"), "rb") as saved:
                        session_file = saved.read()


if __name__ == "__main__":
    unittest.main()
