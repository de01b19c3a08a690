"""The control paths of the stand-in itself, under "/__stand-in/".

POST /__stand-in/reply  {"path": P, "status"?: N, "body"?: text, "content_type"?: text,
                         "headers"?: {...}, "delay_ms"?: N, "hang"?: true, "drop"?: true,
                         "times"?: N}
    Scripts the answer for the exact path P (any method). Without "status" the default route
    still answers, after the delay. "hang" holds each request without an answer until the
    script is replaced or removed (then its connection is closed); "drop" closes the
    connection at once; "times" uses the script up after that many requests.
    {"path": P, "clear": true} removes the script.
GET  /__stand-in/log[?path=SUFFIX]
    The request log: [{"method", "path", "query", "body", "at_ms"}], control paths left out;
    "body" is the JSON value received, else its text, else null. With "path", only the
    requests whose path ends with SUFFIX.
"""

import urllib.parse

from ..router import json_reply


def register(router, service):
    def reply(request):
        spec = request.json()
        path = spec.pop("path")
        router.script(path, None if spec.get("clear") else spec)
        return json_reply({"ok": True})

    def log(request):
        suffix = urllib.parse.parse_qs(request.query).get("path", [None])[0]
        return json_reply(router.log(suffix))

    router.add("/__stand-in/reply", reply, methods=("POST",))
    router.add("/__stand-in/log", log)
