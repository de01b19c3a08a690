"""POST "{base}/client/heartbeat": the keep-alive's beat of a connected client.

Needs the current access token (401 "AUTH_INVALID_TOKEN" otherwise). Each beat is answered
{"success": true, "data": DATA}. By default DATA holds the account's membership figures,
"traffic_used" (the account's, plus every byte the beats have reported since the service
started or the last "/__stand-in/heartbeat" call) and "traffic_limit", with
"force_disconnect" and "config_updated" false.

The control path "/__stand-in/heartbeat" {"replies": [DATA, ...]} queues orders: each beat takes
the next one, laid over the default figures ("force_disconnect", "disconnect_reason",
"relay_delta", "config_updated", "announcement", or "traffic_used"/"traffic_limit" of its
own), and once the queue is used up the default answers again. A failure (401, 500, a hang) is
scripted on the exact path with "/__stand-in/reply".

GET "/__stand-in/heartbeat-requests" answers what was received, in arrival order:
[{method, path, query, authorization, body, reply}], "reply" being the DATA answered (null for
a beat refused for its token).
"""

import threading

from ..recording import Recorder
from ..router import json_reply
from .session import error_reply


def _reported_bytes(body):
    """The upload and download a beat reports; anything but counts of bytes counts as 0."""
    total = 0
    for key in ("upload", "download"):
        value = body.get(key) if isinstance(body, dict) else None
        if isinstance(value, int) and not isinstance(value, bool) and value > 0:
            total += value
    return total


class Heartbeat:
    def __init__(self, session):
        self._session = session
        self._lock = threading.Lock()
        self._queue = []
        self._reported = 0
        self.requests = Recorder()

    def configure(self, request):
        replies = request.json().get("replies", [])
        if not isinstance(replies, list) or not all(isinstance(r, dict) for r in replies):
            return json_reply({"ok": False, "error": "replies must be a list of objects"}, 400)
        with self._lock:
            self._queue = list(replies)
            self._reported = 0
        return json_reply({"ok": True})

    def beat(self, request):
        account = self._session.signed_in_account(request)
        if account is None:
            self.requests.record(request, reply=None)
            return error_reply(401, "AUTH_INVALID_TOKEN", "Invalid token")
        try:
            body = request.json()
        except ValueError:
            body = None
        membership = account.get("membership") or {}
        with self._lock:
            self._reported += _reported_bytes(body)
            data = {
                "traffic_used": (membership.get("traffic_used") or 0) + self._reported,
                "traffic_limit": membership.get("traffic_limit") or 0,
                "force_disconnect": False,
                "config_updated": False,
            }
            if self._queue:
                data.update(self._queue.pop(0))
            # Recorded under the lock, so the log's order is the order the replies went out in.
            self.requests.record(request, reply=data)
        return json_reply({"success": True, "data": data})


def register(router, service):
    heartbeat = Heartbeat(service.session)
    router.add("/__stand-in/heartbeat", heartbeat.configure, methods=("POST",))
    router.add("/__stand-in/heartbeat-requests", heartbeat.requests.serve)
    router.add("/client/heartbeat", heartbeat.beat, methods=("POST",))
