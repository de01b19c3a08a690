"""Sign-in and the session: "{base}/auth/login", "/auth/refresh", "/user/profile",
"/membership/status".

One account signs in: by default "demo@example.com" with the password "demo-password"; the
control path "/__stand-in/account" replaces it with
  {"email", "password", "user"?: profile record, "membership"?: membership status,
   "device"?: {device_id, id, xray_uuid}, "access_ttl_s"?: seconds an access token lives}.
A sign-in or a refresh hands out new tokens and revokes the ones before; the access token is
JWT-shaped and carries its "exp". A refresh token that is not the current one is refused with
"SESSION_REVOKED", a missing or old access token with "AUTH_INVALID_TOKEN".
"""

import base64
import json
import secrets
import threading
import time

from ..router import json_reply

_DEFAULT_ACCOUNT = {
    "email": "demo@example.com",
    "password": "demo-password",
    "user": {"id": 1, "email": "demo@example.com", "username": "demo", "nickname": "Demo"},
    "membership": {
        "membership": {"is_active": True, "end_date": "2099-12-31T00:00:00Z"},
        "traffic_used": 0,
        "traffic_limit": 107374182400,
    },
    "device": {"device_id": "stand-in-device", "id": 1, "xray_uuid": "00000000-0000-4000-8000-000000000001"},
    "access_ttl_s": 3600,
}


def _b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode("ascii")


def _error(status, code, message):
    return json_reply({"success": False, "error": {"code": code, "message": message}}, status)


class Session:
    def __init__(self):
        self._lock = threading.Lock()
        self._account = dict(_DEFAULT_ACCOUNT)
        self._access = None
        self._refresh = None

    def configure(self, request):
        with self._lock:
            self._account = {**_DEFAULT_ACCOUNT, **request.json()}
            self._access = self._refresh = None
        return json_reply({"ok": True})

    def _issue(self):
        header = _b64url(json.dumps({"alg": "none", "typ": "JWT"}).encode())
        claims = {"sub": str(self._account["user"].get("id")),
                  "exp": int(time.time()) + int(self._account["access_ttl_s"]),
                  "jti": secrets.token_hex(8)}
        self._access = f"{header}.{_b64url(json.dumps(claims).encode())}.stand-in"
        self._refresh = secrets.token_urlsafe(24)
        return {"access_token": self._access, "refresh_token": self._refresh,
                "client_token": secrets.token_urlsafe(16)}

    def login(self, request):
        body = request.json()
        with self._lock:
            if (body.get("email") != self._account["email"]
                    or body.get("password") != self._account["password"]):
                return _error(401, "AUTH_INVALID_CREDENTIALS", "Incorrect email or password")
            data = {"user": self._account["user"], "tokens": self._issue(),
                    "device": self._account["device"]}
        return json_reply({"success": True, "data": data})

    def refresh(self, request):
        token = request.json().get("refresh_token")
        with self._lock:
            if not token or token != self._refresh:
                return _error(401, "SESSION_REVOKED", "Session revoked")
            tokens = self._issue()
            tokens.pop("client_token")
        return json_reply({"success": True, "data": {"tokens": tokens}})

    def _signed_in(self, request):
        headers = {name.lower(): value for name, value in request.headers.items()}
        with self._lock:
            return self._access is not None and headers.get("authorization") == f"Bearer {self._access}"

    def profile(self, request):
        if not self._signed_in(request):
            return _error(401, "AUTH_INVALID_TOKEN", "Invalid token")
        return json_reply({"success": True, "data": self._account["user"]})

    def membership(self, request):
        if not self._signed_in(request):
            return _error(401, "AUTH_INVALID_TOKEN", "Invalid token")
        return json_reply({"success": True, "data": self._account["membership"]})


def register(router, service):
    session = Session()
    service.session = session
    router.add("/__stand-in/account", session.configure, methods=("POST",))
    router.add("/auth/login", session.login, methods=("POST",))
    router.add("/auth/refresh", session.refresh, methods=("POST",))
    router.add("/user/profile", session.profile)
    router.add("/membership/status", session.membership)
