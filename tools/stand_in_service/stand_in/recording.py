"""What the page handlers received, kept so that a test can read it back."""

import json
import threading
import urllib.parse

from .router import json_reply


def authorization(request):
    headers = {name.lower(): value for name, value in request.headers.items()}
    return headers.get("authorization")


class Recorder:
    def __init__(self):
        self._lock = threading.Lock()
        self._entries = []

    def record(self, request, **extra):
        """Keeps the method, the path as sent (still percent-encoded), the decoded query,
        the bearer header and the JSON body (None when there is none or it is not JSON)."""
        try:
            body = json.loads(request.body.decode("utf-8")) if request.body else None
        except (UnicodeDecodeError, ValueError):
            body = None
        entry = {
            "method": request.method,
            "path": request.path,
            "query": dict(urllib.parse.parse_qsl(request.query, keep_blank_values=True)),
            "authorization": authorization(request),
            "body": body,
            **extra,
        }
        with self._lock:
            self._entries.append(entry)
        return entry

    def serve(self, request):
        with self._lock:
            return json_reply(list(self._entries))


def configured(request, defaults):
    """The defaults with the control call's keys laid over them."""
    return {**defaults, **request.json()}


def envelope_error(status, code, message):
    return json_reply({"success": False, "error": {"code": code, "message": message}}, status)
