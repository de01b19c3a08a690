"""Sign-in and the session: "{base}/auth/login", "/auth/refresh", "/auth/remove-device",
"/auth/send-code", "/auth/register", "/user/profile", "/membership/status".

One account is configured: by default "demo@example.com" with the password "demo-password";
the control path "/__stand-in/account" replaces it (and drops accounts registered since) with
  {"email", "password", "user"?: profile record, "membership"?: membership status,
   "device"?: {device_id, id, xray_uuid} (what a sign-in answers as its device; `id` is
              that of the first device, later devices count on from it),
   "devices"?: [{id, device_id?, device_name, device_type, last_login_at, last_ip, is_online}],
   "max_devices"?: N (absent: no limit), "access_ttl_s"?: seconds an access token lives}.

A sign-in names its device with "device_id" (and "device_name", "device_type"). A device the
account already has signs in again; a new one joins the account's devices, unless the account
holds "max_devices" devices already: then the answer is 403 "DEVICE_LIMIT_EXCEEDED" with
{"devices": the account's devices, "max_devices": N} in the error's "details", until
"/auth/remove-device" (the account's e-mail and password, and the device's "id") makes room.

"/auth/send-code" {"email", "purpose"} answers a six-digit code in its data and keeps it for
"/auth/register" {"email", "password", "code", "referral_code"?, device identity}, which makes
a new account ("USER_EMAIL_EXISTS" for a known e-mail, "AUTH_INVALID_CODE" for a wrong code,
"VALIDATION_ERROR" for a password shorter than 8) and signs it in.

A sign-in or a refresh hands out new tokens and revokes the ones before (one session at a
time); the access token is JWT-shaped and carries its "exp". A refresh token that is not the
current one is refused with "SESSION_REVOKED", a missing or old access token with
"AUTH_INVALID_TOKEN". Other handler modules reach the session as `service.session`.
"""

import base64
import copy
import datetime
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
    "devices": [],
    "max_devices": None,
    "access_ttl_s": 3600,
}

# What the device-limit answer lists of each device.
_DEVICE_ENTRY_KEYS = ("id", "device_name", "device_type", "last_login_at", "last_ip", "is_online")


def _b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode("ascii")


def _now_text():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def error_reply(status, code, message, details=None):
    error = {"code": code, "message": message}
    if details is not None:
        error["details"] = details
    return json_reply({"success": False, "error": error}, status)


def _device_entry(device):
    return {key: device.get(key) for key in _DEVICE_ENTRY_KEYS if key in device}


