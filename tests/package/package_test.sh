#!/usr/bin/env bash
# Builds the Debian package from a build tree and installs it with dpkg into a private
# root that has a dpkg database of its own, never into this machine: checks what it put
# where, runs its maintainer scripts through install, upgrade, removal and purge, lints
# it, verifies and rates the service unit, and starts the installed relay by hand on a
# loopback port, where the installed prober pairs two peers through it.
#
# Before and after, it records what this machine's dpkg database and file system say
# about brimwick-relay, and fails if anything changed.
#
#   package_test.sh BUILD_DIR
#
# Runs as any user: the private root belongs to whoever runs it. Exits 77, which ctest
# reports as skipped, when a tool it needs is missing.
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

for tool in cpack dpkg dpkg-deb dpkg-query dpkg-parsechangelog curl python3 sha256sum; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done

unit=brimwick-relay.service

# What this machine says about the package: its state in the dpkg database, dpkg's
# records of it, the files it would own and deb-systemd-helper's state of its unit.
# A maintainer script or a dpkg call that missed the private root shows up here.
system_state() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Version}\n' brimwick-relay 2>&1 || true
  sha256sum /var/lib/dpkg/info/brimwick-relay.* 2>/dev/null || true
  local f
  for f in /usr/bin/brimwick-relay /usr/bin/brimwick-probe /etc/brimwick-relay/config.yaml \
           /usr/lib/systemd/system/$unit /lib/systemd/system/$unit /usr/share/doc/brimwick-relay; do
    if [ -e "$f" ]; then stat -c '%n %a %Y %s' "$f"; else echo "$f absent"; fi
  done
  { find /var/lib/systemd/deb-systemd-helper-enabled /etc/systemd/system -name 'brimwick-relay*' 2>/dev/null || true; } | sort
}
before=$(system_state)

work=$(mktemp -d)
relay_pid=""
cleanup() {
  local status=$?
  if [ -n "$relay_pid" ]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  local after
  after=$(system_state)
  if [ "$after" != "$before" ]; then
    echo "FAILED: the test changed this machine's brimwick-relay" >&2
    diff <(echo "$before") <(echo "$after") >&2 || true
    exit 1
  fi
  exit "$status"
}
trap cleanup EXIT
echo "this machine, before: $(head -1 <<<"$before")"

echo "== cpack"
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/brimwick-relay_*.deb)
echo "built $(basename "$deb")"

control=$(dpkg-deb --field "$deb")
echo "$control"
grep -q '^Package: brimwick-relay$' <<<"$control" || fail "package name"
grep -q '^Depends: .*libyaml-cpp' <<<"$control" || fail "shared library dependencies were not computed"
version=$(dpkg-deb --field "$deb" Version)
mkdir "$work/control"
dpkg-deb --control "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/brimwick-relay/config.yaml ] || fail "the configuration is not a conffile"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
done

# dpkg on a root and a database of the test's own. The maintainer scripts run with this
# machine's tools and DPKG_ROOT set to the root (there is no shell inside it to chroot
# into), as when bootstrapping a system. The database holds the machine's entries for
# the packages this one depends on, so dpkg checks the dependencies against what is
# installed here. dpkg's log would otherwise go to /var/log/dpkg.log, and a
# configuration that leaves documentation out (as in slim images) is overruled. Files
# in the root belong to the user running the test, so root is not needed.
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
IFS=, read -ra dependencies <<<"$(dpkg-deb --field "$deb" Depends)"
for alternatives in "${dependencies[@]}"; do
  found=""
  for name in $(sed -e 's/([^)]*)//g' -e 's/|/ /g' <<<"$alternatives"); do
    dpkg-query --status "$name" >>"$admin/status" 2>/dev/null && echo >>"$admin/status" && found=yes
  done
  [ -n "$found" ] || fail "no package here satisfies the dependency$alternatives"
done
private_dpkg() {
  dpkg --root="$root" --log="$work/dpkg-actions.log" --force-script-chrootless --force-not-root \
    --path-include='*' "$@" \
    >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg $*"; }
}
private_state() { dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}${Version}' brimwick-relay 2>/dev/null || true; }

echo "== install into $root"
private_dpkg --install "$deb"
[ "$(private_state)" = "ii $version" ] || fail "private state after install: $(private_state)"
doc=$root/usr/share/doc/brimwick-relay
for f in usr/bin/brimwick-relay \
         usr/bin/brimwick-probe \
         usr/lib/systemd/system/$unit \
         etc/brimwick-relay/config.yaml \
         usr/share/doc/brimwick-relay/README.md \
         usr/share/doc/brimwick-relay/docs/operations.md \
         usr/share/doc/brimwick-relay/config.example.yaml \
         usr/share/doc/brimwick-relay/copyright \
         usr/share/doc/brimwick-relay/changelog.gz \
         usr/share/doc/brimwick-relay/haproxy/tls.cfg \
         usr/share/doc/brimwick-relay/haproxy/scale-out.cfg \
         usr/share/doc/brimwick-relay/prometheus/alerts.yml \
         usr/share/doc/brimwick-relay/examples/brimwick-probe.service \
         usr/share/doc/brimwick-relay/examples/brimwick-probe.timer; do
  [ -e "$root/$f" ] || fail "/$f is not installed"
