#!/usr/bin/env bash
# brimwick-bench's idle scenario against a relay with its built-in limits: 60
# connections spread over three loopback source addresses all join (from one address
# the relay's 24 connections per address would refuse the rest), none ends while
# held, and after the hold each one closes cleanly: the relay logs a disconnect for
# every connection and no failure.
#
#   idle_test.sh RELAY TOOL
set -euo pipefail
relay=$1 tool=$2
connections=60
sources=3

fail() { echo "FAILED: $*" >&2; exit 1; }

work=$(mktemp -d)
relay_pid=""
trap '[ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

# The relay names the address it was given, so the port is chosen here.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
"$relay" --listen "127.0.0.1:$port" 2>"$work/relay.log" &
relay_pid=$!
for _ in $(seq 200); do
  grep -q 'relay listening on' "$work/relay.log" && break
  sleep 0.05
done
grep -q 'relay listening on' "$work/relay.log" || fail "the relay did not start: $(cat "$work/relay.log")"

"$tool" idle --url "ws://127.0.0.1:$port" --server-pid "$relay_pid" --connections "$connections" \
  --sources "$sources" --hold 1 --no-progress >"$work/tool.out" 2>&1 ||
  fail "the tool failed: $(cat "$work/tool.out")"
json=$(grep '^{' "$work/tool.out") || fail "no JSON line: $(cat "$work/tool.out")"
for field in '"sources":3' '"ended":0' '"errors":0'; do
  grep -qF "$field" <<<"$json" || fail "expected $field in $json"
done

# The tool leaves once the relay has ended every stream; the lines follow within moments.
disconnected=0
for _ in $(seq 100); do
  disconnected=$(grep -c ' disconnected room=' "$work/relay.log" || true)
  [ "$disconnected" -ge "$connections" ] && break
  sleep 0.05
done
[ "$disconnected" -eq "$connections" ] || fail "$disconnected of $connections disconnects logged"
if grep -q ' WARN ' "$work/relay.log"; then
  fail "the relay logged failures: $(grep ' WARN ' "$work/relay.log" | head -3)"
fi
echo "PASSED"
