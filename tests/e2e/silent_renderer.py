#!/usr/bin/env python3
"""A TeKavo media renderer that is found but never answers an action.

Runs in the "tv" namespace: answers SSDP searches and serves its description
on PORT; its control URL is on PORT + 1, which accepts connections, reads
what comes and never answers (the connections stay open). Counts the
connections it accepted in the file COUNT_FILE.

usage: silent_renderer.py ADDR PORT NAME COUNT_FILE
"""
import socket
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ADDR, PORT, NAME, COUNT_FILE = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
UUID = "5c1e07a2-9b4d-e3f1-7a08-0000000000f1"
RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"
GROUP = "239.255.255.250"
CONTROL = "http://%s:%d/ctl" % (ADDR, PORT + 1)
DESCRIPTION = (
    '<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>'
    "<deviceType>%s</deviceType><friendlyName>%s</friendlyName><UDN>uuid:%s</UDN><serviceList>"
    "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
    "<controlURL>%s</controlURL><eventSubURL>%s</eventSubURL></service>"
    "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
    "<controlURL>%s</controlURL></service></serviceList></device></root>"
    % (RENDERER, NAME, UUID, CONTROL, CONTROL, CONTROL)).encode()


def ssdp_loop():
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    rx.bind(("", 1900))
    rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                  struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(ADDR)))
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tx.bind((ADDR, 0))
    answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nST: %s\r\n"
              "USN: uuid:%s::%s\r\nLOCATION: http://%s:%d/desc.xml\r\n\r\n"
              % (RENDERER, UUID, RENDERER, ADDR, PORT)).encode()
    while True:
        data, peer = rx.recvfrom(65535)
        if data.startswith(b"M-SEARCH") and b"MediaRenderer" in data:
            tx.sendto(answer, peer)


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(DESCRIPTION)))
        self.end_headers()
        self.wfile.write(DESCRIPTION)


def silent_loop():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((ADDR, PORT + 1))
    listener.listen(64)
    held, count = [], 0
    while True:
        conn, _ = listener.accept()
        held.append(conn)  # read by nobody, answered never
        count += 1
        with open(COUNT_FILE, "w") as f:
            f.write("%d\n" % count)


threading.Thread(target=ssdp_loop, daemon=True).start()
threading.Thread(target=silent_loop, daemon=True).start()
ThreadingHTTPServer((ADDR, PORT), Handler).serve_forever()
