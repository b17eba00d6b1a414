#!/usr/bin/env bash
# systemd-analyze verify on the service unit. The unit names the installed
# binary; here it is pointed at the built one, and the manual page it
# documents itself with is put on MANPATH.
set -u
src=${1:?usage: test_unit.sh <source dir> <ferrowire binary>}
bin=${2:?usage: test_unit.sh <source dir> <ferrowire binary>}
unit=$src/packaging/ferrowire.service

if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "SKIP: systemd-analyze is not installed (Debian package: systemd)"
    exit 77
fi

expected='ExecStart=/usr/bin/ferrowire --foreground --mono --config /etc/ferrowire/ferrowire.json'
grep -qxF "$expected" "$unit" || { echo "FAIL: ExecStart is not: $expected"; exit 1; }
for line in Type=notify 'ExecReload=/bin/kill -HUP $MAINPID' \
            User=ferrowire Group=ferrowire KillSignal=SIGTERM Restart=on-failure \
            CapabilityBoundingSet=CAP_NET_BIND_SERVICE AmbientCapabilities=CAP_NET_BIND_SERVICE; do
    grep -qxF "$line" "$unit" || { echo "FAIL: missing $line"; exit 1; }
done

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/man/man1"
cp "$src/man/ferrowire.1" "$dir/man/man1/"
sed "s#/usr/bin/ferrowire#$bin#" "$unit" > "$dir/ferrowire.service"

out=$(cd "$dir" && MANPATH="$dir/man" systemd-analyze verify "$dir/ferrowire.service" 2>&1)
rc=$?
if [[ $rc -ne 0 || -n $out ]]; then
    echo "FAIL: systemd-analyze verify (exit $rc):"
    echo "$out"
    exit 1
fi
echo "unit: ok"
