#!/usr/bin/python3
"""The SMTP peer of the tests and the benchmark, on 127.0.0.1 only.

Three listeners: STARTTLS required before AUTH (8BITMIME, AUTH PLAIN LOGIN XOAUTH2), implicit
TLS (the same mechanisms), and plain text (AUTH LOGIN XOAUTH2 allowed without TLS, no
8BITMIME). Every accepted message is stored in a Maildir with its envelope in X-Peer-*
headers; every AUTH attempt is appended to auth.log as "mechanism user ok|fail"; the
Message-ID of every message whose data arrived is appended to data.log. control.json, read
at each DATA, may ask for waits before and after storing and for a Maildir folder into which
each message is also filed (a provider that files sent mail itself). While the file
drop_quit exists, a session that had a message accepted answers its QUIT by closing the
connection, without the 221.
Run with /usr/bin/python3 (Debian's python3-aiosmtpd)."""
import argparse, asyncio, base64, email.parser, json, mailbox, os, signal, ssl, warnings
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")

ap = argparse.ArgumentParser()
ap.add_argument("--root", required=True)
ap.add_argument("--cert", required=True)
ap.add_argument("--key", required=True)
ap.add_argument("--starttls-port", type=int, required=True)
ap.add_argument("--tls-port", type=int, required=True)
ap.add_argument("--tls-host", default="127.0.0.1")
ap.add_argument("--plain-port", type=int, required=True)
ap.add_argument("--user", action="append", default=[], help="name:password")
ap.add_argument("--token", action="append", default=[], help="name:access-token")
ap.add_argument("--no-store", action="store_true", help="accept messages without storing them")
a = ap.parse_args()
USERS = dict(u.split(":", 1) for u in a.user)
TOKENS = dict(t.split(":", 1) for t in a.token)
box = mailbox.Maildir(os.path.join(a.root, "maildir"), create=True)
AUTH_LOG = os.path.join(a.root, "auth.log")
DATA_LOG = os.path.join(a.root, "data.log")
CONTROL = os.path.join(a.root, "control.json")
DROP_QUIT = os.path.join(a.root, "drop_quit")


def control():
    try:
        with open(CONTROL) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def note_auth(mechanism, user, ok):
    with open(AUTH_LOG, "a") as f:
        f.write(f"{mechanism} {user} {'ok' if ok else 'fail'}\n")


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and USERS.get(auth_data.login.decode()) == auth_data.password.decode()
    note_auth(mechanism, auth_data.login.decode() if isinstance(auth_data, LoginPassword) else "-", ok)
    return AuthResult(success=ok, handled=False, auth_data=auth_data.login.decode() if ok else None)


def file_into_maildir(folder, content):
    """Files the message into another server's Maildir folder, owned like the nearest folder
    that exists already (the IMAP server's mail user)."""
    existing = folder
    while not os.path.exists(existing):
        existing = os.path.dirname(existing)
    st = os.stat(existing)
    for sub in ("tmp", "new", "cur"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    key = mailbox.Maildir(folder, create=False).add(content)
    made = [os.path.join(folder, "new", key)]
    path = folder
    while path != existing:
        made.append(path)
        path = os.path.dirname(path)
    made += [os.path.join(folder, sub) for sub in ("tmp", "new", "cur")]
    for p in made:
        os.chown(p, st.st_uid, st.st_gid)


class PeerSMTP(SMTP):
    # The challenges most servers send (aiosmtpd's own differ).
    AuthLoginUsernameChallenge = "Username:"
    AuthLoginPasswordChallenge = "Password:"

    async def smtp_QUIT(self, arg):
        if not arg and getattr(self.session, "accepted", False) and os.path.exists(DROP_QUIT):
            # A server that ends the session at QUIT without its reply.
            self._handler_coroutine.cancel()
            self.transport.close()
            return
        await super().smtp_QUIT(arg)


class Handler:
    async def auth_XOAUTH2(self, server, args):
        if len(args) > 1:
            raw = base64.b64decode(args[1]).decode()
        else:
            resp = await server.challenge_auth("", encode_to_b64=False)
            if not isinstance(resp, bytes):
                return AuthResult(success=False, handled=False)
            raw = resp.decode()
        fields = dict(f.split("=", 1) for f in raw.split("\x01") if "=" in f)
        user, bearer = fields.get("user"), fields.get("auth", "")
        ok = bearer.startswith("Bearer ") and TOKENS.get(user) == bearer[7:]
        note_auth("XOAUTH2", user, ok)
        if not ok:
            # The RFC 7628 failure challenge; the client answers "*" and gets 535.
            await server.challenge_auth(
                base64.b64encode(b'{"status":"401","schemes":"bearer","scope":"https://mail.test/"}').decode(),
                encode_to_b64=False)
        return AuthResult(success=ok, handled=False, auth_data=user)

    async def handle_DATA(self, server, session, envelope):
        c = control()
        message_id = email.parser.BytesHeaderParser().parsebytes(envelope.original_content).get("Message-ID", "")
        with open(DATA_LOG, "a") as f:
            f.write(message_id.strip() + "\n")
        # A client that leaves during this wait cancels the handler: nothing is stored.
        await asyncio.sleep(c.get("delay_before_store_ms", 0) / 1000)
        if a.no_store:
            return "250 2.0.0 Message accepted"
        if c.get("file_into"):
            file_into_maildir(c["file_into"], envelope.original_content)
        if session.ssl is not None:
            tls = "yes"
        else:
            tls = "no"
        hdr = (f"X-Peer-Mail-From: {envelope.mail_from}\r\n"
               f"X-Peer-Mail-Options: {' '.join(envelope.mail_options)}\r\n"
               f"X-Peer-Rcpt-To: {','.join(envelope.rcpt_tos)}\r\n"
               f"X-Peer-Auth-User: {session.auth_data}\r\n"
               f"X-Peer-TLS: {tls}\r\n").encode()
        box.add(hdr + envelope.original_content)
        # Stored, but the client hears nothing yet: a reply that may get lost.
        await asyncio.sleep(c.get("delay_after_store_ms", 0) / 1000)
        session.accepted = True
        return "250 2.0.0 Message accepted"


def tls_ctx():
    c = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    c.load_cert_chain(a.cert, a.key)
    return c


async def main():
    loop = asyncio.get_running_loop()
    h = Handler()
    common = dict(authenticator=authenticator, hostname="localhost", auth_required=True)
    s1 = await loop.create_server(
        lambda: PeerSMTP(h, tls_context=tls_ctx(), require_starttls=True, auth_require_tls=True, **common),
        "127.0.0.1", a.starttls_port)
    # Implicit TLS: aiosmtpd counts only STARTTLS as TLS for auth_require_tls.
    s2 = await loop.create_server(lambda: PeerSMTP(h, auth_require_tls=False, **common),
                                  a.tls_host, a.tls_port, ssl=tls_ctx())
    s3 = await loop.create_server(
        lambda: PeerSMTP(h, auth_require_tls=False, decode_data=True, auth_exclude_mechanism=["PLAIN"], **common),
        "127.0.0.1", a.plain_port)
    print("smtp peer ready", flush=True)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    for s in (s1, s2, s3):
        s.close()


asyncio.run(main())
