# Proves the module include rule on real targets: a header of another module
# is found only with the include flags of a target that links that module.
# Finding headers is the preprocessor's job, so the probes are only
# preprocessed (-E): the rule's whole effect at a fraction of a compile.
#
#   cmake -DCOMPILER=<c++> -DSTD=<23> -DWORK_DIR=<dir> -DFLAGS_DIR=<dir>
#         -DCASES=<target|header|found-or-missing,...> -P check_module_includes.cmake
#
# FLAGS_DIR/<target>.rsp holds the target's include flags (a response file
# written at generate time). A "missing" case must fail with the compiler's
# file-not-found error for that very header, not with any other error.
foreach(_var COMPILER STD WORK_DIR FLAGS_DIR CASES)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "check_module_includes.cmake needs -D${_var}=...")
  endif()
endforeach()

file(MAKE_DIRECTORY ${WORK_DIR})
string(REPLACE "," ";" _cases "${CASES}")
set(_failures 0)
set(_index 0)
foreach(_case IN LISTS _cases)
  string(REPLACE "|" ";" _fields "${_case}")
  list(GET _fields 0 _target)
  list(GET _fields 1 _header)
  list(GET _fields 2 _expect)
  math(EXPR _index "${_index} + 1")
  set(_probe ${WORK_DIR}/probe_${_index}.cpp)
  file(WRITE ${_probe} "#include \"${_header}\"\n")
  execute_process(
    COMMAND ${COMPILER} -std=c++${STD} -E -o ${_probe}.i @${FLAGS_DIR}/${_target}.rsp ${_probe}
    RESULT_VARIABLE _result
    OUTPUT_VARIABLE _output
    ERROR_VARIABLE _output)
  if(_expect STREQUAL "found")
    if(_result EQUAL 0)
      message(STATUS "ok: ${_target} finds ${_header} and what it includes")
    else()
      message(SEND_ERROR "${_target} should find ${_header} and what it includes:\n${_output}")
      math(EXPR _failures "${_failures} + 1")
    endif()
  elseif(_expect STREQUAL "missing")
    string(FIND "${_output}" "${_header}: No such file or directory" _found)
    if(NOT _result EQUAL 0 AND NOT _found EQUAL -1)
      message(STATUS "ok: ${_target} cannot include ${_header}")
    else()
      message(SEND_ERROR "${_target} should fail to find ${_header} (exit ${_result}):\n${_output}")
      math(EXPR _failures "${_failures} + 1")
    endif()
  else()
    message(FATAL_ERROR "Unknown expectation '${_expect}' in case '${_case}'")
  endif()
endforeach()
if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} module include case(s) failed")
endif()
