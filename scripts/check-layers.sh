#!/usr/bin/env bash
# Fails on an #include that goes up the library's layers. The order, lowest
# first: util, thread, sdo, fwork, security, config, job, then the other
# library folders (reservation, qzr, FairShare, messages), then the daemons.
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
    security) echo 4 ;; config) echo 5 ;; job) echo 6 ;;
    reservation|qzr|FairShare|messages) echo 7 ;;
    *) echo 8 ;;   # the daemons and anything outside lib/
  esac
}

# Every upward edge as "FILE -> INCLUDED".
upward_edges() {
  grep -rnoE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+/[^"]+"' lib |
    while IFS= read -r hit; do
      file=${hit%%:*}
      included=${hit#*\"}; included=${included%\"}
      included=${included#lib/}
      from=$(echo "$file" | cut -d/ -f2)
      to=${included%%/*}
      [ -d "lib/$to" ] || [ -d "$to" ] || continue
      if [ "$(rank "$to")" -gt "$(rank "$from")" ]; then echo "$file -> $included"; fi
    done | sort -u
}

if [ "${1:-}" = "--list" ]; then upward_edges; exit 0; fi

found=$(upward_edges)
new=$(comm -23 <(echo "$found" | sed '/^$/d') <(grep -v '^#' "$allowlist" | sed '/^$/d' | sort -u))
if [ -n "$new" ]; then
  echo "check-layers: new upward #include between lib/ folders (order: util thread sdo fwork security config job, then the rest):" >&2
  echo "$new" | sed 's/^/  /' >&2
  exit 1
fi
echo "check-layers: no new upward #include ($(echo "$found" | sed '/^$/d' | wc -l) listed edges)"
