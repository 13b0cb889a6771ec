#!/usr/bin/env python3
"""A TeKavo media renderer that wants a password, for the password dialog's
end-to-end test. Runs in the "tv" namespace. SetAVTransportURI is answered
with HTTP 401 until the DIDL-Lite metadata carries
<upnp:password>HEX</upnp:password>, HEX being the password scrambled by the
sender's routine and written as upper-case hexadecimal; then the push is
taken and Play makes it PLAYING. Every SetAVTransportURI is logged as one
line: "<status> <password element or -> <URI>", every Stop as "STOP".

PASSWORD "-" takes any push. BUSY, a comma-separated list of UPnP error
codes (e.g. "701,705"), answers the first SetAVTransportURI calls in turn
with those faults (a renderer whose transport is not ready).

usage: password_renderer.py ADDR PORT PASSWORD LOG [BUSY]
"""
import html
import re
import signal
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ADDR, PORT, PASSWORD, LOG = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
BUSY = [int(c) for c in sys.argv[5].split(",")] if len(sys.argv) > 5 and sys.argv[5] else []
GROUP = ("239.255.255.250", 1900)
UUID = "5c1e07a2-9b4d-e3f1-7a08-0000000000d1"
RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"


def scramble(data: bytes) -> bytes:
    """The sender's text scrambling routine, written down independently."""
    n = len(data)
    if n == 0:
        return data
    p = n // 2 - 1 if n // 2 >= 2 else n - 1
    k = data[p]
    out = bytearray(data)
    for i in range(n):
        k = (4 * k + 1) & 0xFF
        if i != p:
            out[i] ^= k
    return bytes(out)


EXPECTED = None if PASSWORD == "-" else scramble(PASSWORD.encode()).hex().upper()
DESCRIPTION = (
    '<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>'
    "<deviceType>%s</deviceType><friendlyName>KV Locked TV</friendlyName>"
    "<UDN>uuid:%s</UDN><serviceList>"
    "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
    "<controlURL>/ctl</controlURL></service>"
    "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
    "<controlURL>/ctl</controlURL></service>"
    "</serviceList></device></root>" % (RENDERER, UUID)).encode()
STATE = {"uri": "", "transport": "NO_MEDIA_PRESENT"}
LOCK = threading.Lock()


def log(line):
    with LOCK, open(LOG, "a") as f:
        f.write(line + "\n")


def ssdp_lines(kind):
    location = "LOCATION: http://%s:%d/desc.xml" % (ADDR, PORT)
    usn = "USN: uuid:%s::%s" % (UUID, RENDERER)
    if kind == "answer":
        lines = ["HTTP/1.1 200 OK", "CACHE-CONTROL: max-age=100", "EXT:", "ST: " + RENDERER]
    else:
        lines = ["NOTIFY * HTTP/1.1", "HOST: 239.255.255.250:1900", "CACHE-CONTROL: max-age=100",
                 "NT: " + RENDERER, "NTS: ssdp:alive"]
    return ("\r\n".join(lines + [location, usn]) + "\r\n\r\n").encode()


def ssdp_loop():
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    rx.bind(("", 1900))
    mreq = struct.pack("4s4s", socket.inet_aton(GROUP[0]), socket.inet_aton(ADDR))
    rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tx.bind((ADDR, 0))
    while True:
        data, peer = rx.recvfrom(65535)
        if data.startswith(b"M-SEARCH"):
            tx.sendto(ssdp_lines("answer"), peer)


def notify_loop():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ADDR))
    while True:
        s.sendto(ssdp_lines("notify"), GROUP)
        time.sleep(3)


def soap_ok(action, inner=""):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
            '<s:Body><u:%sResponse xmlns:u="urn:schemas-upnp-org:service:AVTransport:1">%s'
            "</u:%sResponse></s:Body></s:Envelope>" % (action, inner, action)).encode()


def soap_fault(code):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
            "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
            '<detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
            "</UPnPError></detail></s:Fault></s:Body></s:Envelope>" % code).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype='text/xml; charset="utf-8"'):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/desc.xml":
            self.send(200, DESCRIPTION)
        else:
            self.send(404, b"", "text/plain")

    def do_POST(self):
        length = min(int(self.headers.get("Content-Length", "0")), 1 << 20)
        body = self.rfile.read(length).decode("utf-8", "replace")
        action = self.headers.get("SOAPACTION", "").strip('"').split("#")[-1]
        if action == "SetAVTransportURI":
            uri = html.unescape(re.search(r"<CurrentURI>(.*?)</CurrentURI>", body, re.S).group(1))
            meta = html.unescape(
                re.search(r"<CurrentURIMetaData>(.*?)</CurrentURIMetaData>", body, re.S).group(1))
            m = re.search(r"<upnp:password>([^<]*)</upnp:password></item>", meta)
            given = m.group(1) if m else "-"
            with LOCK:
                busy = BUSY.pop(0) if BUSY else None
            if busy:
                log("%d %s %s" % (busy, given, uri))
                self.send(500, soap_fault(busy))
            elif EXPECTED is None or given == EXPECTED:
                with LOCK:
                    STATE["uri"], STATE["transport"] = uri, "STOPPED"
                log("200 %s %s" % (given, uri))
                self.send(200, soap_ok(action))
            else:
                log("401 %s %s" % (given, uri))
                self.send(401, b"<html>password required</html>", "text/html")
        elif action == "Play":
            with LOCK:
                ok = bool(STATE["uri"])
                if ok:
                    STATE["transport"] = "PLAYING"
            self.send(200 if ok else 500, soap_ok(action))
        elif action == "Stop":
            log("STOP")
            with LOCK:
                STATE["transport"] = "STOPPED"
            self.send(200, soap_ok(action))
        elif action == "GetTransportInfo":
            with LOCK:
                t = STATE["transport"]
            self.send(200, soap_ok(action, "<CurrentTransportState>%s</CurrentTransportState>"
                                   "<CurrentTransportStatus>OK</CurrentTransportStatus>"
                                   "<CurrentSpeed>1</CurrentSpeed>" % t))
        elif action == "GetMediaInfo":
            with LOCK:
                u = html.escape(STATE["uri"])
            self.send(200, soap_ok(action, "<CurrentURI>%s</CurrentURI>" % u))
        elif action == "GetPositionInfo":
            self.send(200, soap_ok(action, "<Track>1</Track><TrackDuration>00:00:10</TrackDuration>"
                                   "<RelTime>00:00:01</RelTime><AbsTime>00:00:01</AbsTime>"))
        elif action == "GetVolume":
            self.send(200, soap_ok(action, "<CurrentVolume>30</CurrentVolume>"))
        else:
            self.send(200, soap_ok(action))


signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
server = ThreadingHTTPServer((ADDR, PORT), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
threading.Thread(target=ssdp_loop, daemon=True).start()
threading.Thread(target=notify_loop, daemon=True).start()
while True:
    time.sleep(1)
