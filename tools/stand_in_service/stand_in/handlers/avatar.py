"""POST "{base}/user/avatar": the profile picture upload, a multipart form with one part
"avatar" (the image under its file name), sent with the bearer token.

Answers {"success": true, "data": {"avatar_url"}} for a form with an "avatar" part, else 400
"VALIDATION_ERROR". The URL is absolute, on the host the upload was sent to, and GET of it
answers the picture received ("/avatars/{n}.{ext}"), so a page can show it.
GET "/__stand-in/avatar-uploads" answers what was received:
[{method, path, authorization, content_type, parts: [{name, filename, content_type, size}]}].
"""

import email.parser
import email.policy
import threading

from ..recording import authorization, envelope_error
from ..router import Reply, json_reply


def _parts(request):
    headers = {name.lower(): value for name, value in request.headers.items()}
    content_type = headers.get("content-type", "")
    if not content_type.startswith("multipart/form-data"):
        return content_type, []
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + request.body)
    parts = []
    for part in message.iter_parts():
        payload = part.get_payload(decode=True) or b""
        parts.append({"name": part.get_param("name", header="content-disposition"),
                      "filename": part.get_filename(), "content_type": part.get_content_type(),
                      "size": len(payload), "payload": payload})
    return content_type, parts


def _host(request):
    return next((value for name, value in request.headers.items() if name.lower() == "host"), None)


class Avatar:
    def __init__(self):
        self._lock = threading.Lock()
        self._uploads = []
        self._pictures = {}  # upload number: (content type, bytes)

    def uploads(self, request):
        with self._lock:
            return json_reply(list(self._uploads))

    def upload(self, request):
        content_type, parts = _parts(request)
        payloads = [part.pop("payload") for part in parts]
        with self._lock:
            self._uploads.append({"method": request.method, "path": request.path,
                                  "authorization": authorization(request),
                                  "content_type": content_type, "parts": parts})
            number = len(self._uploads)
        found = [(part, payload) for part, payload in zip(parts, payloads)
                 if part["name"] == "avatar"]
        if not found or found[0][1] == b"":
            return envelope_error(400, "VALIDATION_ERROR", "avatar is required")
        avatar, payload = found[0]
        with self._lock:
            self._pictures[number] = (avatar["content_type"], payload)
        extension = {"image/png": "png", "image/webp": "webp"}.get(avatar["content_type"], "jpg")
        host = _host(request)
        origin = f"https://{host}" if host else ""
        return json_reply({"success": True,
                           "data": {"avatar_url": f"{origin}/avatars/{number}.{extension}"}})

    def picture(self, request):
        with self._lock:
            found = self._pictures.get(int(request.match.group(1)))
        if found is None:
            return envelope_error(404, "NOT_FOUND", "no such picture")
        return Reply(200, found[1], content_type=found[0])


def register(router, service):
    avatar = Avatar()
    router.add("/__stand-in/avatar-uploads", avatar.uploads)
    router.add("/user/avatar", avatar.upload, methods=("POST",))
    router.add_pattern(r"/avatars/(\d+)\.\w+", avatar.picture)
