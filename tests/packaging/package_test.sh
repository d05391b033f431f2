#!/usr/bin/env bash
# Installs the built Debian package on a copy of this system and starts the installed daemon.
#   package_test.sh <tarvo_<version>_amd64.deb>
# The copy is an overlay over / in a private mount namespace (its upper layer on a tmpfs), so
# the machine's own /opt, /usr/local, /etc and dpkg database never change; the daemon runs
# in a private network namespace there, capturing on its loopback, with the unit's
# capabilities only. Exit 77 (skipped) without dpkg, unshare or root.
set -euo pipefail

deb=${1:?usage: package_test.sh <package.deb>}
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
# Under pipefail a reader that stops early (grep -q, head, awk's exit) makes its writer die of
# SIGPIPE and the whole line fail at random: readers here consume all their input, and any
# other unexpected failure says where it happened instead of ending the test silently.
trap 'echo "FAIL: line $LINENO exited with status $?" >&2' ERR

command -v dpkg >/dev/null && command -v dpkg-deb >/dev/null || skip "dpkg is not installed"
command -v unshare >/dev/null || skip "unshare is not installed"
[[ $(id -u) -eq 0 ]] || skip "needs root for mount and network namespaces"
[[ -f $deb ]] || fail "no package at $deb"
here=$(cd "$(dirname "$0")" && pwd)
unit_caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$here/../../packaging/tarvo.service")
[[ -n $unit_caps ]] || fail "the unit names no capabilities"

# 1. What the package holds and what it needs.
info=$(dpkg-deb --field "$deb" Package Version Architecture Depends)
echo "$info"
grep -q '^Package: tarvo$' <<<"$info" || fail "package name"
grep -q '^Architecture: amd64$' <<<"$info" || fail "architecture"
depends=$(sed -n 's/^Depends: //p' <<<"$info")
for dep in libnftables1 libc6 'libstdc++6' libpcap0.8 libyaml-0-2 libfmt9 libssl3 libsystemd0; do
    grep -Eq "(^|, )${dep//+/\\+}( |,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
contents=$(dpkg-deb --contents "$deb")
for path in ./opt/tarvo/bin/tarvo ./opt/tarvo/bin/tarvo-cli ./opt/tarvo/configs/tarvo.linux.yaml \
    ./opt/tarvo/configs/rules.yaml ./lib/systemd/system/tarvo.service \
    ./usr/local/share/man/man1/tarvo-cli.1 ./usr/local/share/bash-completion/completions/tarvo-cli \
    "./usr/local/sbin/tarvo -> /opt/tarvo/bin/tarvo" "./usr/local/bin/tarvo-cli -> /opt/tarvo/bin/tarvo-cli"; do
    grep -qF -- " $path" <<<"$contents" || fail "the package lacks $path"
done
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
grep -qx /opt/tarvo/configs/tarvo.linux.yaml <<<"$conffiles" || fail "the configuration is no conffile"

work=$(mktemp -d /tmp/tarvo-pkg-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Every shared library the two programs load comes from a package the .deb depends on: on
# a system without the build's packages, installing it pulls in everything they need.
dpkg-deb -x "$deb" "$work/unpacked"
for program in tarvo tarvo-cli; do
    for lib in $(objdump -p "$work/unpacked/opt/tarvo/bin/$program" | awk '$1 == "NEEDED" {print $2}'); do
        path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ && path == "" {path = $NF} END {print path}')
        [[ -n $path ]] || fail "$program needs $lib, which this system cannot find"
        real=$(readlink -f "$path")
        owner=""
        for candidate in "$path" "$real" "${path#/usr}" "${real#/usr}" "/usr$path" "/usr$real"; do
            owner=$(dpkg -S "$candidate" 2>/dev/null | awk -F: 'NR == 1 {print $1}') && [[ -n $owner ]] && break
        done
        [[ -n $owner ]] || fail "no package owns $path ($lib, needed by $program)"
        grep -Eq "(^|, )${owner//+/\\+}( |,|$)" <<<"$depends" ||
            fail "$program needs $lib from $owner, which Depends lacks: $depends"
    done
done
rm -rf "$work/unpacked"

# 2. Install on the copy and run the installed daemon there.
cp "$deb" "$work/tarvo.deb"
cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
trap 'echo "FAIL: line $LINENO of the install on the copy exited with status $?" >&2' ERR
work=$1 caps=$2
mount -t tmpfs tmpfs "$work/layers"
mkdir -p "$work/layers/upper" "$work/layers/work" "$work/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layers/upper,workdir=$work/layers/work" "$work/root"
root=$work/root
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
for d in run tmp; do mount -t tmpfs tmpfs "$root/$d"; done
mkdir -p "$root/run/lock"
cp "$work/tarvo.deb" "$root/tmp/tarvo.deb"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb NO_COLOR=1 "$@"; }

