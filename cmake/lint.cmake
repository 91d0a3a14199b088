# Checks of the sources themselves, CTest label `lint`: the C++ format, and the
# start-up page's types (tsc over the JSDoc-annotated modules) and lint rules
# (ESLint). The page's checks run the tools that the page build installed into
# its own copy of the page project, so they need a built tree.

find_program(MARROWBY_CLANG_FORMAT clang-format)
if(MARROWBY_CLANG_FORMAT)
  add_test(NAME lint.format
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check_format.sh ${MARROWBY_CLANG_FORMAT})
  # Off until the whole tree is formatted in one commit; enabling it is the
  # only change needed then.
  set_tests_properties(lint.format PROPERTIES LABELS lint DISABLED TRUE)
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
