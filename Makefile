BUILD ?= build
JOBS ?= $(shell nproc)
# The sanitizer trees: the C++ test binaries only, beside the main tree.
ASAN_BUILD ?= $(BUILD)-asan
TSAN_BUILD ?= $(BUILD)-tsan
# The fuzz tree: the fuzz targets and the modules they link, built with clang
# as libFuzzer programs (fuzz/CMakeLists.txt).
FUZZ_BUILD ?= $(BUILD)-fuzz
FUZZ_CC ?= clang-19
FUZZ_CXX ?= clang++-19
# Seconds each target runs in `make fuzz`.
FUZZ_SECONDS ?= 60
CTEST = ctest --output-on-failure -j $(JOBS) --timeout 600

# `make test` (and so CI) builds with warnings as errors, as a unity build and
# with line tables only for debug information (its set-up sets WERROR=ON
# UNITY=ON LINE_TABLES=ON; the sanitizer trees always have all three); a plain
# build leaves the tree's settings as they are (all off in a new tree).
CONFIGURE_ARGS = $(if $(WERROR),-DMARROWBY_WERROR=$(WERROR)) $(if $(UNITY),-DMARROWBY_UNITY=$(UNITY)) \
  $(if $(LINE_TABLES),-DMARROWBY_LINE_TABLES=$(LINE_TABLES))

# ThreadSanitizer maps its shadow memory at fixed addresses, which a kernel
# with more address randomisation (vm.mmap_rnd_bits above 28) can collide
# with; without randomisation its programs start on any kernel. The discovery
# of the tests runs the binaries during the build, so the build runs under it
# too.
NO_ASLR = setarch $(shell uname -m) -R
# Every finding fails the test that caused it: undefined behaviour aborts
# (-fno-sanitize-recover), ASan stops the program at its first error,
# LeakSanitizer fails it at exit, and ThreadSanitizer's exit code is non-zero
# when it reported anything.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1 \
           UBSAN_OPTIONS=print_stacktrace=1
TSAN_ENV = TSAN_OPTIONS=second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan-suppressions.txt
# The C++ suites (unit and integration), without the fuzz corpora's replays,
# which are a stage of their own.
SANITIZED_TESTS = -L 'unit|integration' -LE 'page|e2e|lint|fuzz'
# The sanitizer trees exist only to run the tests: each module and each test
# folder compiles as one translation unit.
SANITIZER_TREE_ARGS = -DMARROWBY_UNITY=ON -DMARROWBY_WERROR=ON

.PHONY: setup configure build run install-user package test test-main test-fast asan-build test-asan tsan-build \
  test-tsan test-fuzz-replay fuzz-build test-fuzz fuzz tidy format clean main-build main-page-suites \
  main-window-suites asan-suites tsan-suites fuzz-replays

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CONFIGURE_ARGS)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD)

# Installs the shell for the current user: ~/.local/lib/marrowby-desktop/<version>/
# with the `current` link and the launcher ~/.local/bin/marrowby-desktop.
install-user: build
	@cmake --build $(BUILD) --target install-user

# The release archive of one version, <build>/release/marrowby-desktop-<version>-linux-<arch>.tar.gz.
package: build
	@cd $(BUILD) && cpack

# Every test, stage by stage, ending with each stage's wall time
# (scripts/test_stages.sh). The C++ suites are compiled once, in the sanitizer
# trees (`make test-fast` builds and runs them in the main tree instead):
# - set-up: the packages, and the main tree configured with warnings as
#   errors as a unity build with line tables only;
# - page tests: the start-up page's browser tests, which need nothing built;
#   they run beside the three builds, whose compilers they only slow down;
# - build, ASan+UBSan build, TSan build: the main tree's programs, every C++
#   suite under AddressSanitizer and UndefinedBehaviorSanitizer, the suites
#   with threads of their own under ThreadSanitizer;
# - main suites: the end-to-end tests in the real window and the format and
#   lint checks, once the page tests are done and nothing else runs, since a
#   window test waits on real rendering and real services;
# - ASan+UBSan, TSan: the C++ suites in their trees;
# - fuzz: every fuzz target's kept inputs, replayed in the AddressSanitizer
#   tree.
test:
	@bash scripts/test_stages.sh "set-up=setup configure WERROR=ON UNITY=ON LINE_TABLES=ON" "page tests&=main-page-suites" \
	  "build=main-build" "ASan+UBSan build=asan-build" "TSan build=tsan-build" "@page tests" \
	  "main suites=main-window-suites" "ASan+UBSan=asan-suites" "TSan=tsan-suites" "fuzz=fuzz-replays"

