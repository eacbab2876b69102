#!/usr/bin/env bash
# check_install.sh BUILD_DIR [SOURCE_DIR]: installs the build into a temporary
# prefix and builds the sample host program out of tree against the installed
# copy only, once through find_package(Tavrel) and once through pkg-config,
# and runs both. Also runs the installed tvr (and its drov link) and checks
# the installed library's exports.
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
src=$(cd "${2:-$(dirname "$0")/..}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tvr-install.XXXXXX") && [ -d "$work" ] || {
  echo "** cannot create a temporary folder under ${TMPDIR:-/tmp}" >&2; exit 1; }
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "** $*" >&2; exit 1; }

echo "-- installing into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }
libdir=$(dirname "$(find "$prefix" -name 'libtavrel.so' | head -1)")
[ -n "$libdir" ] || fail "no libtavrel.so installed"
for f in "$prefix/include/tvr/graph.h" "$prefix/include/tvr/export.h" "$prefix/bin/tvr" \
         "$libdir/cmake/Tavrel/TavrelConfig.cmake" "$libdir/cmake/Tavrel/TavrelConfigVersion.cmake" \
         "$libdir/pkgconfig/tavrel.pc"; do
  [ -e "$f" ] || fail "not installed: ${f#"$prefix"/}"
done
[ -L "$prefix/bin/drov" ] || fail "no drov link"
soname=$(objdump -p "$libdir/libtavrel.so" | awk '/SONAME/ {print $2}')
[ -n "$soname" ] && [ -e "$libdir/$soname" ] || fail "libtavrel.so has no versioned soname ($soname)"
[ ! -e "$prefix/include/base" ] && [ ! -e "$prefix/include/store" ] || fail "private headers installed"
bash "$src/cmake/check_exports.sh" "$libdir/libtavrel.so"
"$prefix/bin/tvr" >/dev/null 2>&1 || true   # usage, any status: it must only load
"$prefix/bin/drov" format "$work/tool.db" 8Mi >/dev/null || fail "installed drov cannot format a store"

# Host builds see the installed copy only: a copy of the sample outside both trees.
mkdir -p "$work/host"
cp "$src/samples/CMakeLists.txt" "$src/samples/graph_example.cpp" "$work/host/"

echo "-- find_package(Tavrel)"
cmake -S "$work/host" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_RPATH="$libdir" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "host configure failed"; }
cmake --build "$work/cmake-build" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "host build failed"; }
"$work/cmake-build/graph_example" "$work/cmake.db" || fail "graph_example (find_package) failed"

echo "-- pkg-config --cflags --libs tavrel"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
flags=$(pkg-config --cflags --libs tavrel) || fail "pkg-config does not know tavrel"
${CXX:-c++} -std=c++20 -o "$work/graph_example" "$work/host/graph_example.cpp" $flags \
  -Wl,-rpath,"$(pkg-config --variable=libdir tavrel)" || fail "host build with pkg-config failed"
"$work/graph_example" "$work/pc.db" || fail "graph_example (pkg-config) failed"
echo "install ok"
