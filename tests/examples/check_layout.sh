#!/usr/bin/env bash
# The README's layout table names every top-level folder of the tree, and
# only folders that are there (build directories aside).
#
# usage: check_layout.sh SOURCE_DIR
set -euo pipefail
source="$(cd "$1" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/velm-layout.XXXXXX")"
trap 'rm -rf "$work"' EXIT

awk '/^## Layout$/ { inside = 1; next } inside && /^## / { exit }
     inside && /^\| `[^`]*\/`/ { sub(/^\| `/, ""); sub(/\/`.*/, ""); print }' \
  "$source/README.md" | sort >"$work/table.txt"
[ -s "$work/table.txt" ] || { echo "FAIL: README.md has no layout table" >&2; exit 1; }
# The folders git tracks; without git, those on disk.
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$source" ls-files | sed -n 's|^\([^/]*\)/.*|\1|p' | sort -u >"$work/tree.txt"
else
  (cd "$source" && find . -mindepth 1 -maxdepth 1 -type d ! -name '.git' ! -name 'build*' |
    sed 's|^\./||' | sort) >"$work/tree.txt"
fi
if ! diff -u "$work/tree.txt" "$work/table.txt"; then
  echo "FAIL: README.md's layout table and the tree's folders differ (- tree, + table)" >&2
  exit 1
fi
echo "layout table: $(wc -l <"$work/table.txt") folders, as in the tree"
