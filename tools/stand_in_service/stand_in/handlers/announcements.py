"""GET "{base}/client/announcements": the announcements of the signed-in account.

Needs the current access token ("AUTH_INVALID_TOKEN" otherwise) and answers
{"success": true, "data": {"announcements": [...]}}, an empty list until the control path
"/__stand-in/announcements" sets {"announcements": [{id, type, title, content, link_url,
is_pinned, priority, created_at}, ...]}. The query ("lang") is in the request log.
"""

import threading

from ..router import json_reply
from .session import error_reply


class Announcements:
    def __init__(self, session):
        self._session = session
        self._lock = threading.Lock()
        self._list = []

    def configure(self, request):
        with self._lock:
            self._list = list(request.json().get("announcements", []))
        return json_reply({"ok": True})

    def serve(self, request):
        if self._session.signed_in_account(request) is None:
            return error_reply(401, "AUTH_INVALID_TOKEN", "Invalid token")
        with self._lock:
            return json_reply({"success": True, "data": {"announcements": list(self._list)}})


def register(router, service):
    announcements = Announcements(service.session)
    router.add("/__stand-in/announcements", announcements.configure, methods=("POST",))
    router.add("/client/announcements", announcements.serve)