class Session:
    def __init__(self):
        self._lock = threading.Lock()
        self._reset(dict(_DEFAULT_ACCOUNT))

    def _reset(self, account):
        account = copy.deepcopy(account)
        self._accounts = {account["email"]: account}
        self._codes = {}  # e-mail -> the last code sent
        self._access = self._refresh = None
        self._email = None  # the account of the current tokens

    def configure(self, request):
        with self._lock:
            self._reset({**_DEFAULT_ACCOUNT, **request.json()})
        return json_reply({"ok": True})

    def _issue(self, account):
        header = _b64url(json.dumps({"alg": "none", "typ": "JWT"}).encode())
        claims = {"sub": str(account["user"].get("id")),
                  "exp": int(time.time()) + int(account["access_ttl_s"]),
                  "jti": secrets.token_hex(8)}
        self._access = f"{header}.{_b64url(json.dumps(claims).encode())}.stand-in"
        self._refresh = secrets.token_urlsafe(24)
        self._email = account["email"]
        return {"access_token": self._access, "refresh_token": self._refresh,
                "client_token": secrets.token_urlsafe(16)}

    def _credentials(self, body):
        """The account that the body's e-mail and password name, else None."""
        account = self._accounts.get(body.get("email"))
        if account is None or body.get("password") != account["password"]:
            return None
        return account

    def _device_for(self, account, body, client):
        """The device record of this sign-in, made when it is new; None when the account has
        no room for another device."""
        devices = account["devices"]
        device_id = body.get("device_id") or account["device"]["device_id"]
        for device in devices:
            if device.get("device_id") == device_id:
                break
        else:
            limit = account.get("max_devices")
            if limit is not None and len(devices) >= limit:
                return None
            taken = [d["id"] for d in devices if isinstance(d.get("id"), int)]
            device = {"id": max(taken + [account["device"]["id"] - 1]) + 1,
                      "device_id": device_id}
            devices.append(device)
        device.update({"device_name": body.get("device_name", ""),
                       "device_type": body.get("device_type", "unknown"),
                       "last_login_at": _now_text(), "last_ip": client or "",
                       "is_online": True})
        return device

    def sign_in(self, account, body, client, extra=None):
        """The answer of a sign-in of account from the device the body names; the caller
        holds the lock."""
        device = self._device_for(account, body, client)
        if device is None:
            return error_reply(403, "DEVICE_LIMIT_EXCEEDED", "Device limit reached", {
                "devices": [_device_entry(d) for d in account["devices"]],
                "max_devices": account["max_devices"],
            })
        data = {"user": account["user"], "tokens": self._issue(account),
                "device": {**account["device"], "id": device["id"]}}
        data.update(extra or {})
        return json_reply({"success": True, "data": data})

    def default_email(self):
        with self._lock:
            return next(iter(self._accounts))

    def login(self, request):
        body = request.json()
        with self._lock:
            account = self._credentials(body)
            if account is None:
                return error_reply(401, "AUTH_INVALID_CREDENTIALS", "Incorrect email or password")
            return self.sign_in(account, body, request.client)

    def sign_in_as(self, email, body, client):
        """Signs in the account of email without its password (a verified browser sign-in)."""
        with self._lock:
            account = self._accounts.get(email)
            if account is None:
                return error_reply(401, "AUTH_INVALID_TOKEN", "Invalid token")
            return self.sign_in(account, body, client)

    def remove_device(self, request):
        body = request.json()
        with self._lock:
            account = self._credentials(body)
            if account is None:
                return error_reply(401, "AUTH_INVALID_CREDENTIALS", "Incorrect email or password")
            wanted = str(body.get("device_id"))
            kept = [d for d in account["devices"] if str(d.get("id")) != wanted]
            if len(kept) == len(account["devices"]):
                return error_reply(404, "DEVICE_NOT_FOUND", "Device not found")
            account["devices"] = kept
        return json_reply({"success": True, "data": None})

    def send_code(self, request):
        body = request.json()
        email = body.get("email") or ""
        if "@" not in email:
            return error_reply(400, "VALIDATION_ERROR", "Invalid email",
                               {"errors": {"email": ["invalid"]}})
        code = f"{secrets.randbelow(1_000_000):06d}"
        with self._lock:
            self._codes[email] = code
        return json_reply({"success": True, "data": {"code": code}})

    def register(self, request):
        body = request.json()
        email = body.get("email") or ""
        with self._lock:
            if email in self._accounts:
                return error_reply(409, "USER_EMAIL_EXISTS", "Email already registered")
            if not body.get("code") or self._codes.get(email) != body.get("code"):
                return error_reply(400, "AUTH_INVALID_CODE", "Invalid verification code")
            if len(body.get("password") or "") < 8:
                return error_reply(400, "VALIDATION_ERROR", "Invalid input",
                                   {"errors": {"password": ["too short"]}})
            del self._codes[email]
            ids = [a["user"].get("id", 0) for a in self._accounts.values()]
            account = copy.deepcopy({
                **_DEFAULT_ACCOUNT,
                "email": email,
                "password": body["password"],
                "user": {"id": max(ids) + 1, "email": email, "username": email.split("@")[0],
                         "nickname": email.split("@")[0]},
                "referral_code": body.get("referral_code"),
            })
            self._accounts[email] = account
            return self.sign_in(account, body, request.client, {"trial_granted": True})

    def refresh(self, request):
        token = request.json().get("refresh_token")
        with self._lock:
            if not token or token != self._refresh:
                return error_reply(401, "SESSION_REVOKED", "Session revoked")
            tokens = self._issue(self._accounts[self._email])
            tokens.pop("client_token")
        return json_reply({"success": True, "data": {"tokens": tokens}})

    def signed_in_account(self, request):
        """The account whose current access token the request carries, else None."""
        headers = {name.lower(): value for name, value in request.headers.items()}
        with self._lock:
            if self._access is None or headers.get("authorization") != f"Bearer {self._access}":
                return None
            return self._accounts.get(self._email)

    def profile(self, request):
        account = self.signed_in_account(request)
        if account is None:
            return error_reply(401, "AUTH_INVALID_TOKEN", "Invalid token")
        return json_reply({"success": True, "data": account["user"]})

    def membership(self, request):
        account = self.signed_in_account(request)
        if account is None:
            return error_reply(401, "AUTH_INVALID_TOKEN", "Invalid token")
        return json_reply({"success": True, "data": account["membership"]})


def register(router, service):
    session = Session()
    service.session = session
    router.add("/__stand-in/account", session.configure, methods=("POST",))
    router.add("/auth/login", session.login, methods=("POST",))
    router.add("/auth/refresh", session.refresh, methods=("POST",))
    router.add("/auth/remove-device", session.remove_device, methods=("POST",))
    router.add("/auth/send-code", session.send_code, methods=("POST",))
    router.add("/auth/register", session.register, methods=("POST",))
    router.add("/user/profile", session.profile)
    router.add("/membership/status", session.membership)
