# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DDIST_DIR=... -DNODE=... -DSITE_HOST=... -P build_page.cmake
#
# Builds the start-up page with Vite in WORK_DIR, a copy of the page's project
# in the build tree whose node_modules the npm step installed, so that several
# build trees never share (or race on) one install in the source folder. The
# copy is refreshed whole, so a file deleted from the sources leaves no trace.
foreach(_var SOURCE_DIR WORK_DIR DIST_DIR NODE SITE_HOST)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "build_page.cmake: ${_var} is not set")
  endif()
endforeach()

foreach(_item index.html vite.config.js src public)
  file(REMOVE_RECURSE "${WORK_DIR}/${_item}")
  if(EXISTS "${SOURCE_DIR}/${_item}")
    file(COPY "${SOURCE_DIR}/${_item}" DESTINATION "${WORK_DIR}")
  endif()
endforeach()

set(ENV{VITE_MARROWBY_SITE_HOST} "${SITE_HOST}")
execute_process(
  COMMAND "${NODE}" "${WORK_DIR}/node_modules/vite/bin/vite.js" build
          --logLevel warn --outDir "${DIST_DIR}" --emptyOutDir
  WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "The start-up page failed to build (vite build: ${_result})")
endif()
if(NOT EXISTS "${DIST_DIR}/index.html")
  message(FATAL_ERROR "The start-up page build wrote no index.html to ${DIST_DIR}")
endif()
