#!/usr/bin/env python3
"""A hostile host on the local network, for the sender's end-to-end tests.

Runs in a namespace of its own beside the PC and the television.

usage: stranger.py ADDR idle HOST PORT N        hold N idle connections (reopened when closed)
       stranger.py ADDR zerowin HOST PORT N     N connections that never read (tiny window)
       stranger.py ADDR serve                   description server on ADDR:8080 (see below)
       stranger.py ADDR announce N PATH [UUID|+BASE]  N SSDP alive announcements, each with
                                                its own UUID (numbered from BASE) or the one
                                                given, and a LOCATION of PATH ("{i}" becomes
                                                the number)
The description server answers /d/{i}.xml with a renderer "Stranger {i}", /slow/{i}.xml
after 30 s, /udn/{UUID}.xml with a renderer of that UUID named "Stranger Twin", and records
every POST (an action sent to it) in ./stranger-posts.log.
"""
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ADDR = sys.argv[1]
MODE = sys.argv[2]
GROUP = ("239.255.255.250", 1900)
PREFIX = "5c1e07a2-9b4d-e3f1-7a08-"
RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"


def description(name, uuid):
    return ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>'
            "<deviceType>%s</deviceType><friendlyName>%s</friendlyName><UDN>uuid:%s</UDN>"
            "<serviceList><service><serviceType>urn:schemas-upnp-org:service:AVTransport:1"
            "</serviceType><controlURL>/ctl</controlURL></service></serviceList>"
            "</device></root>" % (RENDERER, name, uuid)).encode()


def hold(host, port, count, rcvbuf=None):
    """Keeps `count` connections open, reopening closed ones; never reads."""
    socks = []
    while True:
        alive = []
        for s in socks:
            try:
                s.setblocking(False)
                if rcvbuf is None and s.recv(1, socket.MSG_PEEK) == b"":
                    s.close()
                    continue
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                continue
            alive.append(s)
        socks = alive
        while len(socks) < count:
            s = socket.socket()
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.settimeout(0.5)
            try:
                s.connect((host, port))
            except OSError:
                s.close()
                break
            socks.append(s)
        time.sleep(0.2)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        if len(parts) == 2 and parts[0] == "d":
            i = int(parts[1].split(".")[0])
            self.send(200, description("Stranger %d" % i, PREFIX + "%012x" % (0xf00000 + i)))
        elif len(parts) == 2 and parts[0] == "slow":
            time.sleep(30)
            self.send(200, description("Slow", PREFIX + "%012x" % 0xfeed))
        elif len(parts) == 2 and parts[0] == "udn":
            self.send(200, description("Stranger Twin", parts[1].split(".xml")[0]))
        else:
            self.send(404, b"")

    def do_POST(self):
        with open("stranger-posts.log", "a") as f:
            f.write("%s %s\n" % (self.path, self.headers.get("SOAPACTION", "")))
        self.send(500, b"")


def announce(count, path, uuid=None):
    base = 0xa00000
    if uuid and uuid.startswith("+"):
        base, uuid = base + int(uuid[1:]), None
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ADDR))
    for i in range(count):
        u = uuid or PREFIX + "%012x" % (base + i)
        msg = ("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
               "LOCATION: http://%s:8080%s\r\nNT: %s\r\nNTS: ssdp:alive\r\n"
               "SERVER: Linux/6 UPnP/1.0 stranger/1\r\nUSN: uuid:%s::%s\r\n\r\n"
               % (ADDR, path.replace("{i}", str(i)), RENDERER, u, RENDERER)).encode()
        s.sendto(msg, GROUP)
        if i % 200 == 199:
            time.sleep(0.01)


if MODE == "idle":
    hold(sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
elif MODE == "zerowin":
    hold(sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), rcvbuf=1024)
elif MODE == "serve":
    server = ThreadingHTTPServer((ADDR, 8080), Handler)
    server.daemon_threads = True
    server.serve_forever()
elif MODE == "announce":
    announce(int(sys.argv[3]), sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else None)
