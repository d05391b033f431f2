#!/usr/bin/env bash
# Checks packaging/tarvo.service: systemd-analyze verify accepts it (its ExecStart pointed at
# the built daemon), it keeps the hardening it promises, and its capabilities are exactly
# enough to read the socket links in another user's /proc/<pid>/fd, which attribution needs.
#   unit_test.sh <unit file> <built tarvo>
# Exit 77 (skipped) without systemd-analyze; the capability check needs root and setpriv.
set -euo pipefail
unit=${1:?usage: unit_test.sh <unit> <tarvo>}
daemon=${2:?usage: unit_test.sh <unit> <tarvo>}
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"

work=$(mktemp -d /tmp/tarvo-unit-XXXXXX)
owner=""
cleanup() {
    [[ -n $owner ]] && kill "$owner" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
sed "s|^ExecStart=.*|ExecStart=$daemon|" "$unit" >"$work/tarvo.service"
systemd-analyze verify --man=no "$work/tarvo.service" || fail "systemd-analyze verify"

for line in Type=notify Restart=on-failure NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes \
    PrivateTmp=yes WatchdogSec= RuntimeDirectory=tarvo ; do
    grep -q "^$line" "$unit" || fail "the unit lacks $line"
done
writable=$(sed -n 's/^ReadWritePaths=//p' "$unit")
for dir in /var/log/tarvo /var/lib/tarvo /run; do
    grep -qw -- "$dir" <<<"$writable" || fail "$dir is not writable under ProtectSystem=strict"
done

caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit")
# Capture, the nft table, the socket programs (BPF, PERFMON; the end-to-end tests load them
# with exactly these and fail without each), and the two below; nothing else.
[[ $(tr ' ' '\n' <<<"$caps" | sort | paste -sd' ') == "CAP_BPF CAP_DAC_READ_SEARCH CAP_NET_ADMIN CAP_NET_RAW CAP_PERFMON CAP_SYS_PTRACE" ]] ||
    fail "the unit grants other capabilities than it needs: $caps"

[[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null || skip "the capability check needs root and setpriv"
# A socket held by another user's process.
setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.fileno(), flush=True)
time.sleep(120)' >"$work/owner.out" &
owner=$!
for _ in $(seq 1 100); do [[ -s $work/owner.out ]] && break; sleep 0.1; done
fd=$(cat "$work/owner.out")
[[ -n $fd ]] || fail "the socket owner did not start"
# Root with only `set` (unit names, CAP_ prefix) reads the socket link of the owner's fd.
reads_link() {
    local set
    set=$(tr ' ' '\n' <<<"$1" | sed -n 's/^CAP_\(.*\)/+\L\1/p' | paste -sd, -)
    [[ $(setpriv --bounding-set=-all,"$set" --inh-caps=-all \
        sh -c "ls /proc/$owner/fd >/dev/null 2>&1 && readlink /proc/$owner/fd/$fd") == socket:\[* ]]
}
reads_link "$caps" || fail "the unit's capabilities ($caps) cannot read another user's socket links"
for needed in CAP_DAC_READ_SEARCH CAP_SYS_PTRACE; do
    ! reads_link "${caps//$needed/}" || fail "$needed is not needed, yet the unit grants it"
done
echo "PASS"