# The steps of `make test`, each on a tree that an earlier step prepared.
main-build:
	@cmake --build $(BUILD) -j $(JOBS) --target marrowby_main_suite_programs marrowby_benchmarks
main-page-suites:
	@cd $(BUILD) && $(CTEST) -L page
main-window-suites:
	@cd $(BUILD) && $(CTEST) -L 'e2e|lint'
asan-suites:
	@cd $(ASAN_BUILD) && $(ASAN_ENV) $(CTEST) $(SANITIZED_TESTS)
tsan-suites:
	@cd $(TSAN_BUILD) && $(TSAN_ENV) $(NO_ASLR) $(CTEST) $(SANITIZED_TESTS)
fuzz-replays:
	@cd $(ASAN_BUILD) && $(ASAN_ENV) $(CTEST) -L fuzz

# The main tree's own suites: the page's browser tests, the end-to-end tests
# in the real window and the format and lint checks.
test-main: configure
	@$(MAKE) --no-print-directory main-build main-page-suites main-window-suites

# The unit tests only: no real programs, servers, sound, browsers or windows.
test-fast: build
	@cd $(BUILD) && $(CTEST) -L '^unit$$'

asan-build: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARROWBY_SANITIZE=address,undefined \
	  $(SANITIZER_TREE_ARGS)
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target marrowby_test_binaries

test-asan: asan-build
	@$(MAKE) --no-print-directory asan-suites

tsan-build: setup
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARROWBY_SANITIZE=thread \
	  $(SANITIZER_TREE_ARGS)
	@$(NO_ASLR) cmake --build $(TSAN_BUILD) -j $(JOBS) --target marrowby_thread_test_binaries

# The suites with threads of their own (marrowby_tests THREADS); the tree
# builds no other, so the other binaries' placeholders (no labels) stay out.
test-tsan: tsan-build
	@$(MAKE) --no-print-directory tsan-suites

# Every fuzz target's kept inputs, replayed by its plain program in the
# AddressSanitizer tree.
test-fuzz-replay: asan-build
	@$(MAKE) --no-print-directory fuzz-replays

# Debian's clang brings libFuzzer in its runtime package. The fuzz targets
# need clang 16 or newer: libstdc++'s std::expected is hidden from older ones.
fuzz-build:
	@bash scripts/setup.sh clang-19 libclang-rt-19-dev
	@CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARROWBY_FUZZ=ON
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Each libFuzzer target replays its corpus, then fuzzes for a few seconds.
test-fuzz: fuzz-build
	@cd $(FUZZ_BUILD) && $(ASAN_ENV) $(CTEST) -L fuzz

# Each target fuzzes for FUZZ_SECONDS, two at a time; what a run finds is left
# in $(FUZZ_BUILD)/fuzz/work/<target>/ (fuzz/run_target.sh).
fuzz: fuzz-build
	@cd $(FUZZ_BUILD) && FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --output-on-failure -j 2 \
	  --timeout $$(( $(FUZZ_SECONDS) + 600 )) -L fuzz -R '\.run$$'

# clang-tidy over src/ with the checks in .clang-tidy (a report, not part of
# the test run).
tidy: configure
	@bash scripts/tidy.sh $(BUILD) $(JOBS)

# Formats every C++ file in place the way .clang-format says.
format:
	@find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) -not -path '*/node_modules/*' -print0 \
	  | xargs -0 clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
