"""The network-detection targets: a portal site root and a generate-204 check."""

from ..router import Reply


def register(router, service):
    router.add("/generate_204", lambda request: Reply(204, b"", "text/plain"))
    router.add("/", lambda request: Reply(200, b"portal", "text/plain")
               if request.path == "/" else Reply(404, b"", "text/plain"))
