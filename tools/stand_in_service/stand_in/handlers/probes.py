"""The outside services of the diagnostic probes: IP echo at "…/ip" and "…/echo/" (the caller's
address as plain text). The generate-204 check is the one of the network detection."""

from ..router import Reply


def register(router, service):
    def echo(request):
        return Reply(200, (request.client or "") + "\n", "text/plain")

    router.add("/ip", echo)
    router.add("/echo/", echo)
