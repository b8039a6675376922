"""An SMTP server for the plug-in manager's e-mail tests, on loopback.

With --cert and --key it speaks implicit TLS (encrypted from the first byte).
It requires a login (PLAIN or LOGIN) with the given user and password, stores
every accepted message as msgN.eml in --out, the TLS version of its
connection in msgN.tls, and each login attempt in auth.log. It writes its
port into --port-file once it accepts connections and runs until ended.
"""
import argparse
import os
import signal
import socket
import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

ap = argparse.ArgumentParser()
ap.add_argument("--port-file", required=True)
ap.add_argument("--out", required=True)
ap.add_argument("--user", required=True)
ap.add_argument("--password", required=True)
ap.add_argument("--cert")
ap.add_argument("--key")
a = ap.parse_args()


def log_auth(text):
    with open(os.path.join(a.out, "auth.log"), "a", encoding="utf-8") as f:
        f.write(text + "\n")


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword)
          and auth_data.login == a.user.encode("utf-8")
          and auth_data.password == a.password.encode("utf-8"))
    log_auth("%s %s" % (mechanism, "ok" if ok else "fail"))
    # A refused login is answered "535" as a real server answers it; the
    # default (handled=True) would leave the client waiting for a reply.
    return AuthResult(success=ok, handled=False)


class Handler:
    async def handle_DATA(self, server, session, envelope):
        n = len([x for x in os.listdir(a.out) if x.endswith(".eml")])
        ssl_obj = server.transport.get_extra_info("ssl_object")
        with open(os.path.join(a.out, "msg%d.tls" % n), "w") as f:
            f.write(ssl_obj.version() if ssl_obj else "none")
        with open(os.path.join(a.out, "msg%d.eml" % n), "wb") as f:
            f.write(envelope.original_content)
        return "250 OK"


ctx = None
if a.cert:
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)

s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
controller = Controller(Handler(), hostname="127.0.0.1", port=port, ssl_context=ctx,
                        authenticator=authenticator, auth_required=True,
                        auth_require_tls=False)
controller.start()
with open(a.port_file + ".tmp", "w") as f:
    f.write(str(port))
os.rename(a.port_file + ".tmp", a.port_file)
signal.signal(signal.SIGTERM, lambda *_: (controller.stop(), sys.exit(0)))
while True:
    time.sleep(1)
