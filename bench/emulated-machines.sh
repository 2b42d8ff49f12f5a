#!/bin/sh
# Writes what one emulating startd (Corv_startd -e N) needs for N machines
# into the configuration directory DIR, whose Corv_config and Corv_admin
# exist already:
#   DIR/emulated_hosts   one line "127.77.X.Y PREFIXNNNN" per machine, each
#                        machine on a loopback address of its own
#   DIR/Corv_admin       a machine stanza per machine, appended
#   DIR/Corv_config      HOSTS_FILE = DIR/emulated_hosts, appended, and
#                        connection caps for N machines where it sets none:
#                        every schedd and central manager keeps a
#                        connection to each machine, and on one host they
#                        all come to the one startd from one address
# Usage: emulated-machines.sh N DIR [PREFIX] (PREFIX defaults to "emu").
set -eu

usage() {
    echo "usage: $0 N DIR [PREFIX]" >&2
    exit 2
}

[ $# -ge 2 ] || usage
count=$1
dir=$2
prefix=${3:-emu}
case $count in '' | *[!0-9]*) usage ;; esac
[ "$count" -ge 1 ] && [ "$count" -le 64516 ] || { echo "$0: N must be 1 to 64516" >&2; exit 2; }
case $prefix in '' | *[!A-Za-z0-9-]*) echo "$0: PREFIX takes letters, digits and -" >&2; exit 2 ;; esac
for f in Corv_config Corv_admin; do
    [ -f "$dir/$f" ] || { echo "$0: $dir/$f does not exist" >&2; exit 1; }
done

hosts=$dir/emulated_hosts
awk -v n="$count" -v prefix="$prefix" 'BEGIN {
    print "# Emulated machines: one loopback address each."
    for (i = 0; i < n; i++)
        printf "127.77.%d.%d %s%04d\n", int(i / 254), i % 254 + 1, prefix, i + 1
}' > "$hosts"

awk -v n="$count" -v prefix="$prefix" 'BEGIN {
    print ""
    print "# Emulated machines of one startd."
    for (i = 0; i < n; i++)
        printf "machine %s%04d {\n}\n", prefix, i + 1
}' >> "$dir/Corv_admin"

if ! grep -q '^HOSTS_FILE' "$dir/Corv_config"; then
    printf 'HOSTS_FILE = %s\n' "$hosts" >> "$dir/Corv_config"
fi
if ! grep -q '^MAX_CONNECTIONS_PER_PEER' "$dir/Corv_config"; then
    printf 'MAX_CONNECTIONS_PER_PEER = %d\n' $((2 * count + 64)) >> "$dir/Corv_config"
fi
if ! grep -q '^MAX_CONNECTIONS ' "$dir/Corv_config" && ! grep -q '^MAX_CONNECTIONS=' "$dir/Corv_config"; then
    total=$((4 * count + 1024))
    printf 'MAX_CONNECTIONS = %d\n' "$total" >> "$dir/Corv_config"
fi
echo "$hosts"
