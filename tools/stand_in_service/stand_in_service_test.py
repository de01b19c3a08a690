"""The stand-in service's sign-in paths and reply scripting, as the page tests rely on them."""

import os
import shutil
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import http.client
import json

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "window"))

from window_fixture import StandInService  # noqa: E402

ACCOUNT = {"email": "limit@example.com", "password": "limit-password", "max_devices": 2,
           "devices": [
               {"id": 7, "device_id": "old-pc", "device_name": "Old PC", "device_type": "windows",
                "last_login_at": "2026-01-01T00:00:00Z", "last_ip": "10.0.0.7",
                "is_online": False},
               {"id": 8, "device_id": "mac", "device_name": "Mac", "device_type": "macos",
                "last_login_at": "", "is_online": True},
           ]}
THIS_DEVICE = {"device_id": "this-pc", "device_type": "linux", "device_name": "bench"}


class StandInTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="stand-in-test-")
        cls.service = StandInService(os.path.join(cls.root, "service")).start()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def post(self, path, body):
        return self.service.call("POST", "/api/v1" + path, body)

    def test_a_full_account_refuses_a_new_device_until_one_is_removed(self):
        self.service.control("/__stand-in/account", ACCOUNT)
        sign_in = {"email": ACCOUNT["email"], "password": ACCOUNT["password"], **THIS_DEVICE}

        status, answer = self.post("/auth/login", sign_in)
        self.assertEqual(status, 403)
        self.assertEqual(answer["error"]["code"], "DEVICE_LIMIT_EXCEEDED")
        details = answer["error"]["details"]
        self.assertEqual(details["max_devices"], 2)
        self.assertEqual([d["id"] for d in details["devices"]], [7, 8])
        self.assertEqual(set(details["devices"][0]),
                         {"id", "device_name", "device_type", "last_login_at", "last_ip",
                          "is_online"})
        # A device the account knows signs in regardless of the limit.
        self.assertEqual(self.post("/auth/login", {**sign_in, "device_id": "mac"})[0], 200)

        removal = {"email": ACCOUNT["email"], "password": ACCOUNT["password"]}
        self.assertEqual(self.post("/auth/remove-device", {**removal, "password": "wrong",
                                                           "device_id": 7})[0], 401)
        self.assertEqual(self.post("/auth/remove-device", {**removal, "device_id": 99})[0], 404)
        self.assertEqual(self.post("/auth/remove-device", {**removal, "device_id": 7})[0], 200)

        status, answer = self.post("/auth/login", sign_in)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["data"]["device"]["id"], 9)
        # The device that signed in is the account's now: it signs in again without room.
        status, answer = self.post("/auth/login", sign_in)
        self.assertEqual((status, answer["data"]["device"]["id"]), (200, 9))
        token = answer["data"]["tokens"]["access_token"]
        status, profile = self.service.call("GET", "/api/v1/user/profile",
                                            headers={"Authorization": "Bearer " + token})
        self.assertEqual((status, profile["data"]["email"]), (200, "demo@example.com"))

    def test_registration_takes_the_code_that_was_sent(self):
        self.service.control("/__stand-in/account", {})
        email = "new@example.com"
        status, sent = self.post("/auth/send-code", {"email": email, "purpose": "register"})
        code = sent["data"]["code"]
        self.assertRegex(code, r"^\d{6}$")
        register = {"email": email, "password": "new-password", "code": code, **THIS_DEVICE}
        wrong = "000000" if code != "000000" else "111111"
        cases = [
            ({**register, "code": wrong}, 400, "AUTH_INVALID_CODE"),
            ({**register, "password": "short"}, 400, "VALIDATION_ERROR"),
            ({**register, "email": "demo@example.com"}, 409, "USER_EMAIL_EXISTS"),
        ]
        for body, want_status, want_code in cases:
            with self.subTest(want_code):
                status, answer = self.post("/auth/register", body)
                self.assertEqual((status, answer["error"]["code"]), (want_status, want_code))
        status, answer = self.post("/auth/register", register)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["data"]["user"]["email"], email)
        self.assertIs(answer["data"]["trial_granted"], True)
        self.assertEqual(self.post("/auth/login", {"email": email, "password": "new-password",
                                                   **THIS_DEVICE})[0], 200)

    def test_a_browser_sign_in_token_signs_in_once(self):
        self.service.control("/__stand-in/account", {})
        poll = "/api/v1/auth/oauth-poll?session_id=desk%201"
        self.assertEqual(self.service.call("GET", poll)[1]["data"], {"status": "pending"})
        self.assertEqual(self.service.control("/__stand-in/oauth", {})["session_id"], "desk 1")
        data = self.service.call("GET", poll)[1]["data"]
        self.assertEqual(data["status"], "completed")
        verify = {"token": data["token"], "lang": "en", **THIS_DEVICE}
        status, answer = self.post("/auth/verify-web-login-token", verify)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["data"]["user"]["email"], "demo@example.com")
        status, answer = self.post("/auth/verify-web-login-token", verify)
        self.assertEqual((status, answer["error"]["code"]), (401, "AUTH_INVALID_TOKEN"))

    def test_scripted_replies_fail_a_number_of_times_drop_and_hang(self):
        path = "/api/v1/client/geoip"
        self.service.reply(path, status=503, body={"success": False}, times=2)
        statuses = [self.service.call("GET", path)[0] for _ in range(3)]
        self.assertEqual(statuses, [503, 503, 200])

        self.service.reply(path, drop=True)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError,
                                urllib.error.URLError)):
            self.service.call("GET", path)

        self.service.reply(path, hang=True)
        outcome = {}

        def request():
            started = time.monotonic()
            try:
                self.service.call("GET", path)
                outcome["answered"] = True
            except (OSError, http.client.HTTPException):
                outcome["answered"] = False
            outcome["after_s"] = time.monotonic() - started

        waiting = threading.Thread(target=request)
        waiting.start()
        time.sleep(1.0)
        self.assertNotIn("after_s", outcome, "a hung request was answered")
        self.service.reply(path, clear=True)
        waiting.join(10)
        self.assertEqual(outcome.get("answered"), False)
        self.assertGreaterEqual(outcome["after_s"], 1.0)
        self.assertEqual(self.service.call("GET", path)[0], 200)

    def test_an_uploaded_avatar_is_served_at_the_absolute_url_answered(self):
        boundary = "picture-boundary"
        picture = b"\x89PNG\r\n\x1a\n-not-really"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"avatar\"; "
                f"filename=\"me.png\"\r\nContent-Type: image/png\r\n\r\n").encode() + picture + \
            f"\r\n--{boundary}--\r\n".encode()
        connection = http.client.HTTPSConnection("127.0.0.1", self.service.port, timeout=10,
                                                 context=self.service._tls)
        try:
            connection.request("POST", "/api/v1/user/avatar", body=body, headers={
                "Content-Type": f"multipart/form-data; boundary={boundary}"})
            answer = connection.getresponse()
            url = json.loads(answer.read())["data"]["avatar_url"]
            self.assertEqual(answer.status, 200)
            prefix = f"https://{self.service.host}/avatars/"
            self.assertTrue(url.startswith(prefix) and url.endswith(".png"), url)
            connection.request("GET", url[len(f"https://{self.service.host}"):])
            served = connection.getresponse()
            self.assertEqual((served.status, served.getheader("Content-Type"), served.read()),
                             (200, "image/png", picture))
        finally:
            connection.close()
        [upload] = self.service.control("/__stand-in/avatar-uploads")[-1:]
        self.assertEqual(upload["parts"], [{"name": "avatar", "filename": "me.png",
                                            "content_type": "image/png", "size": len(picture)}])

    def test_heartbeat_answers_each_queued_order_once_then_the_figures_and_records_the_beats(self):
        self.service.control("/__stand-in/account", {})
        status, answer = self.post("/auth/login", {"email": "demo@example.com",
                                                   "password": "demo-password", **THIS_DEVICE})
        bearer = {"Authorization": "Bearer " + answer["data"]["tokens"]["access_token"]}
        delta = {"add": [{"id": 9, "server_ip": "127.0.0.39", "server_port": 23009}],
                 "remove": [3]}
        announcement = {"id": 77, "type": "info", "title": "Hello", "content": "x"}
        self.service.control("/__stand-in/heartbeat", {"replies": [
            {"relay_delta": delta}, {"config_updated": True}, {"announcement": announcement},
            {"traffic_used": 5, "traffic_limit": 10},
            {"force_disconnect": True, "disconnect_reason": "traffic_exhausted"}]})

        def beat(upload, download, headers=bearer):
            body = {"device_id": "this-pc", "connected_node_id": 1, "client_version": "1.0.13",
                    "upload": upload, "download": download, "lang": "en"}
            return self.service.call("POST", "/api/v1/client/heartbeat", body, headers)

        self.assertEqual(beat(1, 1, headers={})[0], 401)
        limit = 107374182400
        base = {"force_disconnect": False, "config_updated": False, "traffic_limit": limit}
        expected = [
            {**base, "traffic_used": 300, "relay_delta": delta},
            {**base, "traffic_used": 300, "config_updated": True},
            {**base, "traffic_used": 300, "announcement": announcement},
            {**base, "traffic_used": 5, "traffic_limit": 10},
            {**base, "traffic_used": 300, "force_disconnect": True,
             "disconnect_reason": "traffic_exhausted"},
            # The queue is used up: the figures alone, counting what the beats reported.
            {**base, "traffic_used": 1300},
        ]
        traffic = [(100, 200)] + [(0, 0)] * 4 + [(400, 600)]
        for (upload, download), want in zip(traffic, expected):
            status, answer = beat(upload, download)
            self.assertEqual((status, answer), (200, {"success": True, "data": want}))

        received = self.service.control("/__stand-in/heartbeat-requests")
        self.assertEqual([entry["reply"] for entry in received], [None] + expected)
        self.assertEqual(received[1]["body"]["upload"], 100)
        self.assertEqual(received[1]["authorization"], bearer["Authorization"])

        # A failure on the exact path wins over the route, as for every other path.
        self.service.reply("/api/v1/client/heartbeat", status=500, body={"success": False},
                           times=1)
        self.assertEqual(beat(0, 0)[0], 500)
        self.assertEqual(beat(0, 0)[0], 200)

    def test_the_log_keeps_query_and_body_of_each_path(self):
        self.service.call("GET", "/api/v1/client/announcements?lang=ar")
        self.post("/auth/send-code", {"email": "log@example.com", "purpose": "register"})
        announcements = self.service.log("/client/announcements")
        self.assertEqual(announcements[-1]["query"], "lang=ar")
        self.assertIsNone(announcements[-1]["body"])
        codes = self.service.log("/auth/send-code")
        self.assertEqual(codes[-1]["body"], {"email": "log@example.com", "purpose": "register"})
        self.assertTrue(all(entry["path"].endswith("/auth/send-code") for entry in codes))


if __name__ == "__main__":
    unittest.main()
