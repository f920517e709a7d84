"""What Debian's python3-vobject reads from a vCard file, mapped to the address-book reply
entries: names from N (given; additional and family as the last name), else FN; the address
with the lowest PREF, else the first marked TYPE=pref, else the first; UID, else
"<file>#<index>"; an inline picture only. Quoted-printable values (vCard 2.1, and 3.0 exports
that use it) are decoded with their CHARSET, soft line breaks included. Prints one JSON list."""
import base64
import io
import json
import os
import sys

import vobject


def text(v):
    if isinstance(v, list):
        return " ".join(v)
    return v or ""


def params(prop, name):
    out = []
    for key, values in prop.params.items():
        if key.upper() == name:
            for v in values:
                out.extend(v.split(","))
    if name == "TYPE":
        out.extend(prop.singletonparams)  # the older bare form: "EMAIL;INTERNET;PREF:"
    return out


def raw_photos(text):
    """The PHOTO values of each card as vobject's own line parser reads them (its vCard
    transform cuts a data: address at its comma)."""
    cards, depth = [], 0
    for line, _ in vobject.base.getLogicalLines(io.StringIO(text)):
        name, _, value, _ = vobject.base.parseLine(line)
        if name.upper() == "BEGIN" and value.upper() == "VCARD":
            depth += 1
            if depth == 1:
                cards.append([])
        elif name.upper() == "END" and value.upper() == "VCARD":
            depth -= 1
        elif depth == 1 and name.upper() == "PHOTO":
            cards[-1].append(value)
    return cards


def photo(card, raw):
    for i, p in enumerate(card.contents.get("photo", [])):
        v = p.value
        if isinstance(v, str) and v.lower().startswith("data:"):
            v = raw[i]
        if isinstance(v, bytes):
            return base64.b64encode(v).decode()
        if isinstance(v, str) and v.lower().startswith("data:"):
            head, _, data = v.partition(",")
            if head.lower().endswith(";base64"):
                return base64.b64encode(base64.b64decode(data)).decode()
        return ""
    return ""


def entry(card, raw, file_name, index):
    first = last = ""
    if "n" in card.contents:
        n = card.n.value
        first, middle, family = text(n.given), text(n.additional), text(n.family)
        last = middle if not family else (middle + " " + family if middle else family)
    elif "fn" in card.contents:
        first = card.fn.value
    emails = [e for e in card.contents.get("email", []) if e.value]
    best = None
    prefs = [(int(params(e, "PREF")[0]), i) for i, e in enumerate(emails) if params(e, "PREF")]
    if prefs:
        best = emails[min(prefs)[1]]
    if best is None:
        best = next((e for e in emails if "pref" in [t.lower() for t in params(e, "TYPE")]), None)
    if best is None and emails:
        best = emails[0]
    uid = card.uid.value if "uid" in card.contents and card.uid.value else "%s#%d" % (file_name, index)
    return {"first_name": first, "last_name": last, "primary_email": best.value if best else "",
            "uid": uid, "image_base64": photo(card, raw)}


path = sys.argv[1]
with open(path, encoding="utf-8") as f:
    content = f.read()
cards = list(vobject.readComponents(content, allowQP=True))  # vCard 2.1 soft line breaks
raws = raw_photos(content)
out = [entry(c, raws[i], os.path.basename(path), i) for i, c in enumerate(cards)]
print(json.dumps([e for e in out if e["primary_email"]]))
