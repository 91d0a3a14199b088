# One version of the shell as it is installed: a folder holding bin/ (the two
# executables), lib/marrowby-desktop/ (the audio module, where the
# executables look for it: platform/loadable_module.h) and share/ (the
# payload archive, the desktop entry, the icon).
# `make install-user` lays it out per user as
#   ~/.local/lib/marrowby-desktop/<version>/
# with the `current` link and the launcher (cmake/install_user.cmake), and the
# release archive that the self-update facility installs is the same folder
# packed by CPack (`cpack` in the build folder, or the `package` target):
#   <build>/release/marrowby-desktop-<version>-linux-<arch>.tar.gz
# holding bin/..., lib/... and share/... at its top.
install(TARGETS marrowby-desktop marrowby-ctl RUNTIME DESTINATION bin)
install(TARGETS marrowby-audio LIBRARY DESTINATION lib/marrowby-desktop)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/marrowby-desktop.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/marrowby-desktop.svg DESTINATION share/icons/hicolor/scalable/apps)
# The payload archive installs itself into share/marrowby-desktop
# (payload/CMakeLists.txt), where an installed shell looks for its resources.

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME marrowby-desktop)
set(CPACK_PACKAGE_VENDOR Quillmark)
set(CPACK_PACKAGE_VERSION ${MARROWBY_VERSION})
set(CPACK_PACKAGE_FILE_NAME marrowby-desktop-${MARROWBY_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/release)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
# Debugging information stays in the build tree; a release carries none.
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)

add_custom_target(install-user
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DVERSION=${MARROWBY_VERSION}
          -P ${CMAKE_SOURCE_DIR}/cmake/install_user.cmake
  DEPENDS marrowby-desktop marrowby-ctl marrowby-audio payload
  COMMENT "Installing marrowby-desktop ${MARROWBY_VERSION} for this user"
  USES_TERMINAL
  VERBATIM)
