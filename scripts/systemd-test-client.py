#!/usr/bin/env python3
"""Client side of scripts/systemd-test.sh, run inside the container.

  client.py --port P --seconds S        new connection per request for S s
  client.py --port P --until FILE       the same until FILE exists
  client.py ... --path /console/        another path (the balancer serves
                                        the public routes only)
  client.py --port P --keepalive-reload requests on one kept-alive connection
                                        for 2.5 s (the caller reloads meanwhile)

  client.py ... --retry-cut              a request whose connection is cut
                                        before any answer byte is sent once
                                        more, as a balancer or an HTTP client
                                        does with an idempotent GET

The loops print " requests=N failed=F refused=R cut=C max_ms=M " (a refused
connection counts as failed too; C: requests cut and sent again, which fail
only if the second try fails); the keep-alive mode prints "kept N requests
on one connection" or "lost ...".
"""
import argparse
import os
import socket
import time

REQUEST = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"


class Cut(ConnectionError):
    """The connection ended (closed or reset) before any answer byte."""


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = sock.recv(4096)
        except ConnectionResetError as e:
            if not data:
                raise Cut("reset") from e
            raise
        if not chunk:
            raise Cut("closed") if not data else ConnectionError("closed in head")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed in body")
        body += chunk
    return int(head.split(b" ")[1])


PATH = "/healthz"


def one(port):
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(f"GET {PATH} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        return read_answer(s)


def loop(port, done, retry_cut):
    n = failed = refused = cut = 0
    worst = 0.0
    while not done():
        t = time.monotonic()
        for attempt in (1, 2):
            try:
                if one(port) != 200:
                    failed += 1
            except ConnectionRefusedError:
                refused += 1
                failed += 1
            except Cut:
                if retry_cut and attempt == 1:
                    cut += 1
                    continue
                failed += 1
            except OSError:
                failed += 1
            break
        worst = max(worst, (time.monotonic() - t) * 1000)
        n += 1
        time.sleep(0.005)
    print(f" requests={n} failed={failed} refused={refused} cut={cut} max_ms={worst:.0f} ")


def keepalive(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    n = 0
    end = time.monotonic() + 2.5
    try:
        while time.monotonic() < end:
            s.sendall(REQUEST)
            if read_answer(s) != 200:
                raise ConnectionError("not 200")
            n += 1
            time.sleep(0.1)
    except OSError as e:
        print(f"lost after {n} requests: {e}")
        return
    print(f"kept {n} requests on one connection")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--seconds", type=float)
    p.add_argument("--until")
    p.add_argument("--keepalive-reload", action="store_true")
    p.add_argument("--path", default="/healthz", help="of the loops' requests")
    p.add_argument("--retry-cut", action="store_true")
    a = p.parse_args()
    global PATH
    PATH = a.path
    if a.keepalive_reload:
        keepalive(a.port)
    elif a.until:
        loop(a.port, lambda: os.path.exists(a.until), a.retry_cut)
    else:
        end = time.monotonic() + a.seconds
        loop(a.port, lambda: time.monotonic() >= end, a.retry_cut)


if __name__ == "__main__":
    main()
