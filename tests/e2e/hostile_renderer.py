#!/usr/bin/env python3
"""A hostile UPnP media renderer for the media-controller library's tests.

Runs in the "tv" namespace: answers SSDP searches with broken answers (no
LOCATION, a LOCATION on another host, a huge datagram, a flood) and a few
renderers whose descriptions are huge, endless, deeply nested, lack services
or point their control URL at another host, plus one usable renderer,
"Hostile Good", whose actions answer 401, SOAP faults, never, too much or
garbage. SIGTERM sends byebye for "Hostile Good" and exits.

usage: hostile_renderer.py ADDR OTHER_HOST_ADDR
"""
import signal
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ADDR, OTHER = sys.argv[1], sys.argv[2]
PORT = 8080
GROUP = ("239.255.255.250", 1900)
PREFIX = "5c1e07a2-9b4d-e3f1-7a08-"
RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"


def description(name, uuid, services=True, control="/ctl", nest=0):
    svc = ""
    if services:
        svc = ("<serviceList><service><serviceType>urn:schemas-upnp-org:service:AVTransport:1"
               "</serviceType><controlURL>%s</controlURL></service><service><serviceType>"
               "urn:schemas-upnp-org:service:RenderingControl:1</serviceType><controlURL>%s"
               "</controlURL></service></serviceList>" % (control, control))
    deep = "<x>" * nest + "</x>" * nest
    return ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>'
            "<deviceType>%s</deviceType><friendlyName>%s</friendlyName><UDN>uuid:%s</UDN>"
            "%s%s</device></root>" % (RENDERER, name, uuid, svc, deep)).encode()


DESCRIPTIONS = {
    "/good.xml": description("Hostile Good", PREFIX + "0000000000b1"),
    "/deep.xml": description("Hostile Deep", PREFIX + "0000000000b3", nest=20000),
    "/nosvc.xml": description("Hostile NoServices", PREFIX + "0000000000b4", services=False),
    "/otherctl.xml": description("Hostile OtherHost", PREFIX + "0000000000b5",
                                 control="http://%s:8000/ctl" % OTHER),
}
# uuid suffix -> location path (None: no LOCATION header)
ANSWERS = [("b1", "/good.xml"), ("a1", None), ("a2", "other"), ("b2", "/huge.xml"),
           ("b3", "/deep.xml"), ("b4", "/nosvc.xml"), ("b5", "/otherctl.xml"),
           ("b6", "/endless.xml")]


def ssdp_answer(suffix, path):
    lines = ["HTTP/1.1 200 OK", "CACHE-CONTROL: max-age=100", "EXT:",
             "ST: " + RENDERER, "USN: uuid:%s%s::%s" % (PREFIX, "0000000000" + suffix, RENDERER)]
    if path == "other":
        lines.append("LOCATION: http://%s:8000/desc.xml" % OTHER)
    elif path:
        lines.append("LOCATION: http://%s:%d%s" % (ADDR, PORT, path))
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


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
        if not data.startswith(b"M-SEARCH"):
            continue
        for suffix, path in ANSWERS:
            tx.sendto(ssdp_answer(suffix, path), peer)
        tx.sendto(b"HTTP/1.1 200 OK\r\nLOCATION: " + b"A" * 60000 + b"\r\n\r\n", peer)
        for i in range(300):  # a flood of junk
            tx.sendto(b"HTTP/1.1 200 OK\r\nST: x\r\nUSN: uuid:junk%d\r\n\r\n" % i, peer)


SOAP_FAULT = ('<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault>'
              "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
              '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
              "</UPnPError></detail></s:Fault></s:Body></s:Envelope>")


def soap_ok(action, inner):
    return ('<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
            '<u:%sResponse xmlns:u="urn:schemas-upnp-org:service:AVTransport:1">%s'
            "</u:%sResponse></s:Body></s:Envelope>" % (action, inner, action)).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="text/xml"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/huge.xml":
            self.send(200, b"<root>" + b"<a>x</a>" * (4 * 1024 * 1024 // 8) + b"</root>")
        elif self.path == "/endless.xml":
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"<a>")
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass
        elif self.path in DESCRIPTIONS:
            self.send(200, DESCRIPTIONS[self.path])
        else:
            self.send(404, b"not here", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(min(length, 1 << 20)).decode("utf-8", "replace")
        action = self.headers.get("SOAPACTION", "").strip('"').split("#")[-1]
        if action == "SetAVTransportURI":
            # The metadata must arrive escaped exactly once.
            once = "&lt;DIDL-Lite" in body and "&amp;lt;" not in body and "&amp;amp;" in body
            if once:
                self.send(200, soap_ok(action, ""))
            else:
                self.send(500, (SOAP_FAULT % 402).encode())
        elif action == "Play":
            self.send(401, b"<html>password</html>", "text/html")
        elif action == "Pause":
            self.send(500, (SOAP_FAULT % 701).encode())
        elif action == "Stop":
            time.sleep(30)  # never answers in time
        elif action == "Seek":
            self.connection.shutdown(socket.SHUT_RDWR)  # hangs up without an answer
            self.close_connection = True
        elif action == "GetPositionInfo":
            self.send(200, soap_ok(action, "<RelTime>" + "9" * (2 * 1024 * 1024) + "</RelTime>"))
        elif action == "GetTransportInfo":
            self.send(200, soap_ok(action, "<x>" * 5000 + "</x>" * 5000))
        elif action == "GetVolume":
            self.send(200, soap_ok(action, "<CurrentVolume>loud</CurrentVolume>"))
        elif action == "SetVolume":
            self.send(200, soap_ok(action, ""))
        else:
            self.send(500, (SOAP_FAULT % 401).encode())


def byebye_and_exit(*_):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ADDR))
    msg = ("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: %s\r\nNTS: ssdp:byebye\r\n"
           "USN: uuid:%s0000000000b1::%s\r\n\r\n" % (RENDERER, PREFIX, RENDERER)).encode()
    for _ in range(3):
        s.sendto(msg, GROUP)
        time.sleep(0.05)
    sys.exit(0)


signal.signal(signal.SIGTERM, byebye_and_exit)
server = ThreadingHTTPServer((ADDR, PORT), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
threading.Thread(target=ssdp_loop, daemon=True).start()
while True:
    time.sleep(1)
