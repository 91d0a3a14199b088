# Build options shared by every target of the tree.
#
#   MARROWBY_WERROR    compiler warnings fail the build (`make test` turns it on)
#   MARROWBY_SANITIZE  "address,undefined" or "thread": a tree instrumented with
#                      those sanitizers; any error they find fails the program
#                      that hit it
#   MARROWBY_UNITY     each target compiles its sources as one translation
#                      unit (the sanitizer trees of `make test`: they are
#                      built from scratch, where this halves the work)
#   MARROWBY_LINE_TABLES  debug information holds line tables only (-g1):
#                      backtraces and profiles still name files and lines;
#                      a third of the compile time goes (`make test` turns
#                      it on; the sanitizer and fuzz trees always have it)
#   MARROWBY_FUZZ      the fuzz tree: only the fuzz targets and the modules they
#                      link, built with clang as libFuzzer programs under
#                      AddressSanitizer and UndefinedBehaviorSanitizer

option(MARROWBY_WERROR "Treat compiler warnings as errors" OFF)
set(MARROWBY_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined, address, undefined or thread")
set_property(CACHE MARROWBY_SANITIZE PROPERTY STRINGS "" "address,undefined" "address" "undefined" "thread")

if(MARROWBY_WERROR)
  add_compile_options(-Werror)
endif()

if(MARROWBY_SANITIZE)
  set(_allowed "address,undefined" "undefined,address" "address" "undefined" "thread")
  if(NOT MARROWBY_SANITIZE IN_LIST _allowed)
    message(FATAL_ERROR "MARROWBY_SANITIZE must be one of address,undefined, address, undefined or thread, "
                        "not '${MARROWBY_SANITIZE}'")
  endif()
  set(_sanitize_flags -fsanitize=${MARROWBY_SANITIZE} -fno-omit-frame-pointer)
  if(MARROWBY_SANITIZE MATCHES "undefined")
    # Undefined behaviour ends the program instead of scrolling past in a log,
    # so that the test that caused it fails.
    list(APPEND _sanitize_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_sanitize_flags})
  # GCC's flow-sensitive warnings see the sanitizers' instrumentation: under
  # -fsanitize=address at -O1, the copies of std::regex's matcher states read
  # as maybe uninitialised. The main tree, which builds with warnings as
  # errors, keeps the warning.
  add_compile_options(-Wno-maybe-uninitialized)
  if(MARROWBY_SANITIZE STREQUAL "thread")
    # ThreadSanitizer does not model std::atomic_thread_fence, which the audio
    # engine's queue orders its hand-overs with: GCC says so (-Wtsan), and the
    # warning stays a warning so that it is seen without stopping the build.
    add_compile_options(-Wno-error=tsan)
  endif()
  add_link_options(${_sanitize_flags})
  # A sanitizer tree exists to run the tests: -Og keeps the reports' stacks
  # faithful and the tests fast enough, and line tables are all the reports
  # need. It compiles in half the time of -O1 under the sanitizers, and most
  # of the suites' time goes to the real processes they wait on.
  add_compile_options(-Og -g1)
endif()

option(MARROWBY_LINE_TABLES "Debug information with line tables only (-g1)" OFF)
if(MARROWBY_LINE_TABLES)
  # After the build type's -g on the command line, so this level holds.
  add_compile_options(-g1)
endif()

option(MARROWBY_UNITY "Compile each target's sources as one translation unit" OFF)
if(MARROWBY_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 0)
  # Inside the combined unit each source file counts as an included header,
  # so a class with a member or base from its own file's anonymous namespace
  # (a test fixture and its TEST_F classes, say) would be reported as a type
  # in a header that other units could see. Each file is still included in
  # exactly one unit.
  add_compile_options(-Wno-subobject-linkage)
endif()

option(MARROWBY_FUZZ "Build only the fuzz targets, as libFuzzer programs (clang)" OFF)
if(MARROWBY_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MARROWBY_FUZZ needs clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  if(MARROWBY_SANITIZE)
    message(FATAL_ERROR "MARROWBY_FUZZ brings its own sanitizers: leave MARROWBY_SANITIZE empty")
  endif()
  # Every module is instrumented for coverage; only the targets link the
  # fuzzer's main (fuzz/CMakeLists.txt).
  set(_fuzz_flags -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${_fuzz_flags} -O1 -g1)
  add_link_options(-fsanitize=address,undefined)
endif()
