#!/usr/bin/env bash
# Fails on an #include that goes up the layers of the library or of the
# central manager.
# The library's order, lowest first: util, thread, sdo, fwork, security,
# config, process, job, then the other library folders (reservation, qzr,
# FairShare, messages), then the programs above the library (cm, master and
# configurator, commands, peers).
# The central manager's order (folders of cm/), lowest first: base,
# fairshare, records, steps, reservations, machines, booking, scheduling,
# outbound, inbound, queries, daemon. A cm/ file includes another folder's
# header as "folder/File.h" and its own folder's as "File.h".
# A file may include its own layer and those below it; the upward edges that
# exist are listed, file by file, in scripts/layer-allowlist.txt, and a new
# one fails the check until it is removed or, if it must stay, listed there.
#   scripts/check-layers.sh            check (exit 1 on a new upward edge)
#   scripts/check-layers.sh --list     print every upward edge found
set -euo pipefail
cd "$(dirname "$0")/.."
allowlist=scripts/layer-allowlist.txt

rank() {
  case "$1" in
    util) echo 0 ;; thread) echo 1 ;; sdo) echo 2 ;; fwork) echo 3 ;;
    security) echo 4 ;; config) echo 5 ;; process) echo 6 ;; job) echo 7 ;;
    reservation|qzr|FairShare|messages) echo 8 ;;
    cm|master|configurator|commands|peers) echo 9 ;;
    *) echo 9 ;;   # anything else outside lib/
  esac
}

cm_rank() {
  case "$1" in
    base) echo 0 ;; fairshare) echo 1 ;; records) echo 2 ;; steps) echo 3 ;;
    reservations) echo 4 ;; machines) echo 5 ;; booking) echo 6 ;;
    scheduling) echo 7 ;; outbound) echo 8 ;; inbound) echo 9 ;;
    queries) echo 10 ;; daemon) echo 11 ;;
    *) echo -1 ;;   # not a folder of the central manager
  esac
}

includes_with_folder() {
  grep -rnoE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+/[^"]+"' "$1"
}

# Every upward edge as "FILE -> INCLUDED".
lib_upward_edges() {
  includes_with_folder lib |
    while IFS= read -r hit; do
      file=${hit%%:*}
      included=${hit#*\"}; included=${included%\"}
      included=${included#lib/}
      from=$(echo "$file" | cut -d/ -f2)
      to=${included%%/*}
      [ -d "lib/$to" ] || [ -d "$to" ] || continue
      if [ "$(rank "$to")" -gt "$(rank "$from")" ]; then echo "$file -> $included"; fi
    done
}

cm_upward_edges() {
  includes_with_folder cm |
    while IFS= read -r hit; do
      file=${hit%%:*}
      included=${hit#*\"}; included=${included%\"}
      from=$(echo "$file" | cut -d/ -f2)
      to=${included%%/*}
      from_rank=$(cm_rank "$from"); to_rank=$(cm_rank "$to")
      [ "$from_rank" -ge 0 ] && [ "$to_rank" -ge 0 ] || continue
      if [ "$to_rank" -gt "$from_rank" ]; then echo "$file -> $included"; fi
    done
}

upward_edges() { { lib_upward_edges; cm_upward_edges; } | sort -u; }

if [ "${1:-}" = "--list" ]; then upward_edges; exit 0; fi

found=$(upward_edges)
# An allowlist line is "FILE -> INCLUDED", optionally followed by "  # reason".
listed=$(grep -v '^#' "$allowlist" | sed 's/[[:space:]]*#.*$//; /^$/d' | sort -u)
new=$(comm -23 <(echo "$found" | sed '/^$/d') <(echo "$listed"))
if [ -n "$new" ]; then
  echo "check-layers: new upward #include (lib/: util thread sdo fwork security config process job, then the rest;" >&2
  echo "  cm/: base fairshare records steps reservations machines booking scheduling outbound inbound queries daemon):" >&2
  echo "$new" | sed 's/^/  /' >&2
  exit 1
fi
echo "check-layers: no new upward #include ($(echo "$found" | sed '/^$/d' | wc -l) listed edges)"
