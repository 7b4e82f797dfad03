#!/usr/bin/env bash
# Installs the built library into a temporary prefix and uses it as a caller
# would, with nothing of the source tree on the include path:
#   - the installed headers are exactly the public list, each compiles on its
#     own, and none pulls in an FFmpeg or libjpeg-turbo header;
#   - the library carries its SONAME and the usual symlinks;
#   - examples/ builds as a project of its own through find_package, and the
#     same programs build through pkg-config; each pair records a movie and
#     the other pair reads it back.
#
# usage: check_installed_tree.sh BUILD_DIR SOURCE_DIR CXX "FLAGS"
set -euo pipefail
build="$(cd "$1" && pwd)"
source="$(cd "$2" && pwd)"
cxx="$3"
read -r -a flags <<<"${4:-}"

work="$(mktemp -d "${TMPDIR:-/tmp}/velm-install.XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log" >&2
  fail "cmake --install"
}

# The library, its SONAME and the links to it.
lib="$(find "$prefix" -name 'libVELMMediaBase.so' | head -n 1)"
[ -n "$lib" ] || fail "no libVELMMediaBase.so under the prefix"
libdir="$(dirname "$lib")"
soname="$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')"
[ "$soname" = "libVELMMediaBase.so.0" ] || fail "SONAME is '$soname'"
[ -L "$libdir/libVELMMediaBase.so" ] && [ -L "$libdir/$soname" ] ||
  fail "libVELMMediaBase.so and $soname are not symlinks"
[ -f "$(readlink -f "$lib")" ] || fail "the symlinks lead nowhere"
[ -f "$libdir/cmake/VELMMediaBase/VELMMediaBaseConfig.cmake" ] || fail "no CMake package"
[ -f "$libdir/cmake/VELMMediaBase/VELMMediaBaseConfigVersion.cmake" ] || fail "no package version file"
[ -f "$libdir/pkgconfig/velmmediabase.pc" ] || fail "no pkg-config file"

# The headers: exactly the public list.
include="$prefix/include/VELMMediaBase"
(cd "$include" && find . -type f | sed 's|^\./||' | sort) >"$work/installed.txt"
sort "$build/velm_public_headers.txt" | sed '/^$/d' >"$work/expected.txt"
diff -u "$work/expected.txt" "$work/installed.txt" || fail "installed headers differ from the public list"

# Each on its own, warnings as errors, and nothing outside the prefix but the
# system's headers; no FFmpeg, no libjpeg-turbo.
while read -r header; do
  printf '#include "%s"\n' "$header" >"$work/one.cpp"
  "$cxx" -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$include" "$work/one.cpp" ||
    fail "$header does not compile on its own"
  "$cxx" -std=c++17 -M -I"$include" "$work/one.cpp" | tr ' \\' '\n\n' | sed '/^$/d' |
    grep -v ':$' >"$work/deps.txt"
  if grep -E 'libav|libsw|turbojpeg|jpeglib|ffmpeg' "$work/deps.txt"; then
    fail "$header pulls in an FFmpeg or JPEG header"
  fi
  if grep -v -E "^($work/one.cpp|$include/|/usr/)" "$work/deps.txt"; then
    fail "$header includes files from outside the installed tree"
  fi
done <"$work/expected.txt"

# Consumer 1: examples/ as its own project, through find_package.
cmake -S "$source/examples" -B "$work/with-cmake" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="${flags[*]:-}" \
  -DCMAKE_EXE_LINKER_FLAGS="${flags[*]:-}" >"$work/cmake.log" 2>&1 || {
  cat "$work/cmake.log" >&2
  fail "configuring the find_package consumer"
}
cmake --build "$work/with-cmake" >"$work/cmake-build.log" 2>&1 || {
  cat "$work/cmake-build.log" >&2
  fail "building the find_package consumer"
}
grep -q -- "-I$include\|-isystem $include" "$work/with-cmake/build.ninja" ||
  fail "the find_package consumer does not take the installed include directory"
if grep -q -- "-I$source\|-isystem $source" "$work/with-cmake/build.ninja"; then
  fail "the find_package consumer takes headers from the source tree"
fi

# The version file holds callers to the version they asked for: 0.x
# versions promise nothing across minor versions.
mkdir -p "$work/wrong-version"
cat >"$work/wrong-version/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(WrongVersion LANGUAGES NONE)
find_package(VELMMediaBase 0.99 REQUIRED)
CMAKE
if cmake -S "$work/wrong-version" -B "$work/wrong-version/build" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/wrong-version.log" 2>&1; then
  fail "find_package(VELMMediaBase 0.99) accepted the installed version"
fi
grep -q "0\.1" "$work/wrong-version.log" || fail "the refusal does not name the installed version"

# Consumer 2: the same programs, through pkg-config.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pc_flags="$(pkg-config --cflags --libs velmmediabase)" || fail "pkg-config velmmediabase"
[ "$(pkg-config --modversion velmmediabase)" = "$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' \
  "$libdir/cmake/VELMMediaBase/VELMMediaBaseConfigVersion.cmake")" ] ||
  fail "pkg-config and the CMake package disagree on the version"
mkdir -p "$work/with-pkg-config"
for example in record_movie read_movie; do
  # shellcheck disable=SC2086
  "$cxx" -std=c++17 "${flags[@]}" "$source/examples/$example.cpp" -o "$work/with-pkg-config/$example" \
    $pc_flags -Wl,-rpath,"$libdir" || fail "building $example through pkg-config"
done

# A program that includes only VELMMediaBase.h and uses its names and owning
# pointers, strict warnings as errors (in the sanitizer build, under the leak
# checker).
# shellcheck disable=SC2086
"$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror "${flags[@]}" "$source/tests/install/one_header.cpp" \
  -o "$work/one_header" $pc_flags -Wl,-rpath,"$libdir" || fail "building a program on VELMMediaBase.h alone"
out="$("$work/one_header" "$work/one_header.avi")" || fail "the one-header program: $out"
grep -q "one header: recorded and read 3 frames" <<<"$out" || fail "the one-header program said: $out"

# Each consumer records, the other reads.
for pair in "with-cmake with-pkg-config" "with-pkg-config with-cmake"; do
  read -r writer reader <<<"$pair"
  movie="$work/$writer.avi"
  "$work/$writer/record_movie" "$movie" || fail "$writer: recording"
  out="$("$work/$reader/read_movie" "$movie")" || fail "$reader: reading what $writer recorded"
  grep -q "320 x 240, 25.00 fps, 50 frames read" <<<"$out" ||
    fail "$reader read: $out"
  # The library the programs ran with is the installed one.
  # (Through a file: with pipefail, grep -q ending the pipe early would fail it.)
  ldd "$work/$reader/read_movie" >"$work/ldd.txt"
  grep -q "$libdir/libVELMMediaBase.so.0" "$work/ldd.txt" || {
    cat "$work/ldd.txt" >&2
    fail "$reader does not run with the installed library"
  }
done
echo "installed tree: $(wc -l <"$work/expected.txt") headers, both consumers record and read"
