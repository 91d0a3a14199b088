# Checks of the sources themselves, CTest label `lint`: the C++ format, the
# module include rule, and the start-up page's types (tsc over the
# JSDoc-annotated modules) and lint rules (ESLint). The page's checks run the
# tools that the page build installed into its own copy of the page project,
# so they need a built tree.

find_program(MARROWBY_CLANG_FORMAT clang-format)
if(MARROWBY_CLANG_FORMAT)
  add_test(NAME lint.format
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check_format.sh ${MARROWBY_CLANG_FORMAT})
  set_tests_properties(lint.format PROPERTIES LABELS lint)
else()
  message(WARNING "clang-format not found: the format check is not registered")
endif()

get_property(_page_work GLOBAL PROPERTY MARROWBY_PAGE_WORK_DIR)
if(_page_work)
  foreach(_tool tsc eslint)
    add_test(NAME lint.page.${_tool}
      COMMAND bash ${CMAKE_SOURCE_DIR}/frontend/tools/check_page.sh ${_tool} ${_page_work})
    set_tests_properties(lint.page.${_tool} PROPERTIES LABELS lint)
  endforeach()
endif()

# The module include rule (cmake/modules.cmake): each case preprocesses a
# one-line source with a real target's include flags. The same header that its
# own module finds must be out of reach of a module below it, and a module must
# not reach the headers of its own sub-module.
set(_include_flags_dir ${CMAKE_BINARY_DIR}/lint/module_includes)
set(_include_cases
  "config|config/app_config.h|found"
  "support|config/app_config.h|missing"
  "framework_gtk|framework/gtk/gtk_app.h|found"
  "framework|framework/gtk/gtk_app.h|missing")
set(_include_targets)
foreach(_case IN LISTS _include_cases)
  string(REPLACE "|" ";" _fields "${_case}")
  list(GET _fields 0 _target)
  list(APPEND _include_targets ${_target})
endforeach()
list(REMOVE_DUPLICATES _include_targets)
foreach(_target IN LISTS _include_targets)
  file(GENERATE OUTPUT ${_include_flags_dir}/${_target}.rsp
    CONTENT "\"-I$<JOIN:$<TARGET_PROPERTY:${_target},INCLUDE_DIRECTORIES>,\"\n\"-I>\"\n")
endforeach()
list(JOIN _include_cases "," _include_cases_arg)
add_test(NAME lint.module_includes
  COMMAND ${CMAKE_COMMAND}
    -DCOMPILER=${CMAKE_CXX_COMPILER} -DSTD=${CMAKE_CXX_STANDARD}
    -DWORK_DIR=${CMAKE_BINARY_DIR}/lint/module_includes/probes
    -DFLAGS_DIR=${_include_flags_dir}
    -DCASES=${_include_cases_arg}
    -P ${CMAKE_SOURCE_DIR}/cmake/check_module_includes.cmake)
set_tests_properties(lint.module_includes PROPERTIES LABELS lint)
