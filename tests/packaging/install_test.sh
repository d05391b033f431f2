#!/usr/bin/env bash
# `cmake --install` into a staging root: programs under /opt/tarvo, the links in /usr/local,
# the man page, the completion and the unit; a second install keeps an edited configuration.
#   install_test.sh <build dir>
set -euo pipefail
build=${1:?usage: install_test.sh <build dir>}
fail() { echo "FAIL: $*" >&2; exit 1; }
stage=$(mktemp -d /tmp/tarvo-install-XXXXXX)
trap 'rm -rf "$stage"' EXIT

DESTDIR=$stage cmake --install "$build" >/dev/null
for f in opt/tarvo/bin/tarvo opt/tarvo/bin/tarvo-cli opt/tarvo/configs/tarvo.linux.yaml \
    opt/tarvo/configs/rules.yaml usr/local/share/man/man1/tarvo-cli.1 \
    usr/local/share/bash-completion/completions/tarvo-cli lib/systemd/system/tarvo.service; do
    [[ -f $stage/$f ]] || fail "$f not installed"
done
[[ -x $stage/opt/tarvo/bin/tarvo ]] || fail "the daemon is not executable"
[[ $(readlink "$stage/usr/local/sbin/tarvo") == /opt/tarvo/bin/tarvo ]] || fail "daemon link"
[[ $(readlink "$stage/usr/local/bin/tarvo-cli") == /opt/tarvo/bin/tarvo-cli ]] || fail "cli link"

echo "# edited by the operator" >>"$stage/opt/tarvo/configs/tarvo.linux.yaml"
rm "$stage/opt/tarvo/configs/rules.yaml"
DESTDIR=$stage cmake --install "$build" >/dev/null
grep -q "edited by the operator" "$stage/opt/tarvo/configs/tarvo.linux.yaml" ||
    fail "a reinstall replaced the configuration"
[[ -f $stage/opt/tarvo/configs/rules.yaml ]] || fail "a missing configuration file was not installed"
echo "PASS"
