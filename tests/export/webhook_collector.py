#!/usr/bin/env python3
"""A webhook collector for tests: listens on 127.0.0.1 (TLS when given a certificate),
answers each POST from a list of scripted replies (200 once the list is used up) and
records every request as one JSON line: time, Idempotency-Key, Content-Type, the status
given (0: connection dropped) and the body."""
import argparse
import email.utils
import http.server
import json
import os
import socket
import ssl
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--port-file", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
# Comma-separated: a status ("503"), a status with Retry-After seconds ("429:1") or as the
# HTTP date that many seconds from now ("429:date+2"),
# "close" (read the request, then drop the connection unanswered) or
# "slow:<seconds>" (wait, then answer 200).
parser.add_argument("--replies", default="")
args = parser.parse_args()

replies = [r for r in args.replies.split(",") if r]
lock = threading.Lock()
log = open(args.log, "a", encoding="utf-8")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # One write per response, sent at once: no wait on the client's delayed ACK.
    wbufsize = 1 << 16
    disable_nagle_algorithm = True

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            reply = replies.pop(0) if replies else "200"
        status, retry_after, delay = 200, None, 0.0
        if reply == "close":
            status = 0
        elif reply.startswith("slow:"):
            delay = float(reply[5:])
        elif ":" in reply:
            status, retry_after = int(reply.split(":")[0]), reply.split(":")[1]
            if retry_after.startswith("date+"):
                retry_after = email.utils.formatdate(time.time() + float(retry_after[5:]),
                                                     usegmt=True)
        else:
            status = int(reply)
        with lock:
            log.write(json.dumps({
                "t": time.time(),
                "key": self.headers.get("Idempotency-Key"),
                "type": self.headers.get("Content-Type"),
                "status": status,
                "body": body.decode("utf-8", "replace"),
            }) + "\n")
            log.flush()
        if delay:
            time.sleep(delay)
        if status == 0:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        text = b'{"ok":true}' if status < 300 else b"collector says no: bad batch"
        self.send_response(status)
        if retry_after is not None:
            self.send_header("Retry-After", retry_after)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    def log_message(self, *unused):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
server.daemon_threads = True
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(args.port_file + ".tmp", "w", encoding="ascii") as f:
    f.write(str(server.server_address[1]))
os.rename(args.port_file + ".tmp", args.port_file)
server.serve_forever()
