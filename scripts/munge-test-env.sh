#!/usr/bin/env bash
# Starts a private MUNGE service for the tests and prints its socket path.
#   export CORV_MUNGE_SOCKET=$(scripts/munge-test-env.sh [DIR])
# DIR (default: a new directory under /tmp) receives the key, socket, pid,
# log and seed files. Stop the service with: kill "$(cat DIR/munged.pid)".
set -euo pipefail
dir=${1:-$(mktemp -d /tmp/corv-munge.XXXXXX)}
mkdir -p "$dir"
# Every user reaches the socket (a user's command that talks to another
# machine sends that user's credential) but cannot list the directory; the
# key is root's alone.
chmod 0711 "$dir"
key=$dir/munge.key
if [ ! -s "$key" ]; then
  if command -v mungekey >/dev/null 2>&1; then
    mungekey --create --keyfile="$key" >/dev/null
  else
    dd if=/dev/urandom of="$key" bs=1 count=1024 status=none
  fi
  chmod 0600 "$key"
fi
# --force: the key directory is private but not root's own /etc/munge.
munged --socket="$dir/munge.socket" --key-file="$key" --pid-file="$dir/munged.pid" \
  --log-file="$dir/munged.log" --seed-file="$dir/munged.seed" --force
for _ in $(seq 50); do
  [ -S "$dir/munge.socket" ] && break
  sleep 0.1
done
[ -S "$dir/munge.socket" ] || { cat "$dir/munged.log" >&2; exit 1; }
echo "$dir/munge.socket"
