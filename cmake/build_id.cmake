# The build identifier (support/build_version.h: kBuildId): what tells this
# build tree's programs and audio module from those of any other build of the
# same version, another tree's (the sanitizer trees', a developer's) or this
# tree's before its code changed. The audio module carries it in its stamp,
# and the programs refuse a module whose stamp names another build before
# loading it (audio_engine/backend_loader.h).
#
# It is a hash of a random value drawn once per tree, of the tree's
# configuration and of every file of src/ and cmake/, computed at build time
# into one generated header, build_id/marrowby_build_id.h:
#   #define MARROWBY_BUILD_ID "<16 hexadecimal digits>"
# which changes only when the hash does: a change of code rebuilds what
# includes it (the library build_id and the audio modules), nothing else.
#
# A source that includes the header has MARROWBY_BUILD_ID_INCLUDE_DIR on its
# include path, and its target depends on MARROWBY_BUILD_ID_HEADER_TARGET,
# which writes the header first.
set(MARROWBY_BUILD_ID_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated/build_id)
set(MARROWBY_BUILD_ID_HEADER_TARGET build_id_header)

# marrowby_build_id(): the library build_id, which defines kBuildId, and the
# target MARROWBY_BUILD_ID_HEADER_TARGET. Called once, by src/support.
function(marrowby_build_id)
  set(target build_id)
  set(_dir ${MARROWBY_BUILD_ID_INCLUDE_DIR})
  set(_salt ${_dir}/tree_salt.txt)
  if(NOT EXISTS ${_salt})
    string(RANDOM LENGTH 32 ALPHABET 0123456789abcdef _random)
    file(WRITE ${_salt} "${_random}\n")
  endif()
  file(READ ${_salt} _salt_text)
  string(STRIP "${_salt_text}" _salt_text)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _type)
  file(GLOB_RECURSE _inputs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/* ${CMAKE_SOURCE_DIR}/cmake/*)
  list(APPEND _inputs ${CMAKE_SOURCE_DIR}/CMakeLists.txt)
  list(SORT _inputs)
  list(JOIN _inputs "\n" _input_lines)
  # The basis: the tree's random value and configuration, then the files.
  file(CONFIGURE OUTPUT ${_dir}/basis.txt CONTENT
"tree ${_salt_text}
version ${MARROWBY_VERSION}
compiler ${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}
build type ${CMAKE_BUILD_TYPE}
flags ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_type}} ${CMAKE_SHARED_LINKER_FLAGS} ${CMAKE_MODULE_LINKER_FLAGS}
options ${MARROWBY_SANITIZE} ${MARROWBY_UNITY} ${MARROWBY_LINE_TABLES} ${MARROWBY_WERROR} ${MARROWBY_FUZZ}
${_input_lines}
" @ONLY)
  set(_header ${_dir}/marrowby_build_id.h)
  add_custom_command(OUTPUT ${_header}
    COMMAND ${CMAKE_COMMAND} -DBASIS=${_dir}/basis.txt -DOUTPUT=${_header}
            -P ${CMAKE_SOURCE_DIR}/cmake/write_build_id.cmake
    DEPENDS ${_dir}/basis.txt ${_inputs} ${CMAKE_SOURCE_DIR}/cmake/write_build_id.cmake
    COMMENT "Computing the build identifier"
    VERBATIM)
  add_custom_target(${MARROWBY_BUILD_ID_HEADER_TARGET} DEPENDS ${_header})

  configure_file(${CMAKE_SOURCE_DIR}/src/support/build_id.cpp.in ${_dir}/build_id.cpp COPYONLY)
  add_library(${target} STATIC ${_dir}/build_id.cpp)
  add_dependencies(${target} ${MARROWBY_BUILD_ID_HEADER_TARGET})
  target_include_directories(${target} PRIVATE ${_dir} $<TARGET_PROPERTY:support,INTERFACE_INCLUDE_DIRECTORIES>)
endfunction()
