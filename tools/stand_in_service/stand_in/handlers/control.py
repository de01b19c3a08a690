"""The control paths of the stand-in itself, under "/__stand-in/".

POST /__stand-in/reply  {"path": P, "status"?: N, "body"?: text, "content_type"?: text,
                         "headers"?: {...}, "delay_ms"?: N}
    Scripts the answer for the exact path P (any method). Without "status" the default route
    still answers, after the delay. {"path": P, "clear": true} removes the script.
GET  /__stand-in/log    The request log: [{"method", "path", "at_ms"}], control paths left out.
"""

from ..router import json_reply


def register(router, service):
    def reply(request):
        spec = request.json()
        path = spec.pop("path")
        router.script(path, None if spec.get("clear") else spec)
        return json_reply({"ok": True})

    router.add("/__stand-in/reply", reply, methods=("POST",))
    router.add("/__stand-in/log", lambda request: json_reply(router.log()))
