# Writes the build identifier's header (cmake/build_id.cmake) from its basis:
# the basis's lines as they stand, and each line naming a file followed by
# the hash of that file's content.
#
#   cmake -DBASIS=<basis.txt> -DOUTPUT=<marrowby_build_id.h> -P write_build_id.cmake
#
# The header is rewritten only when the identifier changes, so that nothing
# that includes it is rebuilt for a file that was touched but not changed.
cmake_minimum_required(VERSION 3.25)
foreach(_var BASIS OUTPUT)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "write_build_id.cmake needs -D${_var}=...")
  endif()
endforeach()

file(STRINGS ${BASIS} _lines)
set(_text "")
foreach(_line IN LISTS _lines)
  if(IS_ABSOLUTE "${_line}")
    if(EXISTS "${_line}" AND NOT IS_DIRECTORY "${_line}")
      file(SHA256 "${_line}" _hash)
    else()
      set(_hash missing)
    endif()
    string(APPEND _text "${_line} ${_hash}\n")
  else()
    string(APPEND _text "${_line}\n")
  endif()
endforeach()
string(SHA256 _id "${_text}")
string(SUBSTRING "${_id}" 0 16 MARROWBY_BUILD_ID)
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT
"// Written by cmake/write_build_id.cmake: this build's identifier. Do not edit.
#pragma once
#define MARROWBY_BUILD_ID \"${MARROWBY_BUILD_ID}\"
")
