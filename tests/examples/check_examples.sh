#!/usr/bin/env bash
# The README's code blocks are the examples' code, and the examples, built in
# the tree, record a movie and read it back.
#
# usage: check_examples.sh SOURCE_DIR EXAMPLES_BINARY_DIR
set -euo pipefail
source="$(cd "$1" && pwd)"
bin="$(cd "$2" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/velm-examples.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# An example's code is what stands between its two "// example" lines, less
# the four blanks of main's body; the README shows it in the ```cpp block
# after the line that links to the example's file.
for example in record_movie read_movie; do
  awk '/^    \/\/ example$/ { inside = !inside; next } inside { sub(/^    /, ""); print }' \
    "$source/examples/$example.cpp" >"$work/$example.code"
  [ -s "$work/$example.code" ] || fail "examples/$example.cpp has no example block"
  awk -v link="(examples/$example.cpp)" '
    index($0, link) { found = 1; next }
    found && /^```cpp$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$source/README.md" >"$work/$example.readme"
  [ -s "$work/$example.readme" ] || fail "README.md shows no block for examples/$example.cpp"
  diff -u "$work/$example.code" "$work/$example.readme" ||
    fail "README.md and examples/$example.cpp differ"
done

"$bin/record_movie" "$work/clip.avi" || fail "record_movie"
out="$("$bin/read_movie" "$work/clip.avi")" || fail "read_movie"
grep -q "320 x 240, 25.00 fps, 50 frames read" <<<"$out" || fail "read_movie said: $out"
# The top-left pixel of every tenth frame is the gradient's top corner, 0 255
# 64, made opaque: swapped red and blue, rows not turned top first, alpha left
# at 0 or a lost frame would show.
[ "$(grep -c 'top-left pixel 0 255 64 255$' <<<"$out")" -eq 5 ] || fail "read_movie said: $out"
# A file that is not there, and a name that is no AVI file, fail cleanly.
if "$bin/read_movie" "$work/missing.avi" >/dev/null 2>&1; then fail "reading a missing file succeeded"; fi
printf 'not a movie' >"$work/text.avi"
if "$bin/read_movie" "$work/text.avi" >/dev/null 2>&1; then fail "reading a text file succeeded"; fi
if "$bin/record_movie" "$work/no/such/dir/clip.avi" 2>/dev/null; then
  fail "recording into a missing directory succeeded"
fi
echo "examples: README blocks match, recorded and read 50 frames"
