#!/usr/bin/python3
"""A second IMAP session for the journey test, over implicit TLS to 127.0.0.1.
imap_peer.py PORT CA USER PASSWORD snapshot            -> JSON {mailbox: {message-id: "flags"}}
imap_peer.py PORT CA USER PASSWORD flag BOX MSGID FLAG -> adds FLAG to the message in BOX
imap_peer.py PORT CA USER PASSWORD count BOX FIELD VALUE -> how many messages in BOX carry the
                                                            header FIELD with exactly VALUE"""
import imaplib, json, re, ssl, sys

port, ca, user, password, command = sys.argv[1:6]
ctx = ssl.create_default_context(cafile=ca)
imap = imaplib.IMAP4_SSL("localhost", int(port), ssl_context=ctx)
imap.login(user, password)

def mailboxes():
    typ, lines = imap.list()
    for line in lines:
        name = line.decode().rsplit(' "/" ', 1)[-1].strip()
        yield name.strip('"')

def messages(box):
    typ, count = imap.select('"%s"' % box, readonly=True)
    if typ != "OK" or int(count[0]) == 0:
        return {}
    typ, data = imap.fetch("1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
    found = {}
    for item in data:
        if not isinstance(item, tuple):
            continue
        flags = re.search(rb"FLAGS \(([^)]*)\)", item[0]).group(1).decode().split()
        header = item[1].decode(errors="replace")
        m = re.search(r"<([^>]*)>", header)
        found[m.group(1) if m else header.strip()] = " ".join(sorted(f for f in flags if f != "\\Recent"))
    return found

if command == "snapshot":
    print(json.dumps({box: messages(box) for box in mailboxes()}))
elif command == "flag":
    box, message_id, flag = sys.argv[6:9]
    imap.select('"%s"' % box)
    typ, data = imap.uid("SEARCH", None, "HEADER", "Message-ID", message_id)
    uids = data[0].split()
    if len(uids) != 1:
        sys.exit("found %d messages" % len(uids))
    typ, _ = imap.uid("STORE", uids[0], "+FLAGS", "(%s)" % flag)
    if typ != "OK":
        sys.exit("store failed")
elif command == "count":
    box, field, value = sys.argv[6:9]
    imap.select('"%s"' % box, readonly=True)
    typ, data = imap.uid("SEARCH", None, "HEADER", field, value)
    uids = data[0].split()
    exact = 0
    if uids:
        typ, data = imap.uid("FETCH", b",".join(uids), "(BODY.PEEK[HEADER.FIELDS (%s)])" % field)
        for item in data:
            if isinstance(item, tuple):
                header = item[1].decode(errors="replace")
                exact += header.split(":", 1)[-1].strip() == value
    print(exact)
else:
    sys.exit("unknown command " + command)
imap.logout()
