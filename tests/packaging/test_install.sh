#!/usr/bin/env bash
# `cmake --install` into a scratch DESTDIR, under /usr/local and under /usr:
# the program, the unit naming the installed program, and the sysusers.d
# file of the account the unit runs as, which systemd-sysusers accepts (in
# a scratch root). With DESTDIR set nothing on this system changes.
set -u
build=${1:?usage: test_install.sh <build dir>}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

for prefix in /usr/local /usr; do
    dest=$scratch/dest$prefix
    DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 \
        || { cat "$scratch/install.log"; fail "cmake --install --prefix $prefix"; }
    ! grep -q 'Account ferrowire' "$scratch/install.log" || fail "an install into DESTDIR touched the accounts"
    [[ -x $dest$prefix/bin/ferrowire ]] || fail "$prefix: no bin/ferrowire"
    unit=$dest$prefix/lib/systemd/system/ferrowire.service
    grep -qxF "ExecStart=$prefix/bin/ferrowire --foreground --mono --config /etc/ferrowire/ferrowire.json" "$unit" \
        || fail "$prefix: unit ExecStart: $(grep ExecStart= "$unit")"
    grep -qxF User=ferrowire "$unit" || fail "$prefix: unit User="
    conf=$dest$prefix/lib/sysusers.d/ferrowire.conf
    [[ -f $conf ]] || fail "$prefix: no lib/sysusers.d/ferrowire.conf"
    root=$scratch/root$prefix
    mkdir -p "$root/etc"
    systemd-sysusers --root="$root" "$conf" >"$scratch/sysusers.log" 2>&1 \
        || { cat "$scratch/sysusers.log"; fail "$prefix: systemd-sysusers"; }
    grep -qE '^ferrowire:x:[0-9]+:[0-9]+:FerroWire TLS tunnels:/nonexistent:/usr/sbin/nologin$' "$root/etc/passwd" \
        || fail "$prefix: account: $(cat "$root/etc/passwd")"
done
echo "cmake --install: ok"
