# Thin wrapper over CMake's presets (CMakePresets.json). Every target installs missing system packages first.
#   make build         build the programs optimised, without tests, into build-release/ (as make release)
#   make run           build the programs and open the window
#   make test          check the format, build with warnings as errors, run the tests, again under ASan + UBSan and
#                      under ThreadSanitizer, then a short fuzz run; prints each stage's time at the end
#   make bench         build optimised and run the benchmarks
#   make fuzz          run each libFuzzer target for FUZZ_SECONDS (default 60); prints executions, coverage
#                      at start and end, and findings (crashes, broken properties, slow inputs) per target
#   make release       build the programs optimised, without tests, into build-release/
#   make format        reformat the C++ sources with .clang-format
#   make format-check  list the C++ sources that differ from .clang-format, and fail if any does
#   make deb           build build-deb/varq_<version>-1_<arch>.deb
#   make package-check build the .deb, lint it, install it system-wide, check it, purge it (CI only)
# Extra CMake settings go in CMAKE_FLAGS, e.g. make test CMAKE_FLAGS=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache

CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
CLANG_FORMAT ?= clang-format
# Every C++ source and header in the repository.
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h')

.PHONY: all deps build run test test-plain test-asan test-tsan bench fuzz fuzz-smoke release format format-check clean

all: build

deps:
	@bash scripts/install-deps.sh

# The programs as a user gets them: optimised, without the tests or the core's test-only switches.
build: release

run: build
	./build-release/app/varq

# The stages run one after the other, each timed by scripts/stage.sh; the table of times ends the output.
STAGE = @bash scripts/stage.sh
SUBMAKE = $(MAKE) --no-print-directory

test: deps
	$(STAGE) start
	$(STAGE) format-check $(SUBMAKE) format-check
	$(STAGE) plain $(SUBMAKE) test-plain
	$(STAGE) asan+ubsan $(SUBMAKE) test-asan
	$(STAGE) tsan $(SUBMAKE) test-tsan
	$(STAGE) fuzz $(SUBMAKE) fuzz-smoke
	$(STAGE) report

test-plain:
	cmake --preset dev $(CMAKE_FLAGS)
	cmake --build --preset dev
	ctest --preset dev

test-asan:
	cmake --preset asan $(CMAKE_FLAGS)
	cmake --build --preset asan
	ctest --preset asan

test-tsan:
	cmake --preset tsan $(CMAKE_FLAGS)
	cmake --build --preset tsan
	ctest --preset tsan

bench:
	@bash scripts/install-deps.sh --bench
	cmake --preset bench $(CMAKE_FLAGS)
	cmake --build --preset bench
	./bench/run.sh build-bench

fuzz: deps
	CMAKE_FLAGS="$(CMAKE_FLAGS)" bash scripts/fuzz.sh $(FUZZ_SECONDS)

# A short run of every fuzz target, so that the test command catches regressions.
fuzz-smoke:
	CMAKE_FLAGS="$(CMAKE_FLAGS)" bash scripts/fuzz.sh 10

release: deps
	cmake --preset release $(CMAKE_FLAGS)
	cmake --build --preset release

format:
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

# One clang-format for all files; only when it finds a difference is each file checked alone, to name it.
format-check:
	@$(CLANG_FORMAT) --dry-run -Werror $(FORMAT_FILES) >/dev/null 2>&1 && exit 0; \
	status=0; for f in $(FORMAT_FILES); do \
	    $(CLANG_FORMAT) --dry-run -Werror "$$f" >/dev/null 2>&1 || { echo "not formatted: $$f"; status=1; }; \
	done; exit $$status

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-release build-deb build-times

# The Debian package, built with Debian's hardening flags.
.PHONY: deb package-check
deb: deps
	bash scripts/build-deb.sh $(CMAKE_FLAGS)

# Installs and purges the package `varq` system-wide: run on CI machines, not on a workstation.
package-check: deb
	@bash scripts/install-deps.sh --package-check
	bash scripts/package-check.sh
