cmake_minimum_required(VERSION 3.25)
# cmake -DSOURCE=<tree> -DSTAGE=<scratch> -DOUTPUT=<archive> -DTAR=<tar> -DGZIP=<gzip> -P pack.cmake
#
# Copies the payload tree with fixed permissions (the programs the shell starts
# are executable, everything else is not, whatever the checkout's modes) and
# packs it as a gzip-compressed GNU tar archive whose entries are relative
# paths without a leading "./".
set(_executables
  node
  workspace/.venv/bin/python
  workspace/apps/web/node_modules/next/dist/bin/next)

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
file(GLOB_RECURSE _files RELATIVE ${SOURCE} LIST_DIRECTORIES false ${SOURCE}/*)
foreach(_file IN LISTS _files)
  get_filename_component(_dir ${_file} DIRECTORY)
  if(_file IN_LIST _executables)
    set(_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    set(_perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  file(COPY ${SOURCE}/${_file} DESTINATION ${STAGE}/${_dir} FILE_PERMISSIONS ${_perms}
       DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
foreach(_exe IN LISTS _executables)
  if(NOT EXISTS ${STAGE}/${_exe})
    message(FATAL_ERROR "payload program missing from the tree: ${_exe}")
  endif()
endforeach()

file(GLOB _top RELATIVE ${STAGE} ${STAGE}/*)
list(SORT _top)
get_filename_component(_out_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${_out_dir})
execute_process(
  COMMAND ${TAR} --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner
          --mtime=@1767225600 --use-compress-program=${GZIP}\ -n\ -6
          --file=${OUTPUT}.tmp --directory=${STAGE} ${_top}
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "packing the payload failed (${_rc})")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
