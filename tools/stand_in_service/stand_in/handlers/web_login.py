"""POST "{base}/auth/web-login-token" {"redirect_path"}: a signed-in page of the website.

Answers {"success": true, "data": {"url"}}, the url on the website's stand-in host with a
one-off token and the redirect path. GET "/__stand-in/web-login-requests" answers what was
received: [{method, path, query, authorization, body}].
"""

import secrets
import urllib.parse

from ..recording import Recorder
from ..router import json_reply

WEBSITE = "https://tidemark.example"


def register(router, service):
    requests = Recorder()

    def token(request):
        entry = requests.record(request)
        redirect = (entry["body"] or {}).get("redirect_path") or "/"
        query = urllib.parse.urlencode({"token": secrets.token_urlsafe(16), "redirect": redirect})
        return json_reply({"success": True, "data": {"url": f"{WEBSITE}/auth/web-login?{query}"}})

    router.add("/__stand-in/web-login-requests", requests.serve)
    router.add("/auth/web-login-token", token, methods=("POST",))
