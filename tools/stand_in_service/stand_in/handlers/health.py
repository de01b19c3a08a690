"""GET "{base}/health"."""

from ..router import json_reply


def register(router, service):
    router.add("/health", lambda request: json_reply({"status": "ok"}))
