#!/usr/bin/env python3
"""Serves a directory on 127.0.0.1 over HTTP and demands Basic authentication for every request.

Usage: basic_auth_server.py DIR USER PASSWORD
Prints the port on the first line of standard output, then one line per request: "challenged"
(no credentials), "rejected" (wrong credentials) or "authorized", and the path. Ends after 200
requests or 120 seconds, whichever comes first, so a lost test cannot leave it running.
"""
import base64
import functools
import http.server
import sys
import time

root, user, password = sys.argv[1:4]
expected = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        given = self.headers.get("Authorization")
        if given != expected:
            print("rejected" if given else "challenged", self.path, flush=True)
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="askpass test"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        print("authorized", self.path, flush=True)
        super().do_GET()

    def log_message(self, format, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=root))
server.timeout = 5
print(server.server_address[1], flush=True)
deadline = time.monotonic() + 120
for _ in range(200):
    if time.monotonic() > deadline:
        break
    server.handle_request()
