#!/bin/sh
# Builds the Debian packages from a clean copy of the source tree and meets
# them as a sysop does: lintian reports no error and no warning; `dpkg -i`
# installs them; kelvo and kelvo2 from /usr/bin do on the demo setup what
# the built programs do, kelvo2 with the packaged libdovaru32.so.1;
# examples/list_area.c builds against the system install with pkg-config
# and with find_package(DovARU); the example systemd units pass
# `systemd-analyze verify` and the service's `systemd-analyze security`
# exposure is at most 1.8 (where systemd-analyze is installed); the
# README's `dpkg --purge` command, after every built package was installed
# (the debug symbols too, as `dpkg -i ../*.deb` does), leaves no file,
# directory or record of the packages behind.
#
# Exit 77 (skipped), saying why, where the packaging tools or root are
# missing, or where the packages or any of their files are on the machine
# already: the check never replaces or removes what it did not install.
# Whatever it installed it purges again, also when it fails half way.
#
#   debian_package.sh SOURCE KELVO KELVO2 MAKE_SAMPLE WRITE_FIXTURE GENERATOR
#
# KELVO and KELVO2 are the built programs the installed ones are compared
# with; MAKE_SAMPLE writes the demo setup, WRITE_FIXTURE the areas that
# tests/install/list_area.expected lists.
set -eu
source=$1 built_kelvo=$2 built_kelvo2=$3 make_sample=$4 write_fixture=$5 generator=$6

packages="kelvorn libdovaru32-1 libdovaru-dev"
# Built beside them unless the build was told not to; each depends on its
# package, so a purge must name them too.
debug_packages="kelvorn-dbgsym libdovaru32-1-dbgsym"
all_packages="$debug_packages $packages"
# The most exposure `systemd-analyze security` may find in kelvorn.service,
# in tenths (1.8): the level of the well-kept mail daemons' units.
max_exposure=18
skip() { echo "debian_package: skipped: $*"; exit 77; }
fail() { echo "debian_package: $*" >&2; exit 1; }

for tool in dpkg dpkg-buildpackage dpkg-checkbuilddeps dpkg-architecture dh lintian pkg-config cmake cc; do
  command -v "$tool" >/dev/null 2>&1 ||
    skip "$tool is not installed (apt-get install dpkg-dev debhelper lintian cmake pkg-config gcc)"
done
[ "$(id -u)" -eq 0 ] || skip "installing packages with dpkg -i needs root"

# One check at a time on a machine: two would install and purge the same
# packages under each other.
lock=/run/lock/kelvorn-debian-check.lock
[ -d /run/lock ] || lock=/tmp/kelvorn-debian-check.lock
if command -v flock >/dev/null 2>&1; then
  exec 9>"$lock"
  flock -w 1800 9 || fail "another check held $lock for half an hour"
fi

# A check killed outright cannot purge what it installed; it leaves this
# marker, and the next check purges those packages first.
marker=/var/tmp/kelvorn-debian-check.installed
purge() { dpkg --purge $all_packages > "$1" 2>&1; }
if [ -f "$marker" ]; then
  echo "debian_package: purging the packages an interrupted check left installed"
  purge /dev/null || fail "cannot purge the packages an interrupted check installed"
  rm -f "$marker"
fi

for package in $all_packages; do
  status=$(dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null) || status=not-installed
  [ "$status" = not-installed ] || skip "$package is on this machine already ($status); not touching it"
done

