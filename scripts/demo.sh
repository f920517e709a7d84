#!/usr/bin/env bash
# A local run for a newcomer: a private Dovecot with a small inbox, the SMTP peer, the fake
# Quorvex service and the program on a throw-away HOME; signs in, adds the Dovecot account and
# prints the address to open and three curl commands to try. Ctrl-C stops everything it
# started and removes the throw-away folder.
#   QVX_HTTP_PORT   port of the program (default 59269)
#   QVX_DEMO_KEEP=1 keeps the throw-away folder for a look afterwards
# Dovecot runs its mail processes as the "mail" user: run this as root (as the tests do).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-test"
port=${QVX_HTTP_PORT:-59269}

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: the private Dovecot needs root (its mail processes run as the mail user)" >&2
  exit 1
fi

# The build the test command uses; only the program and the fake service are needed here.
bash "$root/scripts/install-deps.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 cmake -S "$root" -B "$build" "${generator[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" -DQVX_BUILD_BENCH=OFF
fi
CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 cmake --build "$build" --parallel "$(nproc)" --target quorvex qvx_fake_service

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
if ss -ltn "sport = :$port" | grep -q LISTEN; then
  echo "demo.sh: port $port is taken; set QVX_HTTP_PORT to another one" >&2
  exit 1
fi

work=$(mktemp -d /tmp/qvx-demo-XXXXXX)
chmod 755 "$work"  # Dovecot's mail processes walk through it
pids=()
stop() {
  trap - INT TERM EXIT
  echo
  echo "stopping..."
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -f "$work/dovecot/run/master.pid" ] && kill -TERM "$(cat "$work/dovecot/run/master.pid")" 2>/dev/null || true
  if [ "${QVX_DEMO_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap stop INT TERM EXIT

# Dovecot: users alice/alicepw and bob/bobpw; 50 messages in alice's inbox.
imap_port=$(free_port); imaps_port=$(free_port)
sh "$root/tests/support/dovecot/start-dovecot.sh" "$work/dovecot" "$imap_port" "$imaps_port" >/dev/null
python3 - "$work/dovecot/mail/alice/Maildir" <<'SEED'
import email.utils, os, sys
box = sys.argv[1]
for sub in ("cur", "new", "tmp"):
    os.makedirs(os.path.join(box, sub), exist_ok=True)
t0 = 1700000000
for i in range(50):
    data = (f"From: Sender {i % 7} <s{i % 7}@example.org>\r\nTo: alice@demo.test\r\nSubject: Demo message {i}\r\n"
            f"Date: {email.utils.formatdate(t0 + i * 3600)}\r\nMessage-ID: <demo{i}@example.org>\r\n"
            f"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello from message {i}.\r\n").encode()
    path = os.path.join(box, "cur", f"{t0 + i}.D{i}.demo,S={len(data)}:2,")
    with open(path, "wb") as f:
        f.write(data)
for top, dirs, files in os.walk(os.path.dirname(box)):
    for name in dirs + files:
        os.chown(os.path.join(top, name), 8, 8)
    os.chown(top, 8, 8)
SEED

# The SMTP peer (STARTTLS), with Dovecot's certificate for localhost.
smtp_port=$(free_port)
mkdir -p "$work/smtp"
/usr/bin/python3 "$root/tests/support/smtp_peer/smtp_peer.py" --root "$work/smtp" \
  --cert "$work/dovecot/cert.pem" --key "$work/dovecot/key.pem" --starttls-port "$smtp_port" \
  --tls-port "$(free_port)" --plain-port "$(free_port)" --user alice@demo.test:alicepw --user bob:bobpw \
  >"$work/smtp/peer.out" 2>&1 &
pids+=($!)

# The fake service: the user demo@quorvex.test, and demo.test's servers in its catalogue.
fake_port=$(free_port)
QVX_FAKE_SERVICE_PORT=$fake_port \
QVX_FAKE_SERVICE_PROVIDER="demo.test,localhost:$imaps_port:SSL,localhost:$smtp_port:STARTTLS" \
  "$build/tests/support/fake_service/qvx_fake_service" >"$work/fake_service.out" 2>&1 &
pids+=($!)

mkdir -p "$work/home"
HOME="$work/home" QVX_HTTP_PORT=$port QVX_OPENER=/bin/true QVX_SERVICE_URL="http://127.0.0.1:$fake_port/" \
QVX_EXTRA_CA_FILE="$work/dovecot/ca.pem" "$build/quorvex" >"$work/quorvex.out" 2>&1 &
pids+=($!)

api="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -s -o /dev/null "$api/api/version" && break; sleep 0.1; done

# Sign in as the interface does: the application signature on the token route.
signed=$(python3 - <<'SIG'
import base64, hashlib, hmac, os, urllib.parse
app_id = os.environ.get("QVX_APP_CLIENT_ID", "5f0c7a4e9b2d41c8a3e6f1d07b9c2e485a1f3d6c8e0b7a294d5c1e6f3a8b0d27")
secret = os.environ.get("QVX_APP_CLIENT_SECRET", "c3e81f4a7d0b29e65f1a8c3d7e4b0f92a6d5c18e3b7f04a9d2c6e1b58f3a70d4")
signature = base64.b64encode(hmac.new(app_id.encode(), secret.encode(), hashlib.sha256).digest()).decode()
print("appid=" + app_id + "&signature=" + urllib.parse.quote(signature, safe=""))
SIG
)
token=$(curl -s -X POST "$api/api/oauth/token?$signed" \
  --data-urlencode grant_type=password --data-urlencode username=demo@quorvex.test \
  --data-urlencode password=demo-password | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
account=$(curl -s -X POST -H "Authorization: Bearer $token" "$api/api/email_addresses" \
  --data-urlencode email=alice@demo.test --data-urlencode password=alicepw --data-urlencode personal=Alice |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["email_address"]["id"])')
# The account's folders are there once its first synchronisation has begun.
for _ in $(seq 100); do
  curl -s -H "Authorization: Bearer $token" "$api/api/folders?email_account_id=$account" | grep -q '"INBOX"' && break
  sleep 0.2
done

cat <<EOF

Quorvex is running with a throw-away HOME ($work/home).
  open:         $api/   (then, in the page's console: QvxApp.connect("$token"); QvxApp.events)
  signed in as: demo@quorvex.test / demo-password   (mail account alice@demo.test, id $account)

Try:
  curl -s -H "Authorization: Bearer $token" $api/api/account
  curl -s -H "Authorization: Bearer $token" "$api/api/folders?email_account_id=$account"
  curl -s -H "Authorization: Bearer $token" "$api/api/emails/send" --data-urlencode email_account_id=$account \\
       --data-urlencode to=bob@demo.test --data-urlencode subject=Hello --data-urlencode "content=<p>Hi Bob</p>"

Sent mail lands in $work/smtp/maildir; the log is $work/home/Library/Logs/Quorvex/qvx.log.
Ctrl-C stops everything.
EOF
wait "${pids[-1]}"
