# Thin wrapper over CMake. Every target installs missing system packages first.
#   make run    build everything and open the window
#   make test   build with warnings as errors, run the tests, then again under ASan + UBSan
#   make bench  build optimised and run the benchmarks
#   make fuzz   run each libFuzzer target for FUZZ_SECONDS (default 60)
#   make deb    build build-deb/varq_<version>-1_<arch>.deb
#   make package-check  build the .deb, lint it, install it system-wide, check it, purge it (CI only)

CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
CTEST = ctest --output-on-failure --no-tests=error -j2

.PHONY: all deps build run test test-plain test-asan bench fuzz fuzz-smoke clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build

run: build
	./build/app/varq

test: deps test-plain test-asan fuzz-smoke

test-plain:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build
	$(CTEST) --test-dir build

test-asan:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARQ_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-asan
	$(CTEST) --test-dir build-asan

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARQ_BUILD_BENCH=ON -DVARQ_BUILD_TESTS=OFF -DVARQ_BUILD_APP=OFF $(CMAKE_FLAGS)
	cmake --build build-bench
	./bench/run.sh build-bench

fuzz: deps
	bash scripts/fuzz.sh $(FUZZ_SECONDS)

# A short run of every fuzz target, so that the test command catches regressions.
fuzz-smoke:
	bash scripts/fuzz.sh 10

clean:
	rm -rf build build-asan build-bench build-fuzz build-deb

# The Debian package, built with Debian's hardening flags.
.PHONY: deb package-check
deb: deps
	bash scripts/build-deb.sh $(CMAKE_FLAGS)

# Installs and purges the package `varq` system-wide: run on CI machines, not on a workstation.
package-check: deb
	@bash scripts/install-deps.sh --package-check
	bash scripts/package-check.sh
