#!/usr/bin/python3
"""Watches a page in a running Chromium through its DevTools protocol: evaluates a JavaScript
expression in the first page whose URL contains URL_PART, every 100 ms, until its value (as
text) matches the regular expression WANT or SECONDS have passed; prints the last value.
Exit status 0 on a match, 1 otherwise. Pages that keep a stream open (EventSource) never let a
headless dump finish, hence this.

Usage: page_watch.py DEVTOOLS_PORT URL_PART EXPRESSION WANT [SECONDS]
       page_watch.py --open DEVTOOLS_PORT URL    (another page: headless takes one at start)
"""
import json
import re
import sys
import time
import urllib.parse
import urllib.request

import websocket  # Debian's python3-websocket


def page_socket(port, url_part, deadline):
    while time.time() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=2) as r:
                for target in json.load(r):
                    if target.get("type") == "page" and url_part in target.get("url", ""):
                        return websocket.create_connection(target["webSocketDebuggerUrl"], timeout=5)
        except OSError:
            pass
        time.sleep(0.1)
    return None


def open_page(port, url):
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}/json/new?{urllib.parse.quote(url, safe=':/?&=')}", method="PUT")
    with urllib.request.urlopen(request, timeout=10) as r:
        return 0 if json.load(r).get("id") else 1


def main():
    if sys.argv[1] == "--open":
        return open_page(sys.argv[2], sys.argv[3])
    port, url_part, expression, want = sys.argv[1:5]
    seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 20
    deadline = time.time() + seconds
    ws = page_socket(port, url_part, deadline)
    if ws is None:
        print(f"no page with {url_part!r}", file=sys.stderr)
        return 1
    value, n = "", 0
    while time.time() < deadline:
        n += 1
        ws.send(json.dumps({"id": n, "method": "Runtime.evaluate",
                            "params": {"expression": expression, "returnByValue": True}}))
        while True:
            answer = json.loads(ws.recv())
            if answer.get("id") == n:
                break
        result = answer.get("result", {}).get("result", {})
        value = result.get("value")
        value = value if isinstance(value, str) else json.dumps(value)
        if re.search(want, value):
            print(value)
            return 0
        time.sleep(0.1)
    print(value)
    return 1


if __name__ == "__main__":
    sys.exit(main())
