# Thin wrapper around CMake so that `make`, `make test` and `make demo` work
# without any knowledge of CMake.
#   make              build everything into build/ (tests included: needs GoogleTest)
#   make test         build and run the tests (ctest) that leave this machine
#                     as they found it, the crash sweep cut at a sample of
#                     its write points
#   make test SANITIZE=1   the same, built with ASan+UBSan into build-san/
#   make test-full    build and run every test: the crash sweep cut at every
#                     write point, the power-cut model at every cut point,
#                     and the tests labelled `system`, which
#                     build the Debian packages and, as root, install them
#                     into this machine and purge them again (what CI runs
#                     after `make test`)
#   make demo         build only the library, kelvo, kelvo2 and the sample
#                     maker into build-demo/ (no tests, no GoogleTest), make a
#                     sample mail setup in demo/ and run kelvo on it
#   make install      install what `make` built into $(PREFIX) (default
#                     /usr/local; DESTDIR is honoured); it builds nothing, so
#                     `sudo make install` leaves no root-owned build files.
#                     Every install from $(BUILD) (also by `cmake --install`)
#                     adds the files it wrote, DESTDIR included, to
#                     $(BUILD)/installed_files.txt and the directories it
#                     made to $(BUILD)/installed_dirs.txt
#                     An install as root into the running system (DESTDIR
#                     empty) runs ldconfig, so that the loader finds the
#                     new library; any other says in one line what to run
#   make uninstall    remove every file those installs wrote, then each
#                     directory they made that is empty now, and forget
#                     them, naming each file and directory it removed
#   make bench        build the benchmarks into build-bench/

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
ifeq ($(SANITIZE),1)
BUILD ?= build-san
CMAKE_FLAGS += -DKELVORN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
else
BUILD ?= build
endif
DEMO_BUILD ?= build-demo
DEMO_TARGETS := dovaru32 kelvo kelvo2 make_sample
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all configure test test-full demo install uninstall bench clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(GENERATOR) $(CMAKE_FLAGS)

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE system

test-full: all
	cd $(BUILD) && KELVORN_FULL_SWEEP=1 ctest --output-on-failure -j $(JOBS)

# The demo build never looks for GoogleTest: with the tests off nothing asks
# for it, and CMAKE_DISABLE_FIND_PACKAGE_GTest makes sure of that.
demo:
	@test -f $(DEMO_BUILD)/CMakeCache.txt || cmake -S . -B $(DEMO_BUILD) $(GENERATOR) \
	  -DKELVORN_BUILD_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON --no-warn-unused-cli
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	sh tools/demo.sh $(DEMO_BUILD)

# ldconfig lives in /sbin, which a root shell without a login may not search.
LDCONFIG_PATH := PATH="$$PATH:/sbin:/usr/sbin"

install:
	@test -f $(BUILD)/CMakeCache.txt || { echo "run make first: nothing is built in $(BUILD)" >&2; exit 1; }
	cmake --install $(BUILD) --prefix $(PREFIX)
	@libdir=$$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' $(BUILD)/CMakeCache.txt); \
	case "$$libdir" in /*) ;; *) libdir="$(PREFIX)/$$libdir" ;; esac; \
	if [ -n "$(DESTDIR)" ]; then \
	  :; \
	elif [ "$$(id -u)" -ne 0 ]; then \
	  echo "libdovaru32.so.1 is in $$libdir: run 'sudo ldconfig' so that the loader finds it there"; \
	elif ! $(LDCONFIG_PATH) ldconfig; then \
	  echo "ldconfig failed: run it again so that the loader finds libdovaru32.so.1 in $$libdir" >&2; exit 1; \
	elif $(LDCONFIG_PATH) ldconfig -p | grep -q " => $$libdir/libdovaru32\.so\.1$$"; then \
	  echo "ran ldconfig: the loader finds libdovaru32.so.1 in $$libdir"; \
	else \
	  echo "the loader does not search $$libdir (kelvo2 finds it by itself): list it in /etc/ld.so.conf.d/ and run ldconfig for other programs"; \
	fi

INSTALLED_FILES := $(BUILD)/installed_files.txt
INSTALLED_DIRS := $(BUILD)/installed_dirs.txt

# Directories deepest first (a path sorts after its parent), so that a
# parent is empty by the time it is tried; one that holds anything else
# stays. An install made before the record existed is undone from CMake's
# manifest of the latest install, as before (with the DESTDIR given here).
# A file that cannot be removed keeps the record, so that the uninstall can
# be run again (as root, say). As root, ldconfig then drops a removed
# library from the loader's cache.
uninstall:
	@if [ -f $(INSTALLED_FILES) ]; then \
	  sort -u $(INSTALLED_FILES) | { failed=0; while IFS= read -r f; do \
	    if [ -e "$$f" ] || [ -L "$$f" ]; then rm -f -- "$$f" && echo "removed $$f" || failed=1; fi; \
	  done; exit $$failed; } || { echo "not every file could be removed; the record stays" >&2; exit 1; }; \
	  if [ -f $(INSTALLED_DIRS) ]; then \
	    LC_ALL=C sort -ru $(INSTALLED_DIRS) | while IFS= read -r d; do \
	      [ -d "$$d" ] && rmdir -- "$$d" 2>/dev/null && echo "removed directory $$d"; \
	    done; \
	  fi; \
	  rm -f $(INSTALLED_FILES) $(INSTALLED_DIRS); \
	elif [ -f $(BUILD)/install_manifest.txt ]; then \
	  sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt | { removed=0; while IFS= read -r f; do \
	    if [ -e "$$f" ] || [ -L "$$f" ]; then rm -f -- "$$f" && echo "removed $$f" && removed=1; fi; \
	  done; [ $$removed -eq 1 ] || echo "no file of $(BUILD)/install_manifest.txt is left to remove"; }; \
	else \
	  echo "nothing installed from $(BUILD)" >&2; exit 1; \
	fi
	@if [ "$$(id -u)" -eq 0 ]; then \
	  stale=$$($(LDCONFIG_PATH) ldconfig -p 2>/dev/null | sed -n 's/^.*libdovaru32.* => //p' | \
	    while IFS= read -r lib; do [ -e "$$lib" ] || echo "$$lib"; done); \
	  if [ -n "$$stale" ]; then $(LDCONFIG_PATH) ldconfig && echo "ran ldconfig: the loader forgets" $$stale; fi; \
	fi

bench:
	cmake -S . -B build-bench $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DKELVORN_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS)

clean:
	rm -rf build build-san build-bench $(DEMO_BUILD) demo
