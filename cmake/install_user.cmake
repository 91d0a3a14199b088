# Installs one version of the shell for one user and makes it the one that
# starts (script mode):
#
#   cmake -DBUILD_DIR=<build> -DVERSION=<v> [-DUSER_HOME=<home>] -P install_user.cmake
#   cmake -DARCHIVE=<release .tar.gz> -DVERSION=<v> [-DUSER_HOME=<home>] -P install_user.cmake
#
# The version's folder is filled beside the others under a temporary name
# (from the build's install rules, or from a release archive), checked to hold
# an executable bin/marrowby-desktop, and renamed into place as
#   <home>/.local/lib/marrowby-desktop/<v>/
# Then `current` (a relative link to "<v>") and the launcher
# <home>/.local/bin/marrowby-desktop -> ../lib/marrowby-desktop/current/bin/marrowby-desktop
# are each made under a temporary name and renamed over the old ones, so
# that a start at any moment finds a complete version. The desktop entry in
# <home>/.local/share/applications names the launcher; the icon is a link
# through `current`. Other installed versions are left alone (the shell's
# self-update keeps the previous one and removes older ones).
cmake_minimum_required(VERSION 3.25)

if(NOT VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+([-+][0-9A-Za-z.+-]+)?$")
  message(FATAL_ERROR "install_user: VERSION must be a semantic version: '${VERSION}'")
endif()
if(NOT USER_HOME)
  set(USER_HOME "$ENV{HOME}")
endif()
if(NOT IS_ABSOLUTE "${USER_HOME}")
  message(FATAL_ERROR "install_user: the home folder must be an absolute path: '${USER_HOME}'")
endif()
if((BUILD_DIR AND ARCHIVE) OR (NOT BUILD_DIR AND NOT ARCHIVE))
  message(FATAL_ERROR "install_user: give either BUILD_DIR or ARCHIVE")
endif()

set(_root "${USER_HOME}/.local/lib/marrowby-desktop")
set(_bin "${USER_HOME}/.local/bin")
set(_applications "${USER_HOME}/.local/share/applications")
set(_icons "${USER_HOME}/.local/share/icons/hicolor/scalable/apps")
string(RANDOM LENGTH 10 _tag)
set(_staging "${_root}/.install-${VERSION}-${_tag}")

function(_fail why)
  file(REMOVE_RECURSE "${_staging}")
  message(FATAL_ERROR "install_user: Failed to install ${VERSION}: ${why}")
endfunction()

# Renames a new link made under a temporary name over `link`.
function(_switch_link target link)
  get_filename_component(_folder "${link}" DIRECTORY)
  file(MAKE_DIRECTORY "${_folder}")
  set(_new "${link}.new-${_tag}")
  file(REMOVE "${_new}")
  file(CREATE_LINK "${target}" "${_new}" SYMBOLIC RESULT _made)
  if(NOT _made EQUAL 0)
    message(FATAL_ERROR "install_user: Failed to create the link ${_new}: ${_made}")
  endif()
  file(RENAME "${_new}" "${link}" RESULT _renamed)
  if(NOT _renamed EQUAL 0)
    file(REMOVE "${_new}")
    message(FATAL_ERROR "install_user: Failed to switch the link ${link}: ${_renamed}")
  endif()
endfunction()

file(MAKE_DIRECTORY "${_staging}")
if(BUILD_DIR)
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${_staging}" --strip
                  RESULT_VARIABLE _installed)
  if(NOT _installed EQUAL 0)
    _fail("cmake --install ${BUILD_DIR} answered ${_installed}")
  endif()
else()
  file(ARCHIVE_EXTRACT INPUT "${ARCHIVE}" DESTINATION "${_staging}")
endif()
execute_process(COMMAND test -f "${_staging}/bin/marrowby-desktop" -a -x "${_staging}/bin/marrowby-desktop"
                RESULT_VARIABLE _executable)
if(NOT _executable EQUAL 0)
  _fail("bin/marrowby-desktop is missing or not executable")
endif()

# A version installed again replaces its folder; the old copy goes after the
# switch.
set(_version_folder "${_root}/${VERSION}")
set(_replaced "")
if(EXISTS "${_version_folder}" OR IS_SYMLINK "${_version_folder}")
  set(_replaced "${_root}/.replaced-${VERSION}-${_tag}")
  file(RENAME "${_version_folder}" "${_replaced}")
endif()
file(RENAME "${_staging}" "${_version_folder}")

_switch_link("${VERSION}" "${_root}/current")
_switch_link("../lib/marrowby-desktop/current/bin/marrowby-desktop" "${_bin}/marrowby-desktop")
_switch_link("../../../../../lib/marrowby-desktop/current/share/icons/hicolor/scalable/apps/marrowby-desktop.svg"
             "${_icons}/marrowby-desktop.svg")
file(READ "${_version_folder}/share/applications/marrowby-desktop.desktop" _entry)
string(REGEX REPLACE "\nExec=[^\n]*" "\nExec=${_bin}/marrowby-desktop" _entry "${_entry}")
file(MAKE_DIRECTORY "${_applications}")
file(WRITE "${_applications}/marrowby-desktop.desktop.new-${_tag}" "${_entry}")
file(RENAME "${_applications}/marrowby-desktop.desktop.new-${_tag}" "${_applications}/marrowby-desktop.desktop")

if(_replaced)
  file(REMOVE_RECURSE "${_replaced}")
endif()
message(STATUS "Installed marrowby-desktop ${VERSION} in ${_version_folder}; start it with ${_bin}/marrowby-desktop")