done
[ -x "$root/usr/bin/brimwick-relay" ] || fail "the binary is not executable"
[ -x "$root/usr/bin/brimwick-probe" ] || fail "the prober is not executable"
# The README's links work where it is installed too.
for link in $(grep -o '](\([^):#]*\))' "$doc/README.md" | sed -e 's/^](//' -e 's/)$//'); do
  [ -e "$doc/$link" ] || fail "README.md links $link, which is not installed beside it"
done
# The service's dynamic user must be able to read the configuration.
mode=$(stat -c %a "$root/etc/brimwick-relay/config.yaml")
[ "$mode" = 644 ] || fail "config.yaml mode $mode"
# A version without its changelog entry is a release nobody described.
zcat "$doc/changelog.gz" >"$work/changelog"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] || fail "the changelog's latest entry is not $version"
# The postinst kept deb-systemd-helper's record in the root, so that a purge there can
# undo an operator's enable, and enabled nothing itself.
[ -e "$root/var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also" ] || fail "the postinst kept no unit state in the root"
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/$unit" ] || fail "installing enabled the service"

echo "== upgrade keeps an edited configuration"
echo "# edited by the package test" >>"$root/etc/brimwick-relay/config.yaml"
private_dpkg --install "$deb"
[ "$(private_state)" = "ii $version" ] || fail "private state after upgrade: $(private_state)"
[ "$(tail -1 "$root/etc/brimwick-relay/config.yaml")" = "# edited by the package test" ] || fail "upgrading lost the edit"

if command -v lintian >/dev/null; then
  echo "== lintian"
  # The overrides the package ships apply; any other error or warning fails.
  lintian --fail-on error,warning --info "$deb" || fail "lintian"
else
  echo "lintian is missing: the package is not linted"
fi

if command -v systemd-analyze >/dev/null; then
  echo "== systemd-analyze verify"
  # verify also checks that ExecStart names an executable, which it finds in the root,
  # and loads the targets the unit names or depends on by default: copies of this
  # machine's stand in for those of a booted system, outside the package's paths.
  mkdir -p "$root/run/systemd/system"
  cp /usr/lib/systemd/system/*.target "$root/run/systemd/system/"
  out=$(systemd-analyze verify --root="$root" "/usr/lib/systemd/system/$unit" 2>&1) \
    || { echo "$out"; fail "systemd-analyze verify"; }
  [ -z "$out" ] || { echo "$out"; fail "systemd-analyze verify complained"; }

  echo "== systemd-analyze security"
  out=$(systemd-analyze security --offline=yes --root="$root" "/usr/lib/systemd/system/$unit" 2>&1) \
    || { echo "$out"; fail "systemd-analyze security"; }
  echo "$out" | grep '✗' || true
  level=$(grep 'Overall exposure level' <<<"$out") || { echo "$out"; fail "no exposure level"; }
  echo "$level"
  grep -Eq ': [0-9.]+ (SAFE|PERFECT)' <<<"$level" || fail "the unit is not rated SAFE"
else
  echo "systemd-analyze is missing: the unit is neither verified nor rated"
fi

echo "== the installed relay"
# The packaged configuration must load; the port is found free just before the start
# and the start is retried on another one if something took it in between.
for attempt in 1 2 3 4 5; do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$root/usr/bin/brimwick-relay" --config "$root/etc/brimwick-relay/config.yaml" --listen "127.0.0.1:$port" \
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
expected='{"status":"running","version":"v'"$version"'","protocol_version":1,"min_gui_version":"0.1.5","min_cli_version":"0.1.2"}'
[ "$status" = "$expected" ] || fail "status document: $status"
echo "status document: $status"

probe=$("$root/usr/bin/brimwick-probe" --timeout 10 "ws://127.0.0.1:$port/ws" 2>&1) || fail "the installed prober: $probe"
[[ $probe == "ok "* ]] || fail "the installed prober: $probe"
echo "prober: $probe"

# Behind the proxy every client arrives from one address, so the packaged
# configuration must not hold one address to a client's share: more WebSockets and
# more idle HTTP connections than the built-in per-address defaults (24 and 32), all
# from 127.0.0.1, are all admitted, and the status document still answers.
python3 "$here/many_connections.py" "$port" 40 40 || fail "the packaged configuration limits one address"
kill "$relay_pid"; wait "$relay_pid" 2>/dev/null || true
relay_pid=""

echo "== remove, then purge"
private_dpkg --remove brimwick-relay
[ "$(private_state)" = "rc $version" ] || fail "private state after remove: $(private_state)"
[ ! -e "$root/usr/bin/brimwick-relay" ] || fail "the binary is left after removal"
[ -e "$root/etc/brimwick-relay/config.yaml" ] || fail "removal took the configuration"
private_dpkg --purge brimwick-relay
[ -z "$(private_state)" ] || fail "private state after purge: $(private_state)"
for f in etc/brimwick-relay/config.yaml usr/lib/systemd/system/$unit \
         var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also; do
  [ ! -e "$root/$f" ] || fail "/$f is left after purging"
done
echo "package test passed"
