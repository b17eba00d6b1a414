#!/usr/bin/env bash
# Builds the .deb with cpack into a scratch directory, checks its contents,
# runs lintian on it (any error or warning fails, and so do the hardening
# tags lintian only reports as information), runs the binary extracted from
# it and creates its account in a scratch root, and, when running as root on a machine
# without ferrowire installed, installs the package with dpkg -i, checks
# the installed program, account, manual page and unit, and removes it
# again (dpkg -P, plus the account when this test created it). Each dpkg
# run waits (DPKG_LOCK_WAIT seconds, default 120) while another dpkg or apt
# holds the package database's lock.
set -u
build=${1:?usage: test_deb.sh <build dir> [1 when the build is hardened]}
hardened=${2:-1}
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)
export DPKG_LOCK_WAIT=${DPKG_LOCK_WAIT:-120}
run_dpkg() { bash "$scripts/dpkg_lock_wait.sh" dpkg "$@"; }

for tool in cpack dpkg-deb; do
    command -v $tool >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done
command -v lintian >/dev/null 2>&1 || { echo "FAIL: lintian is not installed (bash scripts/setup.sh)"; exit 1; }

scratch=$(mktemp -d)
installed=0
had_user=1
cleanup() {
    if [[ $installed == 1 ]]; then
        run_dpkg -P ferrowire >/dev/null 2>&1 || echo "WARNING: dpkg -P ferrowire failed"
        if [[ $had_user == 0 ]]; then
            userdel ferrowire 2>/dev/null
            getent group ferrowire >/dev/null && groupdel ferrowire 2>/dev/null
        fi
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 \
    || { cat "$scratch/cpack.log"; fail "cpack -G DEB"; }
debs=("$scratch"/out/ferrowire_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "expected one ferrowire_*.deb, got: ${debs[*]}"
deb=${debs[0]}

[[ $(dpkg-deb -f "$deb" Package) == ferrowire ]] || fail "package name"
[[ $(dpkg-deb -f "$deb" Version) == 1.1-* ]] || fail "version $(dpkg-deb -f "$deb" Version)"
[[ $(dpkg-deb -f "$deb" Maintainer) == "FerroWire Maintainers <maintainers@ferrowire.org>" ]] \
    || fail "Maintainer: $(dpkg-deb -f "$deb" Maintainer)"
dpkg-deb -f "$deb" Depends | grep -q libssl3 || fail "Depends lacks libssl3: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -f "$deb" Depends | grep -q libc-ares2 || fail "Depends lacks libc-ares2: $(dpkg-deb -f "$deb" Depends)"
# Letter case comes from tables built in, and capabilities from the kernel's
# own calls: neither ICU nor libcap is linked.
if dpkg-deb -f "$deb" Depends | grep -qE 'libicu|libcap'; then
    fail "Depends names a library the program does not need: $(dpkg-deb -f "$deb" Depends)"
fi

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/ferrowire \
            ./usr/share/man/man1/ferrowire.1.gz \
            ./usr/lib/systemd/system/ferrowire.service \
            ./usr/lib/sysusers.d/ferrowire.conf \
            ./usr/share/doc/ferrowire/copyright \
            ./usr/share/doc/ferrowire/changelog.Debian.gz \
            ./usr/share/bash-completion/completions/ferrowire \
            ./usr/share/doc/ferrowire/configuration.md \
            ./usr/share/doc/ferrowire/running-many-instances.md \
            ./usr/share/doc/ferrowire/examples/kubernetes.yaml \
            ./usr/share/doc/ferrowire/examples/ferrowire.json \
            ./usr/share/doc/ferrowire/examples/tunnels.d/web.json; do
    grep -qxF "$path" <<<"$contents" || fail "package lacks $path"
done
dpkg-deb -I "$deb" postinst >/dev/null || fail "package lacks its postinst"

# lintian: no error, no warning, and none of the hardening tags (PIE, RELRO,
# BIND_NOW, FORTIFY_SOURCE, stack protector), which it reports as mere
# information. Every override carries a reason on the line above it.
lintian -I --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1
rc=$?
grep -v '^running with root privileges' "$scratch/lintian.log"
[[ $rc == 0 ]] || fail "lintian reports errors or warnings (exit $rc)"
# A sanitizer or debug build is built without them on purpose.
if [[ $hardened == 1 ]]; then
    ! grep -q '^I: ferrowire: hardening-' "$scratch/lintian.log" || fail "lintian: hardening flags missing"
fi
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/lintian/overrides/ferrowire >"$scratch/overrides" \
    || fail "package lacks its lintian overrides"
awk '/^#/ { reason = 1; next }
     /^[^#]/ { if (!reason) { print "override without a reason: " $0; bad = 1 } reason = 0 }
     END { exit bad }' "$scratch/overrides" || fail "lintian overrides"
echo "lintian: ok"

# The extracted binary runs and the unit points at the packaged binary.
dpkg-deb -x "$deb" "$scratch/root"
version=$("$scratch/root/usr/bin/ferrowire" --version --mono) || fail "extracted ferrowire --version"
[[ $version == *"FerroWire (version 1.1, build "* ]] || fail "banner: $version"
grep -qxF 'ExecStart=/usr/bin/ferrowire --foreground --mono --config /etc/ferrowire/ferrowire.json' \
    "$scratch/root/usr/lib/systemd/system/ferrowire.service" || fail "packaged unit ExecStart"
# The packaged examples load.
"$scratch/root/usr/bin/ferrowire" --showcfg --mono \
    --config "$scratch/root/usr/share/doc/ferrowire/examples/several-tunnels.json" >/dev/null \
    || fail "packaged example does not load"
# The sysusers.d file makes the account, here in a scratch root.
mkdir -p "$scratch/sysroot/etc"
systemd-sysusers --root="$scratch/sysroot" "$scratch/root/usr/lib/sysusers.d/ferrowire.conf" >/dev/null 2>&1 \
    || fail "systemd-sysusers on the packaged file"
grep -qE '^ferrowire:x:[0-9]+:[0-9]+:FerroWire TLS tunnels:/nonexistent:/usr/sbin/nologin$' \
    "$scratch/sysroot/etc/passwd" || fail "account: $(cat "$scratch/sysroot/etc/passwd")"
grep -qE '^ferrowire:x:[0-9]+:$' "$scratch/sysroot/etc/group" || fail "group: $(cat "$scratch/sysroot/etc/group")"
echo "package contents: ok"

if [[ $(id -u) != 0 ]]; then
    echo "dpkg -i skipped: not root"
    exit 0
fi
if dpkg-query -W -f='${Status}' ferrowire 2>/dev/null | grep -q installed || [[ -e /usr/bin/ferrowire ]]; then
    echo "dpkg -i skipped: ferrowire is already installed on this machine"
    exit 0
fi

getent passwd ferrowire >/dev/null || had_user=0
installed=1
run_dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i"; }
version=$(PATH=/usr/bin:/bin ferrowire --version --mono) || fail "installed ferrowire --version"
[[ $version == *"FerroWire (version 1.1, build "* ]] || fail "installed banner: $version"
getent passwd ferrowire | grep -q ':/usr/sbin/nologin$' || fail "no ferrowire system account"
[[ $(stat -c '%U:%G %a' /etc/ferrowire) == "root:ferrowire 750" ]] || fail "/etc/ferrowire: $(stat -c '%U:%G %a' /etc/ferrowire)"
# Slim images tell dpkg to leave manual pages out; then there is none to find.
if grep -rqs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d; then
    echo "manual page check skipped: dpkg excludes /usr/share/man here"
elif command -v man >/dev/null 2>&1; then
    [[ $(man -w ferrowire 2>/dev/null) == /usr/share/man/man1/ferrowire.1.gz ]] || fail "man -w ferrowire"
fi
if command -v systemd-analyze >/dev/null 2>&1; then
    out=$(systemd-analyze verify /usr/lib/systemd/system/ferrowire.service 2>&1) && [[ -z $out ]] \
        || fail "installed unit: $out"
fi
run_dpkg -r ferrowire >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -r"; }
[[ ! -e /usr/bin/ferrowire ]] || fail "dpkg -r left /usr/bin/ferrowire"
run_dpkg -P ferrowire >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -P"; }
installed=0
[[ ! -e /etc/ferrowire ]] || fail "dpkg -P left the empty /etc/ferrowire"
# Neither the mask of the removal nor any state of deb-systemd-helper stays.
[[ ! -e /etc/systemd/system/ferrowire.service && ! -L /etc/systemd/system/ferrowire.service ]] \
    || fail "dpkg -P left /etc/systemd/system/ferrowire.service"
! ls /var/lib/systemd/deb-systemd-helper-*/ferrowire.service* >/dev/null 2>&1 \
    || fail "dpkg -P left deb-systemd-helper state"
if [[ $had_user == 0 ]]; then
    userdel ferrowire 2>/dev/null
    getent group ferrowire >/dev/null && groupdel ferrowire 2>/dev/null
fi
echo "dpkg -i / dpkg -r / dpkg -P: ok"