# The purge command the README gives must name every package a sysop may
# have installed from the build.
readme_purge=$(sed -n 's/^ *sudo dpkg --purge //p' "$source/README.md")
[ -n "$readme_purge" ] || fail "README.md gives no dpkg --purge command"
for package in $all_packages; do
  case " $readme_purge " in
  *" $package "*) ;;
  *) fail "the README's dpkg --purge command leaves out $package" ;;
  esac
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelvorn-deb.XXXXXX")
installed=no
cleanup() {
  if [ "$installed" = yes ]; then
    purge "$scratch/cleanup.log" && rm -f "$marker" ||
      { echo "debian_package: could not purge $packages:" >&2; cat "$scratch/cleanup.log" >&2; }
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch

# ---- a clean copy of the tree -----------------------------------------------
# The files git knows of, or would add, as they are in the work tree: no
# build directory, no leftovers of an earlier package build.
tree=$scratch/src/kelvorn
mkdir -p "$tree"
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source" && git ls-files -z --cached --others --exclude-standard) |
    (cd "$source" && tar --null -T - -cf -) | tar -C "$tree" -xf - ||
    fail "cannot copy the tree from git"
else
  tar -C "$source" --exclude='./build*' --exclude=./demo --exclude='./obj-*' --exclude=./.git \
      --exclude=./debian/tmp --exclude=./debian/.debhelper -cf - . | tar -C "$tree" -xf - ||
    fail "cannot copy the tree"
fi
[ -x "$tree/debian/rules" ] || fail "the copy of $source has no executable debian/rules"

# ---- build and lint ------------------------------------------------------------
(cd "$tree" && dpkg-checkbuilddeps) > "$scratch/builddeps.log" 2>&1 ||
  skip "build dependencies missing: $(cat "$scratch/builddeps.log")"
# A make above this script (make test-full) must not hand its job server down.
unset MAKEFLAGS MFLAGS MAKELEVEL
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -us -uc -b) > "$scratch/build.log" 2>&1 ||
  fail "dpkg-buildpackage failed: $(tail -n 40 "$scratch/build.log")"
version=$(cd "$tree" && dpkg-parsechangelog -S Version)
changes=$scratch/src/kelvorn_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).changes
[ -f "$changes" ] || fail "no $changes"

lintian --fail-on error,warning "$changes" > "$scratch/lintian.log" 2>&1 ||
  fail "lintian: $(grep -v '^running with root privileges' "$scratch/lintian.log")"

debs=""
for package in $packages; do
  deb=$(ls "$scratch/src/${package}_${version}_"*.deb) || fail "no package $package was built"
  debs="$debs $deb"
done
for package in $debug_packages; do
  deb=$(ls "$scratch/src/${package}_${version}_"*.deb 2>/dev/null) || continue
  debs="$debs $deb"
done
# kelvo2 loads the library with dlopen, which dpkg-shlibdeps cannot see:
# the dependency must be there all the same, on this very build.
dpkg-deb -f "$scratch/src/kelvorn_${version}_"*.deb Depends | grep -q "libdovaru32-1 (= $version)" ||
  fail "kelvorn does not depend on libdovaru32-1 (= $version)"

