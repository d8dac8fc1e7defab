# Thin wrapper around CMake so that `make`, `make test` and `make demo` work
# without any knowledge of CMake.
#   make              build everything into build/ (tests included: needs GoogleTest)
#   make test         build and run every test (ctest)
#   make test SANITIZE=1   the same, built with ASan+UBSan into build-san/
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
#   make uninstall    remove every file those installs wrote, then each
#                     directory they made that is empty now, and forget them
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

.PHONY: all configure test demo install uninstall bench clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(GENERATOR) $(CMAKE_FLAGS)

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The demo build never looks for GoogleTest: with the tests off nothing asks
# for it, and CMAKE_DISABLE_FIND_PACKAGE_GTest makes sure of that.
demo:
	@test -f $(DEMO_BUILD)/CMakeCache.txt || cmake -S . -B $(DEMO_BUILD) $(GENERATOR) \
	  -DKELVORN_BUILD_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON --no-warn-unused-cli
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	sh tools/demo.sh $(DEMO_BUILD)

install:
	@test -f $(BUILD)/CMakeCache.txt || { echo "run make first: nothing is built in $(BUILD)" >&2; exit 1; }
	cmake --install $(BUILD) --prefix $(PREFIX)

INSTALLED_FILES := $(BUILD)/installed_files.txt
INSTALLED_DIRS := $(BUILD)/installed_dirs.txt

# Directories deepest first (a path sorts after its parent), so that a
# parent is empty by the time it is tried; one that holds anything else
# stays. An install made before the record existed is undone from CMake's
# manifest of the latest install, as before (with the DESTDIR given here).
uninstall:
	@if [ -f $(INSTALLED_FILES) ]; then \
	  sort -u $(INSTALLED_FILES) | xargs -r -d '\n' rm -f --; \
	  if [ -f $(INSTALLED_DIRS) ]; then \
	    LC_ALL=C sort -ru $(INSTALLED_DIRS) | xargs -r -d '\n' rmdir --ignore-fail-on-non-empty -- 2>/dev/null || true; \
	  fi; \
	  rm -f $(INSTALLED_FILES) $(INSTALLED_DIRS); \
	elif [ -f $(BUILD)/install_manifest.txt ]; then \
	  sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt | xargs -r -d '\n' rm -f --; \
	else \
	  echo "nothing installed from $(BUILD)" >&2; exit 1; \
	fi

bench:
	cmake -S . -B build-bench $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DKELVORN_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS)

clean:
	rm -rf build build-san build-bench $(DEMO_BUILD) demo
