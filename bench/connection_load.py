#!/usr/bin/env python3
"""Bounded loopback load on a running korvane: N clients for S seconds, each asking over and over
on its own keep-alive connection (a new one after the server closes it). Prints how many
requests were answered 200, answered 503 (refused, to come back later), or got no answer at all.

    python3 bench/connection_load.py http://127.0.0.1:29804 --clients 16 40 64 200 --seconds 20
"""
import argparse
import http.client
import threading
import time
import urllib.parse


def client(host, port, path, until, counts, lock):
    mine = {"ok": 0, "refused": 0, "lost": 0}
    conn = None
    while time.monotonic() < until:
        try:
            if conn is None:
                conn = http.client.HTTPConnection(host, port, timeout=10)
            conn.request("POST", path, body=b"", headers={"Content-Type": "text/plain"})
            res = conn.getresponse()
            res.read()
            if res.status == 200:
                mine["ok"] += 1
            elif res.status == 503:
                mine["refused"] += 1
            else:
                mine["lost"] += 1
            if res.getheader("Connection", "").lower() == "close" or res.status == 503:
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException):
            mine["lost"] += 1
            if conn is not None:
                conn.close()
            conn = None
    with lock:
        for k, v in mine.items():
            counts[k] += v


def run(url, clients, seconds, path):
    parts = urllib.parse.urlsplit(url)
    counts = {"ok": 0, "refused": 0, "lost": 0}
    lock = threading.Lock()
    until = time.monotonic() + seconds
    threads = [threading.Thread(target=client, args=(parts.hostname, parts.port, path, until, counts, lock))
               for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    total = sum(counts.values())
    print(f"{clients:4d} clients {seconds}s: {total:7d} requests, {counts['ok']:7d} answered 200 "
          f"({counts['ok'] / seconds:8.1f}/s), {counts['refused']:7d} refused 503, {counts['lost']:6d} unanswered",
          flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--clients", type=int, nargs="+", default=[16, 40, 64])
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--path", default="/search?q=&max=25&source=0")
    args = parser.parse_args()
    for n in args.clients:
        run(args.url, n, args.seconds, args.path)


if __name__ == "__main__":
    main()