# ---- what the packages hold, and what of it the machine has already ---------------
# Every path in the packages; a file among them that exists already belongs
# to someone else (a `make install` to /usr, say): leave the machine alone.
# A directory that exists already must still exist after the purge.
for deb in $debs; do dpkg-deb --fsys-tarfile "$deb" | tar -t; done |
  sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/*$' | sort -u > "$scratch/paths"
: > "$scratch/existing_dirs"
while IFS= read -r path; do
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    echo "$path" >> "$scratch/existing_dirs"
  elif [ -e "$path" ] || [ -L "$path" ]; then
    skip "$path is on this machine already and belongs to no package of ours; not touching it"
  fi
done < "$scratch/paths"

# ---- install ---------------------------------------------------------------------
: > "$marker"
installed=yes
# shellcheck disable=SC2086
dpkg -i $debs > "$scratch/install.log" 2>&1 || fail "dpkg -i failed: $(cat "$scratch/install.log")"
# With /lib a link to /usr/lib (merged /usr) the loader may name either.
in_libdir="(/usr)?/lib/$multiarch/libdovaru32\\.so\\.1\$"
ldconfig -p | grep -Eq "libdovaru32\\.so\\.1 .*=> $in_libdir" ||
  fail "libdovaru32.so.1 is not in the loader's cache after the install"

# ---- kelvo and kelvo2 from /usr/bin on the demo setup ------------------------------
# The same commands on two copies of one demo setup, one by the installed
# program, one by the built one: the same output and exit status, in turn,
# so that a real expiry leaves both copies alike for the next command.
unset LD_LIBRARY_PATH SQUISH_CFG || true
mkdir "$scratch/installed" "$scratch/built"
(cd "$scratch/installed" && "$make_sample" demo > /dev/null) || fail "make_sample failed"
cp -a "$scratch/installed/demo" "$scratch/built/demo"
step=0
same() { # PROGRAM ARG...: /usr/bin/PROGRAM and the built one alike
  program=$1
  shift
  step=$((step + 1))
  if [ "$program" = kelvo ]; then built=$built_kelvo; else built=$built_kelvo2; fi
  status=0
  (cd "$scratch/installed" && "/usr/bin/$program" "$@") > "$scratch/$step.installed" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "/usr/bin/$program $* ended with $status: $(cat "$scratch/$step.installed")"
  (cd "$scratch/built" && "$built" "$@") > "$scratch/$step.built" 2>&1 ||
    fail "the built $program $* failed: $(cat "$scratch/$step.built")"
  # The cut-off lines name the time of each run: the two runs may fall in
  # different seconds.
  for run in built installed; do
    sed 's/[0-9][0-9]:[0-9][0-9]:[0-9][0-9]/hh:mm:ss/g' "$scratch/$step.$run" > "$scratch/$step.$run.masked"
  done
  diff -u "$scratch/$step.built.masked" "$scratch/$step.installed.masked" > "$scratch/$step.diff" ||
    fail "/usr/bin/$program $* differs from the built program: $(cat "$scratch/$step.diff")"
}
same kelvo -Sdemo/SQUISH.CFG -A '*'
analysis_before=$scratch/$step.installed
same kelvo -Sdemo/SQUISH.CFG -d+ -u '*'
same kelvo -Sdemo/SQUISH.CFG -u '*'
same kelvo -Sdemo/SQUISH.CFG -A '*'
! cmp -s "$analysis_before" "$scratch/$step.installed" || fail "the expiry by /usr/bin/kelvo removed nothing"
same kelvo2 -Sdemo/SQUISH.CFG -A '*'
same kelvo2 -Sdemo/SQUISH.CFG -e3 -u '*'
(cd "$scratch/installed" && LD_DEBUG=libs /usr/bin/kelvo2 -Sdemo/SQUISH.CFG -A '*') \
  > /dev/null 2> "$scratch/loader.log" || fail "/usr/bin/kelvo2 -A failed"
# Through its RUNPATH or the system's directories: the packaged file.
loaded=$(sed -n 's/.*calling init: \(.*libdovaru32[^ ]*\)$/\1/p' "$scratch/loader.log")
[ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$libdir/libdovaru32.so.1")" ] ||
  fail "/usr/bin/kelvo2 did not load $libdir/libdovaru32.so.1 but ${loaded:-nothing}"

# ---- list_area.c against the system install ------------------------------------------
unset PKG_CONFIG_PATH PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR CMAKE_PREFIX_PATH || true
fixture=$scratch/areas
mkdir "$fixture"
"$write_fixture" "$fixture"
expected=$source/tests/install/list_area.expected
list() { # PROGRAM NAME: lists the fixture areas as tests/install/list_area.expected
  (cd "$fixture" && "$1" squish && "$1" msgdir) > "$scratch/$2.out" || fail "list_area ($2) failed"
  diff -u "$expected" "$scratch/$2.out" || fail "list_area ($2) listed otherwise"
}
needs_shared_library() { readelf -d "$1" | grep -q 'NEEDED.*\[libdovaru32\.so\.1\]'; }

[ "$(pkg-config --variable=pcfiledir dovaru)" = "$libdir/pkgconfig" ] ||
  fail "pkg-config takes dovaru from $(pkg-config --variable=pcfiledir dovaru), not $libdir/pkgconfig"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror "$source/examples/list_area.c" $(pkg-config --cflags --libs dovaru) \
  -o "$scratch/list_area_pc" || fail "list_area does not build with pkg-config dovaru"
needs_shared_library "$scratch/list_area_pc" || fail "list_area (pkg-config dovaru) does not link libdovaru32.so.1"
list "$scratch/list_area_pc" pkg-config
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror "$source/examples/list_area.c" $(pkg-config --cflags --libs dovaru-static) \
  -o "$scratch/list_area_pc_static" || fail "list_area does not build with pkg-config dovaru-static"
! needs_shared_library "$scratch/list_area_pc_static" || fail "list_area (dovaru-static) needs libdovaru32.so.1"
list "$scratch/list_area_pc_static" pkg-config-static

cmake -S "$source/tests/install/consumer" -B "$scratch/consumer" -G "$generator" \
  -DLIST_AREA_SOURCE="$source/examples/list_area.c" > "$scratch/consumer.log" 2>&1 ||
  fail "find_package(DovARU) failed: $(cat "$scratch/consumer.log")"
grep -qx "DovARU_DIR:PATH=$libdir/cmake/DovARU" "$scratch/consumer/CMakeCache.txt" ||
  fail "find_package(DovARU) took $(grep '^DovARU_DIR' "$scratch/consumer/CMakeCache.txt"), not $libdir/cmake/DovARU"
cmake --build "$scratch/consumer" > "$scratch/consumer.log" 2>&1 || fail "$(cat "$scratch/consumer.log")"
needs_shared_library "$scratch/consumer/list_area" || fail "list_area (DovARU::dovaru) does not link libdovaru32.so.1"
list "$scratch/consumer/list_area" find_package
! needs_shared_library "$scratch/consumer/list_area_static" || fail "list_area (DovARU::dovaru_static) needs libdovaru32.so.1"
list "$scratch/consumer/list_area_static" find_package-static

# ---- the example systemd units ----------------------------------------------------------
examples=/usr/share/doc/kelvorn/examples
for unit in kelvorn.service kelvorn.timer; do
  cmp -s "$source/examples/$unit" "$examples/$unit" || fail "$examples/$unit is not examples/$unit"
done
if command -v systemd-analyze >/dev/null 2>&1; then
  # Documentation=man:kelvo(1) is looked up with man, where man is installed.
  man_check=yes
  command -v man >/dev/null 2>&1 || man_check=no
  systemd-analyze verify --man="$man_check" "$examples/kelvorn.service" "$examples/kelvorn.timer" \
    > "$scratch/verify.log" 2>&1 || fail "systemd-analyze verify: $(cat "$scratch/verify.log")"
  [ ! -s "$scratch/verify.log" ] || fail "systemd-analyze verify: $(cat "$scratch/verify.log")"
  systemd-analyze security --offline=true --threshold="$max_exposure" --no-pager "$examples/kelvorn.service" \
    > "$scratch/security.log" 2>&1 ||
    fail "kelvorn.service is more exposed than $max_exposure/10: $(tail -n 25 "$scratch/security.log")"
else
  echo "debian_package: systemd-analyze is not installed: the units were not verified"
fi

# ---- purge ------------------------------------------------------------------------------
# As the README says to.
# shellcheck disable=SC2086
dpkg --purge $readme_purge > "$scratch/purge.log" 2>&1 || fail "dpkg --purge $readme_purge failed: $(cat "$scratch/purge.log")"
installed=no
rm -f "$marker"
while IFS= read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    grep -qxF "$path" "$scratch/existing_dirs" || fail "dpkg --purge left $path"
  else
    ! grep -qxF "$path" "$scratch/existing_dirs" || fail "dpkg --purge removed $path, which was there before"
  fi
done < "$scratch/paths"
for package in $all_packages; do
  status=$(dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null) || status=not-installed
  [ "$status" = not-installed ] || fail "$package is $status after the purge"
  ! ls /var/lib/dpkg/info/"$package".* >/dev/null 2>&1 || fail "dpkg --purge left /var/lib/dpkg/info/$package.*"
  ! ls /var/lib/dpkg/info/"$package":*.* >/dev/null 2>&1 || fail "dpkg --purge left /var/lib/dpkg/info/$package:*"
done
! ldconfig -p | grep -q libdovaru32 || fail "libdovaru32.so.1 is still in the loader's cache after the purge"
echo "debian_package: built $version, lintian clean, installed, worked and purged"
