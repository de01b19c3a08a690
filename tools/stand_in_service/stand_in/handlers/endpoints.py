"""GET "{base}/client/endpoints": the endpoint list signed with the service's Ed25519 key.

A list is set through the control path "/__stand-in/endpoint-list" with
  {"path": optional exact request path (default: every base),
   "success": true, "document": {endpoints, version, chat_urls, client_version} or null,
   "signature": "valid" (default) | "invalid" | any other text sent as it is,
   "status": 200, "escape_slashes": false}
Without one, the answer is {"success": false, "data": null}.
"""

import base64

from ..router import PathSpecs, Reply, compact_json, json_reply


def _endpoint(entry):
    return {"url": entry["url"], "region": entry["region"], "priority": entry["priority"]}


def _client_version(info):
    keys = ["latest_version", "min_version", "update_url", "changelog", "force_message"]
    return {key: info[key] for key in keys}


def signed_message(document):
    """The canonical message: compact, keys in this order, only the escapes JSON requires."""
    message = {
        "chat_urls": [_endpoint(e) for e in document["chat_urls"]],
        "client_version": _client_version(document["client_version"]),
        "endpoints": [_endpoint(e) for e in document["endpoints"]],
        "version": document["version"],
    }
    return compact_json(message).encode("utf-8")


class EndpointList:
    def __init__(self, service):
        self._service = service
        self.specs = PathSpecs()

    def serve(self, request):
        spec = self.specs.lookup(request.path)
        if spec is None:
            return json_reply({"success": False, "data": None})
        document = spec.get("document")
        data = None
        if document is not None:
            signature = spec.get("signature", "valid")
            if signature in ("valid", "invalid"):
                raw = self._service.sign(signed_message(document))
                if signature == "invalid":
                    raw = bytes([raw[0] ^ 1]) + raw[1:]
                signature = base64.b64encode(raw).decode("ascii")
            data = {
                "endpoints": document["endpoints"],
                "version": document["version"],
                "signature": signature,
                "chat_urls": document["chat_urls"],
                "client_version": document["client_version"],
            }
        body = compact_json({"success": spec.get("success", True), "data": data})
        if spec.get("escape_slashes"):
            body = body.replace("/", "\\/")
        return Reply(spec.get("status", 200), body)


def register(router, service):
    endpoint_list = EndpointList(service)
    router.add("/__stand-in/endpoint-list", endpoint_list.specs.configure, methods=("POST",))
    router.add("/client/endpoints", endpoint_list.serve)
