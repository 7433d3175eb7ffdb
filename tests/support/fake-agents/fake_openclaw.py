#!/usr/bin/env python3
"""A stand-in for the OpenClaw gateway: "gateway start --host 127.0.0.1"
serves /health and a streamed /v1/chat/completions on 127.0.0.1.

The configuration is the JSON file named by FAKE_OPENCLAW_CONFIG:
  "port"    the port to listen on
  "record"  path of the record file (JSON lines: start, listening, request)
  "health"  status of GET /health (default 200)
  "chat"    {"status": 200, "body": [raw text pieces], "pause": seconds
             between pieces, "stall": true to send the headers and then
             nothing}
"""

import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

def load_config():
    with open(os.environ["FAKE_OPENCLAW_CONFIG"], encoding="utf-8") as f:
        return json.load(f)


# Read again for every request, so a test can change the answers of a
# running gateway.
CONFIG = load_config()


def record(event, **fields):
    fields["event"] = event
    with open(load_config()["record"], "a", encoding="utf-8") as out:
        out.write(json.dumps(fields) + "\n")


def stream_target(fd):
    try:
        return os.readlink("/proc/self/fd/%d" % fd)
    except OSError:
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def note(self, body):
        record("request", method=self.command, path=self.path, headers={k: v for k, v in self.headers.items()},
               body=body)

    def do_GET(self):
        self.note("")
        status = load_config().get("health", 200)
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8")
        self.note(body)
        chat = load_config().get("chat", {})
        self.send_response(chat.get("status", 200))
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        self.wfile.flush()
        if chat.get("stall"):
            time.sleep(30)
            return
        for piece in chat.get("body", []):
            self.wfile.write(piece.encode("utf-8"))
            self.wfile.flush()
            time.sleep(chat.get("pause", 0))


record("start", argv=sys.argv, pid=os.getpid(), stdout=stream_target(1), stderr=stream_target(2))
server = HTTPServer(("127.0.0.1", CONFIG["port"]), Handler)
record("listening")
server.serve_forever()
