#!/usr/bin/env bash
# dpkg_lock_wait.sh <command...>: runs a dpkg or apt-get command and, while it
# fails because another dpkg or apt holds one of their locks, waits and runs
# it again, for at most DPKG_LOCK_WAIT seconds (default 300) in all. A run
# refused for the lock has changed nothing, so running it again is safe.
# The command's output (standard output and error together) is shown once it
# ends; the exit code is the command's, or its last one after the deadline.
set -u
[ $# -gt 0 ] || { echo "usage: dpkg_lock_wait.sh <command...>" >&2; exit 2; }
limit="${DPKG_LOCK_WAIT:-300}"
deadline=$((SECONDS + limit))
log="$(mktemp)"
trap 'rm -f "$log"' EXIT

# dpkg: "dpkg frontend lock was locked by another process with pid N";
# apt: "Could not get lock /var/lib/dpkg/lock-frontend. It is held by ...".
# A missing permission reads otherwise ("are you root?", "Could not open").
held='locked by another process|Could not get lock'
waited=0
while :; do
  "$@" >"$log" 2>&1
  rc=$?
  if [ "$rc" = 0 ] || ! grep -qE "$held" "$log"; then
    break
  fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "dpkg_lock_wait.sh: the dpkg/apt lock stayed held for ${limit}s: $*" >&2
    break
  fi
  if [ "$waited" = 0 ]; then
    echo "dpkg_lock_wait.sh: another dpkg or apt holds the lock; waiting up to ${limit}s: $*" >&2
    waited=1
  fi
  sleep 1
done
cat "$log"
exit "$rc"
