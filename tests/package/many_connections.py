#!/usr/bin/env python3
"""Holds many connections to a relay on 127.0.0.1 from one address at once.

    many_connections.py PORT UPGRADES IDLE

Opens IDLE connections that send nothing, then UPGRADES WebSocket upgrades on /ws (each
must be answered 101), then asks for the status document (200); at the end every idle
connection must still be open. Exits 1, saying which step failed, otherwise 0. Every
step is bounded in time.
"""
import base64
import os
import socket
import sys

TIMEOUT_SECONDS = 10


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_SECONDS)
    sock.settimeout(TIMEOUT_SECONDS)
    return sock


def status_line(sock, request):
    answer = b""
    try:
        sock.sendall(request.encode())
        while b"\r\n" not in answer:
            chunk = sock.recv(4096)
            if not chunk:
                return "(closed)"
            answer += chunk
    except OSError as error:
        return f"({error})"
    return answer.split(b"\r\n", 1)[0].decode(errors="replace")


def still_open(sock):
    sock.settimeout(0)  # a closed socket reads b"" at once; an open, silent one would block
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def main():
    port, upgrades, idle = (int(a) for a in sys.argv[1:4])
    held = [connect(port) for _ in range(idle)]
    for n in range(upgrades):
        sock = connect(port)
        held.append(sock)
        key = base64.b64encode(os.urandom(16)).decode()
        line = status_line(sock, f"GET /ws?room_id=many-{n}&role=cli HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 f"Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                 f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n")
        if " 101 " not in line:
            sys.exit(f"upgrade {n + 1} of {upgrades}: {line}")
    with connect(port) as sock:
        line = status_line(sock, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        if " 200 " not in line:
            sys.exit(f"status document after {idle} idle connections: {line}")
    closed = sum(1 for sock in held[:idle] if not still_open(sock))
    if closed:
        sys.exit(f"{closed} of {idle} idle connections were closed")
    for sock in held:
        sock.close()
    print(f"{upgrades} upgrades and {idle} idle connections from one address admitted")


if __name__ == "__main__":
    main()
