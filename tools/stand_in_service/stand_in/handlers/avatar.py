"""POST "{base}/user/avatar": the profile picture upload, a multipart form with one part
"avatar" (the image under its file name), sent with the bearer token.

Answers {"success": true, "data": {"avatar_url"}} for a form with an "avatar" part, else 400
"VALIDATION_ERROR". GET "/__stand-in/avatar-uploads" answers what was received:
[{method, path, authorization, content_type, parts: [{name, filename, content_type, size}]}].
"""

import email.parser
import email.policy
import threading

from ..recording import authorization, envelope_error
from ..router import json_reply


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
                      "size": len(payload)})
    return content_type, parts


class Avatar:
    def __init__(self):
        self._lock = threading.Lock()
        self._uploads = []

    def uploads(self, request):
        with self._lock:
            return json_reply(list(self._uploads))

    def upload(self, request):
        content_type, parts = _parts(request)
        with self._lock:
            self._uploads.append({"method": request.method, "path": request.path,
                                  "authorization": authorization(request),
                                  "content_type": content_type, "parts": parts})
            number = len(self._uploads)
        avatar = next((part for part in parts if part["name"] == "avatar"), None)
        if avatar is None or avatar["size"] == 0:
            return envelope_error(400, "VALIDATION_ERROR", "avatar is required")
        extension = {"image/png": "png", "image/webp": "webp"}.get(avatar["content_type"], "jpg")
        return json_reply({"success": True,
                           "data": {"avatar_url": f"/avatars/{number}.{extension}"}})


def register(router, service):
    avatar = Avatar()
    router.add("/__stand-in/avatar-uploads", avatar.uploads)
    router.add("/user/avatar", avatar.upload, methods=("POST",))