# A clean slate: whatever an earlier install left is gone from the copy.
in_root dpkg --purge tarvo >/dev/null 2>&1 || true
rm -rf "$root/opt/tarvo" "$root/usr/local/sbin/tarvo" "$root/usr/local/bin/tarvo-cli" "$root/var/lib/tarvo"
in_root dpkg -i /tmp/tarvo.deb || fail "dpkg -i"
[[ $(in_root dpkg-query -W -f='${Status}' tarvo) == "install ok installed" ]] || fail "not installed"
[[ $(in_root readlink -f /usr/local/sbin/tarvo) == /opt/tarvo/bin/tarvo ]] || fail "daemon link"
[[ $(in_root readlink -f /usr/local/bin/tarvo-cli) == /opt/tarvo/bin/tarvo-cli ]] || fail "cli link"
[[ -f $root/lib/systemd/system/tarvo.service ]] || fail "unit"
[[ -f $root/usr/local/share/man/man1/tarvo-cli.1 ]] || fail "man page"

# The daemon, started through its link, reads /opt/tarvo/configs.
sed -i -e 's/^capture_interface: .*/capture_interface: lo/' -e 's/^promiscuous: .*/promiscuous: false/' \
    -e 's/^buffer_size_mb: .*/buffer_size_mb: 4/' -e '/^dashboard:/,/^$/s/enabled: true/enabled: false/' \
    "$root/opt/tarvo/configs/tarvo.linux.yaml"
ip link set lo up
setpriv_caps=$(tr ' ' '\n' <<<"$caps" | sed -n 's/^CAP_\(.*\)/+\L\1/p' | paste -sd, -)
# chroot, env and setpriv each exec the next: $! is the daemon.
chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    TERM=dumb NO_COLOR=1 TARVO_LOG=info,tarvo=debug setpriv --bounding-set=-all,"$setpriv_caps" --inh-caps=-all /usr/local/sbin/tarvo \
    >"$work/daemon.out" 2>"$work/daemon.err" &
daemon=$!
for _ in $(seq 1 300); do
    grep -q "Signal handlers installed" "$work/daemon.out" && break
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.1
done
cat "$work/daemon.out" "$work/daemon.err"
grep -q "Packet capture started on lo" "$work/daemon.out" || fail "capture did not start"
grep -q "/opt/tarvo/configs" "$work/daemon.out" || fail "the daemon did not read /opt/tarvo/configs"
in_root tarvo-cli status | tee "$work/status.out"
grep -q "running" "$work/status.out" || fail "tarvo-cli status"
# What the service manager sends to stop it.
kill -TERM "$daemon"
wait "$daemon" || fail "the daemon ended with status $?"
grep -q "Kernel rules cleaned successfully" "$work/daemon.out" || fail "no clean shutdown"

# A reinstall keeps the operator's configuration; a removal keeps it too.
in_root dpkg -i --force-confold /tmp/tarvo.deb >/dev/null || fail "reinstall"
grep -q '^capture_interface: lo' "$root/opt/tarvo/configs/tarvo.linux.yaml" || fail "configuration replaced"
in_root dpkg -r tarvo >/dev/null || fail "dpkg -r"
[[ ! -e $root/opt/tarvo/bin/tarvo && ! -L $root/usr/local/sbin/tarvo ]] || fail "files left after removal"
[[ -f $root/opt/tarvo/configs/tarvo.linux.yaml ]] || fail "removal took the configuration"
echo "PASS"
INSIDE
mkdir -p "$work/layers"
unshare --mount --net --propagation private bash "$work/inside.sh" "$work" "$unit_caps"
