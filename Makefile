# Thin wrapper around CMake so that `make`, `make test` and `make demo` work
# without any knowledge of CMake.
#   make              build everything into build/
#   make test         build and run every test (ctest)
#   make test SANITIZE=1   the same, built with ASan+UBSan into build-san/
#   make demo         build, make a sample mail setup in demo/ and run kelvo on it
#   make bench        build the benchmarks into build-bench/

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ifeq ($(SANITIZE),1)
BUILD ?= build-san
CMAKE_FLAGS += -DKELVORN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
else
BUILD ?= build
endif
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all configure test demo bench clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(GENERATOR) $(CMAKE_FLAGS)

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: all
	sh tools/demo.sh $(BUILD)

bench:
	cmake -S . -B build-bench $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DKELVORN_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS)

clean:
	rm -rf build build-san build-bench demo
