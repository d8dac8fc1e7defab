#!/bin/sh
# Installs the build into a scratch DESTDIR under a prefix that is not the
# configured one and checks the tree works as installed: the programs find
# their library without LD_LIBRARY_PATH, dovaru.pc names the prefix used,
# the shared library carries its SONAME, `man kelvo2` has a page,
# examples/list_area.c builds with pkg-config and with find_package(DovARU),
# on the shared and on the static library, and lists the fixture areas as
# expected, and `make uninstall` after installs to two prefixes leaves
# nothing behind, directories included.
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
# The scratch installs write the build's install records. A real install's
# records are moved aside first, so that the scratch `make uninstall` cannot
# touch what a real install wrote, and put back afterwards for the real one.
records="install_manifest.txt installed_files.txt installed_dirs.txt"
mkdir "$scratch/saved"
for f in $records; do [ -f "$build/$f" ] && mv "$build/$f" "$scratch/saved/$f"; done
restore() {
  for f in $records; do
    if [ -f "$scratch/saved/$f" ]; then mv "$scratch/saved/$f" "$build/$f"; else rm -f "$build/$f"; fi
  done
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
for f in "$bindir/kelvo" "$bindir/kelvo2" "$bindir/dvcheck" "$libdir/libdovaru.a" "$libdir/libdovaru32.so.1.0.0" \
         "$includedir/dovaru/dovaru.h" "$libdir/pkgconfig/dovaru.pc" "$libdir/pkgconfig/dovaru-static.pc" \
         "$libdir/cmake/DovARU/DovARUConfig.cmake" "$libdir/cmake/DovARU/DovARUConfigVersion.cmake" \
         "$mandir/man1/kelvo.1" "$mandir/man1/kelvo2.1" "$mandir/man3/dovaru.3"; do
  [ -f "$root/$f" ] || fail "missing $prefix/$f"
done
cmp -s "$root/$mandir/man1/kelvo.1" "$root/$mandir/man1/kelvo2.1" || fail "man kelvo2 is not the page of kelvo(1)"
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

# Static, from C: the C compiler links no C++ runtime of its own, so the
# package must name it (undefined __cxa_guard_acquire otherwise), and the
# program must not need the shared library at run time.
pkg-config --static --libs dovaru | grep -q -- '-lstdc++' || fail "pkg-config --static --libs dovaru lacks the C++ runtime"
flags=$(pkg-config --cflags --libs dovaru-static) || fail "pkg-config cannot find dovaru-static"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $extra_flags "$source/examples/list_area.c" $flags \
  -o "$scratch/list_area_pc_static" || fail "list_area does not link statically (pkg-config)"
no_shared_library() { ! readelf -d "$1" | grep -q 'NEEDED.*libdovaru32'; }
no_shared_library "$scratch/list_area_pc_static" || fail "list_area (pkg-config, static) needs libdovaru32.so"
list "$scratch/list_area_pc_static" > "$scratch/pc_static.out" || fail "list_area (pkg-config, static) failed"
diff -u "$expected" "$scratch/pc_static.out" || fail "list_area (pkg-config, static) listed otherwise"

cmake -S "$source/tests/install/consumer" -B "$scratch/consumer" -G "$generator" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$extra_flags" -DCMAKE_PREFIX_PATH="$root" \
  -DLIST_AREA_SOURCE="$source/examples/list_area.c" > "$scratch/consumer.log" 2>&1 ||
  fail "find_package(DovARU) failed: $(cat "$scratch/consumer.log")"
cmake --build "$scratch/consumer" > "$scratch/consumer.log" 2>&1 || fail "$(cat "$scratch/consumer.log")"
list "$scratch/consumer/list_area" > "$scratch/cmake.out" || fail "list_area (find_package) failed"
diff -u "$expected" "$scratch/cmake.out" || fail "list_area (find_package) listed otherwise"
no_shared_library "$scratch/consumer/list_area_static" || fail "list_area (DovARU::dovaru_static) needs libdovaru32.so"
list "$scratch/consumer/list_area_static" > "$scratch/cmake_static.out" || fail "list_area (DovARU::dovaru_static) failed"
diff -u "$expected" "$scratch/cmake_static.out" || fail "list_area (DovARU::dovaru_static) listed otherwise"

# ---- uninstall ------------------------------------------------------------------
# A second install to another prefix: the uninstall must undo both, and the
# directories they made (the stage itself included) with the files.
DESTDIR=$stage cmake --install "$build" --prefix /opt/dovaru-again >/dev/null
[ -f "$stage/opt/dovaru-again/$bindir/kelvo" ] || fail "the second install wrote no kelvo"
make -s -C "$source" uninstall BUILD="$build" > /dev/null
[ ! -e "$stage" ] || fail "make uninstall left: $(find "$stage")"
[ ! -e "$build/installed_files.txt" ] || fail "make uninstall kept its record"
echo "install_check: the installed tree works"
