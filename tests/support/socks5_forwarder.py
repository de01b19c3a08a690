#!/usr/bin/python3
"""A minimal SOCKS5 server on loopback for tests: no authentication, CONNECT only, to any
address the client names. Prints {"port": N} and serves until its standard input closes."""

import json
import socket
import struct
import sys
import threading


def relay(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        for end in (source, target):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def read_exact(conn, count):
    data = b""
    while len(data) < count:
        more = conn.recv(count - len(data))
        if not more:
            raise OSError("closed")
        data += more
    return data


def serve(conn):
    try:
        conn.settimeout(10)
        _, methods = read_exact(conn, 2)
        read_exact(conn, methods)
        conn.sendall(b"\x05\x00")
        _, command, _, kind = read_exact(conn, 4)
        if kind == 1:
            host = socket.inet_ntop(socket.AF_INET, read_exact(conn, 4))
        elif kind == 4:
            host = socket.inet_ntop(socket.AF_INET6, read_exact(conn, 16))
        elif kind == 3:
            host = read_exact(conn, read_exact(conn, 1)[0]).decode("ascii")
        else:
            raise OSError("address type")
        port = struct.unpack("!H", read_exact(conn, 2))[0]
        if command != 1:
            conn.sendall(b"\x05\x07\x00\x01" + bytes(6))
            return
        try:
            upstream = socket.create_connection((host, port), timeout=10)
        except OSError:
            conn.sendall(b"\x05\x05\x00\x01" + bytes(6))
            return
        conn.sendall(b"\x05\x00\x00\x01" + bytes(6))
        conn.settimeout(None)
        upstream.settimeout(None)
        threading.Thread(target=relay, args=(upstream, conn), daemon=True).start()
        relay(conn, upstream)
    except OSError:
        conn.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
