#!/bin/sh
# Starts a private Dovecot for tests and benchmarks.
# Usage: start-dovecot.sh ROOT IMAP_PORT IMAPS_PORT [SEPARATOR [SPECIAL_USE [PREFIX [ARCHIVE [CAPABILITY]]]]]
#   SEPARATOR: the hierarchy delimiter ("/" by default, "." for servers that nest with dots).
#   SPECIAL_USE: "yes" (default) creates Sent, Trash, Drafts and Junk with their special-use
#   attributes; "no" leaves the account with INBOX only and no special-use attributes.
#   PREFIX: the personal namespace's prefix ("" by default; "INBOX." keeps every folder below
#   the inbox). ARCHIVE: "yes" also creates Archive with the \Archive attribute.
#   CAPABILITY: when not empty, the capabilities offered after login (imap_capability).
#   IMAP_PORT: plain text with STARTTLS; IMAPS_PORT: implicit TLS; both on 127.0.0.1.
#   ROOT/ca.pem is the test CA that signed the server certificate (localhost, 127.0.0.1).
#   Users (passwd-file): alice/alicepw, bob/bobpw, carol/carolpw, dave (a password with a quote,
#   a backslash, a blank and 8-bit text: see dovecot_server.hpp); XOAUTH2 token for alice:
#   test-access-token-alice. Stop: kill the pid in ROOT/run/master.pid.
# Dovecot runs as root here; mail processes run as uid/gid 8 ("mail").
set -eu
R=$(realpath -m "$1"); IMAP_PORT=$2; IMAPS_PORT=$3; SEPARATOR=${4:-/}; SPECIAL_USE=${5:-yes}
PREFIX=${6:-}; ARCHIVE=${7:-no}; CAPABILITY=${8:-}
mkdir -p "$R/run" "$R/state" "$R/mail"
chmod 755 "$R"; chown 8:8 "$R/mail"
if [ ! -f "$R/cert.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=Quorvex Test CA" \
    -keyout "$R/ca-key.pem" -out "$R/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost -keyout "$R/key.pem" -out "$R/cert.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$R/san.ext"
  openssl x509 -req -in "$R/cert.csr" -CA "$R/ca.pem" -CAkey "$R/ca-key.pem" -CAcreateserial \
    -days 2 -extfile "$R/san.ext" -out "$R/cert.pem" 2>/dev/null
fi
cat > "$R/users" <<USERS
alice:{PLAIN}alicepw:8:8::$R/mail/alice::nodelay=yes
bob:{PLAIN}bobpw:8:8::$R/mail/bob::nodelay=yes
carol:{PLAIN}carolpw:8:8::$R/mail/carol::nodelay=yes
dave:{PLAIN}qu"o\\te wörd:8:8::$R/mail/dave::nodelay=yes
USERS
cat > "$R/tokens" <<TOKENS
alice:{PLAIN}test-access-token-alice::::::nodelay=yes
TOKENS
cat > "$R/dovecot.conf" <<CONF
instance_name = qvx-test-$IMAP_PORT
base_dir = $R/run
state_dir = $R/state
log_path = $R/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = <$R/cert.pem
ssl_key = <$R/key.pem
disable_plaintext_auth = no
auth_mechanisms = plain login xoauth2 oauthbearer
auth_failure_delay = 0
login_trusted_networks = 127.0.0.0/8
first_valid_uid = 8
mail_location = maildir:~/Maildir
mail_fsync = never
namespace inbox {
  inbox = yes
  separator = $SEPARATOR
  prefix = $PREFIX
$(if [ "$ARCHIVE" = yes ]; then cat <<'MAILBOXES'
  mailbox Archive {
    special_use = \Archive
    auto = subscribe
  }
MAILBOXES
fi)
$(if [ "$SPECIAL_USE" = yes ]; then cat <<'MAILBOXES'
  mailbox Sent {
    special_use = \Sent
    auto = subscribe
  }
  mailbox Trash {
    special_use = \Trash
    auto = subscribe
  }
  mailbox Drafts {
    special_use = \Drafts
    auto = subscribe
  }
  mailbox Junk {
    special_use = \Junk
    auto = subscribe
  }
MAILBOXES
fi)
}
passdb {
  driver = passwd-file
  mechanisms = plain login
  args = scheme=PLAIN username_format=%n $R/users
}
passdb {
  driver = passwd-file
  mechanisms = xoauth2 oauthbearer
  args = scheme=PLAIN username_format=%n $R/tokens
}
userdb {
  driver = passwd-file
  args = username_format=%n $R/users
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $IMAP_PORT
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $IMAPS_PORT
    ssl = yes
  }
}
protocol imap {
  mail_max_userip_connections = 200
$(if [ -n "$CAPABILITY" ]; then echo "  imap_capability = $CAPABILITY"; fi)
}
# No growing delay after failed logins: tests fail logins on purpose.
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
CONF
dovecot -c "$R/dovecot.conf"
for i in $(seq 100); do
  if ss -ltn | grep -q "127.0.0.1:$IMAPS_PORT " && ss -ltn | grep -q "127.0.0.1:$IMAP_PORT "; then exit 0; fi
  sleep 0.05
done
echo "dovecot did not start; see $R/dovecot.log" >&2; exit 1
