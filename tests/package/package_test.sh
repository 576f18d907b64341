#!/usr/bin/env bash
# Builds the Debian package from a build tree, installs it into this machine with dpkg,
# checks what it put where, verifies the service unit, starts the installed binary by
# hand on a loopback port, reads the status document and removes the package again.
#
#   package_test.sh BUILD_DIR
#
# Needs root (it installs into the system). Exits 77, which ctest reports as skipped,
# when it cannot run here.
set -euo pipefail

build=$(cd "$1" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in cpack dpkg dpkg-deb curl python3; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done

work=$(mktemp -d)
relay_pid=""
cleanup() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
  dpkg --purge brimwick-relay >/dev/null 2>&1 || true
  rm -rf "$work"
}

# Every build tree of this machine runs this test against the one system dpkg database:
# take turns.
exec 9>/run/lock/brimwick-relay-package-test.lock
flock -w 600 9 || fail "another package test holds the lock"
trap cleanup EXIT

echo "== cpack"
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/brimwick-relay_*.deb)
echo "built $(basename "$deb")"

control=$(dpkg-deb --field "$deb")
echo "$control"
grep -q '^Package: brimwick-relay$' <<<"$control" || fail "package name"
grep -q '^Depends: .*libyaml-cpp' <<<"$control" || fail "shared library dependencies were not computed"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/brimwick-relay/config.yaml ] \
  || fail "the configuration is not a conffile"

echo "== dpkg -i"
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
for f in /usr/bin/brimwick-relay \
         /usr/bin/brimwick-probe \
         /usr/lib/systemd/system/brimwick-relay.service \
         /etc/brimwick-relay/config.yaml \
         /usr/share/doc/brimwick-relay/README.md \
         /usr/share/doc/brimwick-relay/operations.md \
         /usr/share/doc/brimwick-relay/config.example.yaml \
         /usr/share/doc/brimwick-relay/haproxy/tls.cfg \
         /usr/share/doc/brimwick-relay/haproxy/scale-out.cfg \
         /usr/share/doc/brimwick-relay/prometheus/alerts.yml \
         /usr/share/doc/brimwick-relay/examples/brimwick-probe.service \
         /usr/share/doc/brimwick-relay/examples/brimwick-probe.timer; do
  [ -e "$f" ] || fail "$f is not installed"
done
[ -x /usr/bin/brimwick-relay ] || fail "the binary is not executable"
[ -x /usr/bin/brimwick-probe ] || fail "the prober is not executable"
# The service's dynamic user must be able to read the configuration.
[ "$(stat -c %a /etc/brimwick-relay/config.yaml)" = 644 ] || fail "config.yaml mode $(stat -c %a /etc/brimwick-relay/config.yaml)"

if command -v systemd-analyze >/dev/null; then
  echo "== systemd-analyze verify"
  # verify also checks that ExecStart names an executable, so it runs after installing.
  out=$(systemd-analyze verify /usr/lib/systemd/system/brimwick-relay.service 2>&1) \
    || { echo "$out"; fail "systemd-analyze verify"; }
  [ -z "$out" ] || { echo "$out"; fail "systemd-analyze verify complained"; }
else
  echo "systemd-analyze is missing: the unit is not verified"
fi

echo "== the installed binary"
# The packaged configuration must load; the port is found free just before the start
# and the start is retried on another one if something took it in between.
for attempt in 1 2 3 4 5; do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  /usr/bin/brimwick-relay --config /etc/brimwick-relay/config.yaml --listen "127.0.0.1:$port" \
    2>"$work/relay.err" &
  relay_pid=$!
  for _ in $(seq 100); do
    grep -q "relay listening on ws://127.0.0.1:$port/ws" "$work/relay.err" && break
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "relay listening" "$work/relay.err" && break
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=""
  grep -q "Address already in use" "$work/relay.err" || { cat "$work/relay.err"; fail "the installed relay did not start"; }
done
[ -n "$relay_pid" ] || fail "no free port found"
head -1 "$work/relay.err" | grep -qx 'xfyun.rtasr.enabled: false' || { cat "$work/relay.err"; fail "configuration line"; }

status=$(curl -sS --max-time 10 "http://127.0.0.1:$port/")
expected='{"status":"running","version":"v0.1.2","protocol_version":1,"min_gui_version":"0.1.5","min_cli_version":"0.1.2"}'
[ "$status" = "$expected" ] || fail "status document: $status"
echo "status document: $status"
kill "$relay_pid"; wait "$relay_pid" 2>/dev/null || true
relay_pid=""

echo "== dpkg --purge"
dpkg --purge brimwick-relay >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
for f in /usr/bin/brimwick-relay /usr/lib/systemd/system/brimwick-relay.service /etc/brimwick-relay/config.yaml; do
  [ ! -e "$f" ] || fail "$f is left after purging"
done
echo "package test passed"
