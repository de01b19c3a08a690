"""The browser sign-in: "{base}/auth/google" and "/auth/apple" (the pages the system browser
opens), "/auth/oauth-poll" and "/auth/verify-web-login-token".

The browser page takes "desktop_session_id" and notes that session as pending. A poll
(`session_id` in the query) answers {"status": "pending"} until the control path
"/__stand-in/oauth" completes the session:
  {"session_id"?: ID (default: the session polled last), "status"?: "completed" (or any other
   status to answer), "email"?: the account that signs in (default: the configured one),
   "token"?: the token to hand out (default: a new one)}
A completed poll answers {"status": "completed", "token"}; the token signs that account in once
through "/auth/verify-web-login-token" {"token", "lang", device identity}, with the device rules
of the password sign-in; an unknown or used token is refused with "AUTH_INVALID_TOKEN".
"""

import secrets
import threading
import urllib.parse

from ..router import Reply, json_reply
from .session import error_reply


class BrowserSignIn:
    def __init__(self, session):
        self._session = session
        self._lock = threading.Lock()
        self._sessions = {}  # session id -> {"status", "token"?, "provider"?}
        self._tokens = {}  # unused token -> e-mail
        self._last_polled = None

    def page(self, request):
        query = urllib.parse.parse_qs(request.query)
        session_id = query.get("desktop_session_id", [""])[0]
        if session_id:
            with self._lock:
                self._sessions.setdefault(session_id, {"status": "pending"})
                self._sessions[session_id]["provider"] = request.path.rsplit("/", 1)[-1]
        return Reply(200, b"<!doctype html><title>Sign in</title><p>Stand-in sign-in page</p>",
                     "text/html; charset=utf-8")

    def complete(self, request):
        spec = request.json()
        with self._lock:
            session_id = spec.get("session_id") or self._last_polled
            if not session_id:
                return json_reply({"ok": False, "error": "no session has been polled"}, 409)
            status = spec.get("status", "completed")
            entry = self._sessions.setdefault(session_id, {})
            entry["status"] = status
            if status == "completed":
                token = spec.get("token") or secrets.token_urlsafe(24)
                entry["token"] = token
                self._tokens[token] = spec.get("email") or self._session.default_email()
        return json_reply({"ok": True, "session_id": session_id})

    def poll(self, request):
        session_id = urllib.parse.parse_qs(request.query).get("session_id", [""])[0]
        with self._lock:
            self._last_polled = session_id or self._last_polled
            entry = self._sessions.get(session_id, {"status": "pending"})
            data = {"status": entry["status"]}
            if "token" in entry:
                data["token"] = entry["token"]
        return json_reply({"success": True, "data": data})

    def verify(self, request):
        body = request.json()
        with self._lock:
            email = self._tokens.pop(body.get("token") or "", None)
        if email is None:
            return error_reply(401, "AUTH_INVALID_TOKEN", "Invalid token")
        return self._session.sign_in_as(email, body, request.client)


def register(router, service):
    browser = BrowserSignIn(service.session)
    router.add("/__stand-in/oauth", browser.complete, methods=("POST",))
    router.add("/auth/google", browser.page)
    router.add("/auth/apple", browser.page)
    router.add("/auth/oauth-poll", browser.poll)
    router.add("/auth/verify-web-login-token", browser.verify, methods=("POST",))
