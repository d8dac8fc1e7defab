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
#                     The installed files are listed in
#                     $(BUILD)/install_manifest.txt
#   make uninstall    remove every file that manifest lists (give the
#                     install's DESTDIR again, if it had one)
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

uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "no $(BUILD)/install_manifest.txt: nothing installed from $(BUILD)" >&2; exit 1; }
	sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt | xargs -r -d '\n' rm -f --

bench:
	cmake -S . -B build-bench $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DKELVORN_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS)

clean:
	rm -rf build build-san build-bench $(DEMO_BUILD) demo
