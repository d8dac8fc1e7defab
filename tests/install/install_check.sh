#!/bin/sh
# Installs the build into a scratch DESTDIR under a prefix that is not the
# configured one and checks the tree works as installed: the programs find
# their library without LD_LIBRARY_PATH, dovaru.pc names the prefix used,
# the shared library carries its SONAME, examples/list_area.c builds with
# pkg-config and with find_package(DovARU) and lists the fixture areas as
# expected, and `make uninstall` removes every installed file.
#
#   install_check.sh BUILD SOURCE WRITE_FIXTURE GENERATOR C_COMPILER SANITIZE
#                    BINDIR LIBDIR INCLUDEDIR MANDIR
set -eu
build=$1 source=$2 write_fixture=$3 generator=$4 cc=$5 sanitize=$6
bindir=$7 libdir=$8 includedir=$9
shift 9
mandir=$1

fail() { echo "install_check: $*" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/dovaru-install.XXXXXX")
manifest="$build/install_manifest.txt"
# The scratch install writes the build's install manifest; a real one is
# put back afterwards so that `make uninstall` still serves it.
[ -f "$manifest" ] && cp "$manifest" "$scratch/saved_manifest"
restore() {
  if [ -f "$scratch/saved_manifest" ]; then cp "$scratch/saved_manifest" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$scratch"
}
trap restore EXIT

stage=$scratch/stage
prefix=/opt/dovaru-check
root=$stage$prefix
extra_flags=
[ "$sanitize" = ON ] && extra_flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
unset LD_LIBRARY_PATH || true

DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null

# ---- the tree ---------------------------------------------------------------
for f in "$bindir/kelvo" "$bindir/kelvo2" "$libdir/libdovaru.a" "$libdir/libdovaru32.so.1.0.0" \
         "$includedir/dovaru/dovaru.h" "$libdir/pkgconfig/dovaru.pc" \
         "$libdir/cmake/DovARU/DovARUConfig.cmake" "$libdir/cmake/DovARU/DovARUConfigVersion.cmake" \
         "$mandir/man1/kelvo.1" "$mandir/man3/dovaru.3"; do
  [ -f "$root/$f" ] || fail "missing $prefix/$f"
done
[ "$(readlink "$root/$libdir/libdovaru32.so.1")" = libdovaru32.so.1.0.0 ] || fail "libdovaru32.so.1 is no link to libdovaru32.so.1.0.0"
[ "$(readlink "$root/$libdir/libdovaru32.so")" = libdovaru32.so.1 ] || fail "libdovaru32.so is no link to libdovaru32.so.1"
readelf -d "$root/$libdir/libdovaru32.so.1.0.0" | grep -q 'Library soname: \[libdovaru32.so.1\]' || fail "SONAME is not libdovaru32.so.1"
grep -qx "prefix=$prefix" "$root/$libdir/pkgconfig/dovaru.pc" || fail "dovaru.pc does not name prefix $prefix"

# ---- the fixture areas and kelvo2 as installed --------------------------------
fixture=$scratch/areas
mkdir "$fixture"
"$write_fixture" "$fixture"
printf 'EchoArea FIDO.SQUISH %s/squish -$\n' "$fixture" > "$fixture/squish.cfg"
# The loader must take the installed library from bin/../lib.
LD_DEBUG=libs "$root/$bindir/kelvo2" -S"$fixture/squish.cfg" -A 'FIDO.*' > "$scratch/installed.out" 2> "$scratch/loader.log" ||
  fail "installed kelvo2 failed: $(cat "$scratch/installed.out")"
grep -q "calling init: $root/$bindir/\.\./$libdir/libdovaru32.so.1\$" "$scratch/loader.log" ||
  fail "installed kelvo2 did not load $prefix/$libdir/libdovaru32.so.1"
grep -q 'No. of msgs .........: 3$' "$scratch/installed.out" || fail "installed kelvo2: $(cat "$scratch/installed.out")"

# ---- list_area.c against the installed tree, both ways ------------------------
expected=$source/tests/install/list_area.expected
list() { (cd "$fixture" && "$1" squish && "$1" msgdir); }

export PKG_CONFIG_PATH="$root/$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$stage"
flags=$(pkg-config --cflags --libs dovaru) || fail "pkg-config cannot find dovaru"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $extra_flags "$source/examples/list_area.c" $flags \
  -Wl,-rpath,"$root/$libdir" -o "$scratch/list_area_pc"
list "$scratch/list_area_pc" > "$scratch/pc.out" || fail "list_area (pkg-config) failed"
diff -u "$expected" "$scratch/pc.out" || fail "list_area (pkg-config) listed otherwise"

cmake -S "$source/tests/install/consumer" -B "$scratch/consumer" -G "$generator" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$extra_flags" -DCMAKE_PREFIX_PATH="$root" \
  -DLIST_AREA_SOURCE="$source/examples/list_area.c" > "$scratch/consumer.log" 2>&1 ||
  fail "find_package(DovARU) failed: $(cat "$scratch/consumer.log")"
cmake --build "$scratch/consumer" > "$scratch/consumer.log" 2>&1 || fail "$(cat "$scratch/consumer.log")"
list "$scratch/consumer/list_area" > "$scratch/cmake.out" || fail "list_area (find_package) failed"
diff -u "$expected" "$scratch/cmake.out" || fail "list_area (find_package) listed otherwise"

# ---- uninstall ------------------------------------------------------------------
make -s -C "$source" uninstall BUILD="$build" DESTDIR="$stage" > /dev/null
left=$(find "$stage" ! -type d)
[ -z "$left" ] || fail "make uninstall left: $left"
echo "install_check: the installed tree works"
