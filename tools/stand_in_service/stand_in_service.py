#!/usr/bin/python3
"""The stand-in service: one HTTPS server on loopback with a CA made for the run.

Usage: stand_in_service.py [--port N] [--http-port N] [--state-dir DIR]
                           [--signing-seed HEX | --demo-key] [--script FILE]

The first line on standard output is one JSON object:
  {"port": N, "http_port": N, "ca_file": PATH, "cert_file": PATH, "endpoint_list_public_key": BASE64}
The same routes answer over plain http on "http_port" (chosen by the system unless given).
Then the service answers until its standard input closes (or it is killed). The signing key of
the endpoint list comes from --signing-seed (32 bytes in hex), or with --demo-key is the demo key
whose public half the repository's default build trusts; else it is made for this run.
--script names a JSON file: a list of control calls [{"path": "/__stand-in/...", "body": {...}}]
applied before the first line is printed.
"""

import argparse
import base64
import http.server
import json
import os
import ssl
import sys
import tempfile
import threading
import urllib.parse

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from stand_in import handlers, tls  # noqa: E402
from stand_in.router import Request, Router  # noqa: E402


# The demo build's endpoint-list key (NORTWICK_ENDPOINT_LIST_PUBLIC_KEY's default); a key for the
# loopback demo only, never for a real service.
DEMO_SIGNING_SEED = "9bf532d5b549c6b891808525f905c155bad5c4b816f6a74c0bcbc5a9c6ae0964"


class Service:
    def __init__(self, signing_seed):
        if signing_seed is None:
            self._signing_key = Ed25519PrivateKey.generate()
        else:
            self._signing_key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(signing_seed))
        self.router = Router()
        for module in handlers.ALL:
            module.register(self.router, self)

    def sign(self, message):
        return self._signing_key.sign(message)

    def public_key_base64(self):
        raw = self._signing_key.public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return base64.b64encode(raw).decode("ascii")


def make_handler(service):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _cors_headers(self):
            # The web interface calls the service from its own page origin; the real service
            # admits it with these headers, and so does the stand-in, for any origin.
            origin = self.headers.get("Origin")
            if origin:
                self.send_header("Access-Control-Allow-Origin", origin)
                self.send_header("Vary", "Origin")

        def _serve(self, with_body):
            parts = urllib.parse.urlsplit(self.path)
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            request = Request(self.command, parts.path, parts.query, dict(self.headers), body,
                              self.client_address[0])
            reply = service.router.handle(request)
            if reply.drop:
                self.close_connection = True
                return
            self.send_response(reply.status)
            self._cors_headers()
            self.send_header("Content-Type", reply.content_type)
            if reply.chunked:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(len(reply.body)))
            for name, value in reply.headers.items():
                self.send_header(name, value)
            self.end_headers()
            if not with_body:
                return
            if reply.chunked:
                for chunk in reply.chunks:
                    if chunk:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                        self.wfile.flush()
                self.wfile.write(b"0\r\n\r\n")
            elif reply.body:
                self.wfile.write(reply.body)

        def do_GET(self):
            self._serve(True)

        def do_POST(self):
            self._serve(True)

        def do_PUT(self):
            self._serve(True)

        def do_DELETE(self):
            self._serve(True)

        # The preflight of a cross-origin call; answered here, not logged.
        def do_OPTIONS(self):
            self.send_response(204)
            self._cors_headers()
            self.send_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, HEAD")
            self.send_header("Access-Control-Allow-Headers",
                             self.headers.get("Access-Control-Request-Headers")
                             or "Content-Type, Authorization")
            self.send_header("Access-Control-Max-Age", "600")
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_HEAD(self):
            self._serve(False)

    return Handler


class TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, handler, context):
        self._context = context
        super().__init__(address, handler)

    # The handshake runs in the request's own thread, so a slow client never holds up accept.
    def finish_request(self, request, client_address):
        request.settimeout(30)
        wrapped = self._context.wrap_socket(request, server_side=True)
        super().finish_request(wrapped, client_address)

    def handle_error(self, request, client_address):
        pass


class PlainServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def apply_script(service, path):
    with open(path, encoding="utf-8") as source:
        calls = json.load(source)
    for call in calls:
        body = json.dumps(call.get("body", {})).encode("utf-8")
        service.router.handle(Request("POST", call["path"], "", {}, body))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--http-port", type=int, default=0)
    parser.add_argument("--state-dir")
    parser.add_argument("--signing-seed")
    parser.add_argument("--demo-key", action="store_true")
    parser.add_argument("--script")
    options = parser.parse_args()

    state_dir = options.state_dir or tempfile.mkdtemp(prefix="stand-in-service-")
    os.makedirs(state_dir, exist_ok=True)
    paths = tls.make_certificates(state_dir)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(paths["cert"], paths["key"])

    service = Service(DEMO_SIGNING_SEED if options.demo_key else options.signing_seed)
    if options.script:
        apply_script(service, options.script)

    server = TlsServer((options.host, options.port), make_handler(service), context)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    plain = PlainServer((options.host, options.http_port), make_handler(service))
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    print(json.dumps({
        "port": server.server_address[1],
        "http_port": plain.server_address[1],
        "ca_file": paths["ca"],
        "cert_file": paths["cert"],
        "endpoint_list_public_key": service.public_key_base64(),
    }), flush=True)

    # Ends with the process that started it: its end closes our standard input.
    sys.stdin.read()
    server.shutdown()
    plain.shutdown()


if __name__ == "__main__":
    main()
