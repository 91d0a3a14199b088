# marrowby_module(NAME [SOURCES ...] [DEPS ...]): a static library from every
# .cpp in the calling folder, or from the SOURCES named when the folder builds
# more than one library (each library then sees every header of the folder).
# Headers are named "module/header.h" (a sub-module's
# "module/sub/header.h"), and a target sees only the headers of its own module
# and of the modules it links: each module's public include folder is a folder
# of its own in the build tree, module_include/NAME/, holding a link to its
# source folder under the name it is included by. An include of a module that
# is not declared in DEPS fails to compile instead of building by luck.
function(marrowby_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  if(M_SOURCES)
    set(_sources ${M_SOURCES})
  else()
    file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${name} STATIC ${_sources})
  _marrowby_module_include_folder(${name} _include_folder)
  target_include_directories(${name} PUBLIC ${_include_folder})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

# Builds module_include/NAME/ for the module in the calling folder and returns
# its path in OUT. A folder without sub-modules is one link to the source
# folder. A folder with sub-modules (sub-folders with a CMakeLists.txt of their
# own, such as framework/gtk) is a folder of links, one per entry except those
# sub-modules, so that linking the module does not open its sub-modules'
# headers; a header added there configures the tree again (CONFIGURE_DEPENDS).
function(_marrowby_module_include_folder name out)
  file(RELATIVE_PATH _header_path ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(_header_path MATCHES "^\\.\\." OR _header_path STREQUAL "")
    message(FATAL_ERROR "marrowby_module(${name}) must be called from a folder under src/")
  endif()
  set(_folder ${CMAKE_BINARY_DIR}/module_include/${name})
  # Recreated on every configure so that no removed file or sub-module stays
  # reachable. The removal deletes the links, never what they point to.
  file(REMOVE_RECURSE ${_folder})
  get_filename_component(_parent ${_folder}/${_header_path} DIRECTORY)
  file(MAKE_DIRECTORY ${_parent})

  file(GLOB _entries CONFIGURE_DEPENDS LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  set(_has_submodules FALSE)
  foreach(_entry IN LISTS _entries)
    if(IS_DIRECTORY ${_entry} AND EXISTS ${_entry}/CMakeLists.txt)
      set(_has_submodules TRUE)
    endif()
  endforeach()

  if(NOT _has_submodules)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${_folder}/${_header_path} SYMBOLIC)
  else()
    file(MAKE_DIRECTORY ${_folder}/${_header_path})
    foreach(_entry IN LISTS _entries)
      if(IS_DIRECTORY ${_entry} AND EXISTS ${_entry}/CMakeLists.txt)
        continue()
      endif()
      get_filename_component(_entry_name ${_entry} NAME)
      file(CREATE_LINK ${_entry} ${_folder}/${_header_path}/${_entry_name} SYMBOLIC)
    endforeach()
  endif()
  set(${out} ${_folder} PARENT_SCOPE)
endfunction()

# marrowby_tests(NAME [DEPS ...] [INTEGRATION SUITE...]): one GoogleTest binary
# from every *.test.cpp in the calling folder, registered with CTest test by
# test. Every test is labelled `unit`, except those of the suites named after
# INTEGRATION, which are labelled `integration`: suites whose tests start real
# programs, talk HTTP to a server on loopback or play through a sound server.
# INTEGRATION * labels the whole binary. A suite instantiated with a prefix
# (TEST_P, "Prefix/Suite") is matched by its plain name.
#
# The binary sees the headers of the modules in DEPS (and what they link
# publicly) and, through tests/ on its include path, the testkit and the test
# folders' own helpers; another module's header fails to compile.
#
# THREADS marks a binary whose code under test runs threads of its own: it
# also joins the target marrowby_thread_test_binaries, the suites that the
# ThreadSanitizer build builds and runs.
#
# The binary joins the target marrowby_test_binaries, which the sanitizer
# builds use to build the C++ suites and nothing else.
function(marrowby_tests name)
  cmake_parse_arguments(T "THREADS" "" "DEPS;INTEGRATION" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.test.cpp)
  file(GLOB _helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_helpers.cpp)
  add_executable(${name} ${_sources} ${_helpers})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set_property(GLOBAL APPEND PROPERTY MARROWBY_TEST_BINARIES ${name})
  if(T_THREADS)
    set_property(GLOBAL APPEND PROPERTY MARROWBY_THREAD_TEST_BINARIES ${name})
  endif()

  set(_env "MARROWBY_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if("*" IN_LIST T_INTEGRATION)
    set(_integration_filter "*")
  else()
    set(_patterns)
    foreach(_suite IN LISTS T_INTEGRATION)
      list(APPEND _patterns "${_suite}.*" "*/${_suite}.*")
    endforeach()
    list(JOIN _patterns ":" _integration_filter)
  endif()

  if(NOT _integration_filter STREQUAL "*")
    set(_unit_filter "")
    if(_integration_filter)
      set(_unit_filter "-${_integration_filter}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_UNIT_TESTS
      TEST_FILTER "${_unit_filter}"
      PROPERTIES ENVIRONMENT "${_env}" LABELS unit)
  endif()
  if(_integration_filter)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_INTEGRATION_TESTS
      TEST_FILTER "${_integration_filter}"
      PROPERTIES ENVIRONMENT "${_env}" LABELS integration)
  endif()
endfunction()

# marrowby_build_version_source(VERSION OUT): writes the source that defines
# kBuildVersion (support/build_version.h) as VERSION and answers its path.
# Every program gets the build's own version through the library
# build_version, which support links; a program that has another version's
# source among its own sources takes that one instead, since the linker pulls
# a library member in only for a symbol that is still undefined.
function(marrowby_build_version_source version out)
  string(MAKE_C_IDENTIFIER "${version}" _id)
  set(MARROWBY_BUILD_VERSION_VALUE "${version}")
  set(_cpp ${CMAKE_BINARY_DIR}/generated/build_version_${_id}.cpp)
  configure_file(${CMAKE_SOURCE_DIR}/src/support/build_version.cpp.in ${_cpp} @ONLY)
  set(${out} ${_cpp} PARENT_SCOPE)
endfunction()
