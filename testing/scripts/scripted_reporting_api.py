#!/usr/bin/env python3
"""A stand-in for the reporting API that answers from a script, for the failures a real program
will not give on demand (an HTML error page, a 413, fifty refused names in a row).

Usage: scripted_reporting_api.py SCRIPT.json

It listens on a free loopback port and prints "port N" first. The script is a JSON array of rules,
tried in order for every request; the first that matches answers:

    {"method": "PUT",                 optional; any method when absent
     "path": "/v1/datasets/0",        the request's path without its query, matched exactly
     "times": 50,                     optional; the rule answers this many requests, then no more
     "status": 400,                   optional; 200 when absent
     "json": {"message": "..."},      the body as JSON ("application/json"), or
     "text": "<html>...</html>",      the body as it is, with
     "contentType": "text/html"}      optional; "text/plain" for a text body when absent

In a body, "{name}" stands for the request's JSON body's "name" member (a text; empty when there
is none) and "{count}" for how many requests the rule has answered, this one included. A request
that no rule matches gets 404 {"message": "no rule for METHOD PATH"}.

One line per request, printed just before its answer goes out (or once its body broke off):

    request <method> <target> <headers> <body> <complete 0|1>

target, headers ("name: value" lines joined by CRLF, as sent) and body (chunks joined) in
hexadecimal, "=" when empty; complete is 0 when a chunked body ended without its last chunk or a
body was shorter than its length. Such a request gets no answer: the connection is closed.

Standard library only, so it runs wherever python3 does.
"""

import http.server
import json
import socketserver
import sys
import threading

print_lock = threading.Lock()
rules_lock = threading.Lock()


def hex_field(data):
    return data.hex() if data else "="


def report(method, target, headers, body, complete):
    line = "request %s %s %s %s %d" % (
        method, hex_field(target.encode()), hex_field(headers), hex_field(body), 1 if complete else 0)
    with print_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class BodyBroken(Exception):
    pass


def read_chunked(stream):
    body = b""
    while True:
        line = stream.readline(65537)
        if not line.endswith(b"\r\n"):
            raise BodyBroken(body)
        size = int(line.split(b";", 1)[0].strip(), 16)
        if size == 0:
            while True:
                trailer = stream.readline(65537)
                if not trailer.endswith(b"\r\n"):
                    raise BodyBroken(body)
                if trailer == b"\r\n":
                    return body
        data = stream.read(size + 2)
        if len(data) < size + 2:
            raise BodyBroken(body + data[:size])
        body += data[:size]


def substituted(text, request_body, count, in_json):
    name = ""
    try:
        parsed = json.loads(request_body.decode("utf-8")) if request_body else None
        if isinstance(parsed, dict) and isinstance(parsed.get("name"), str):
            name = parsed["name"]
    except (ValueError, UnicodeDecodeError):
        pass
    if in_json:
        name = json.dumps(name, ensure_ascii=False)[1:-1]
    return text.replace("{name}", name).replace("{count}", str(count))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    rules = []

    def log_message(self, *args):
        pass

    def handle_one(self):
        headers = "\r\n".join("%s: %s" % (k, v) for k, v in self.headers.items()).encode("utf-8", "surrogateescape")
        complete = True
        body = b""
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            try:
                body = read_chunked(self.rfile)
            except BodyBroken as broken:
                body = broken.args[0]
                complete = False
        else:
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length)
            complete = len(body) == length
        if not complete:
            report(self.command, self.path, headers, body, False)
            self.close_connection = True
            return
        path = self.path.split("?", 1)[0]
        answer = None
        with rules_lock:
            for rule in Handler.rules:
                if rule.get("method") not in (None, self.command) or rule.get("path") != path:
                    continue
                if "times" in rule and rule["used"] >= rule["times"]:
                    continue
                rule["used"] += 1
                answer = (rule, rule["used"])
                break
        if answer is None:
            status, content_type = 404, "application/json"
            payload = json.dumps({"message": "no rule for %s %s" % (self.command, path)})
        else:
            rule, count = answer
            status = rule.get("status", 200)
            if "json" in rule:
                content_type = "application/json"
                payload = json.dumps(rule["json"], separators=(",", ":"), ensure_ascii=False)
                payload = substituted(payload, body, count, True)
            else:
                content_type = rule.get("contentType", "text/plain")
                payload = substituted(rule.get("text", ""), body, count, False)
        data = payload.encode("utf-8")
        # Reported before the answer goes out, so that a client holding its answer knows the
        # report is there to read.
        report(self.command, self.path, headers, body, True)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    do_GET = do_PUT = do_POST = do_DELETE = do_PATCH = handle_one


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        rules = json.load(f)
    for rule in rules:
        rule["used"] = 0
    Handler.rules = rules
    server = Server(("127.0.0.1", 0), Handler)
    sys.stdout.write("port %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
