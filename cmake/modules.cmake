# marrowby_module(NAME [DEPS ...]): a static library from every .cpp in the
# calling folder, with the source tree's src/ folder on the include path so
# headers are named "module/header.h".
function(marrowby_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

# marrowby_tests(NAME [DEPS ...] [INTEGRATION SUITE...]): one GoogleTest binary
# from every *.test.cpp in the calling folder, registered with CTest test by
# test. Every test is labelled `unit`, except those of the suites named after
# INTEGRATION, which are labelled `integration`: suites whose tests start real
# programs, talk HTTP to a server on loopback or play through a sound server.
# INTEGRATION * labels the whole binary. A suite instantiated with a prefix
# (TEST_P, "Prefix/Suite") is matched by its plain name.
#
# The binary joins the target marrowby_test_binaries, which the sanitizer
# builds use to build the C++ suites and nothing else.
function(marrowby_tests name)
  cmake_parse_arguments(T "" "" "DEPS;INTEGRATION" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.test.cpp)
  file(GLOB _helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_helpers.cpp)
  add_executable(${name} ${_sources} ${_helpers})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set_property(GLOBAL APPEND PROPERTY MARROWBY_TEST_BINARIES ${name})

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
