# Installed layout (relative to CMAKE_INSTALL_PREFIX, so /usr and /usr/local both work):
#   lib/wrenlet-popup/wrenlet_popup and its assets/   the program finds its assets beside itself
#   bin/wrenlet-popup                                 a link to the program, for menus and people
#   share/applications/wrenlet-popup.desktop          the application menu entry
#   share/icons/hicolor/NxN/apps/wrenlet-popup.png    the application icon in six sizes
#   share/doc/wrenlet-popup/                          README, copyright, changelog
include(GNUInstallDirs)
set(WRENLET_PACKAGE_MAINTAINER "Wrenlet Popup developers <maintainers@wrenlet-popup.org>"
    CACHE STRING "Maintainer named in the Debian package")
set(pkgdir lib/wrenlet-popup)
set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/wrenlet-popup)

install(TARGETS wrenlet_popup RUNTIME DESTINATION ${pkgdir})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/assets/ DESTINATION ${pkgdir}/assets)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install)
file(CREATE_LINK ../lib/wrenlet-popup/wrenlet_popup ${CMAKE_BINARY_DIR}/install/wrenlet-popup SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/install/wrenlet-popup DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/wrenlet-popup.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
foreach(size 16 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/assets/icons/hicolor/${size}x${size}/apps/wrenlet-popup.png
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${docdir})

# Debian wants the changelog compressed, reproducibly (no name or time in the gzip header).
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${CMAKE_BINARY_DIR}/install/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/install/changelog.gz
  COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/install/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/install/changelog)
add_custom_target(wrenlet_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/install/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/install/changelog.gz DESTINATION ${docdir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wrenlet-popup)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${WRENLET_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Libraries come from dpkg-shlibdeps; fonts are read by file, so they are named here: DejaVu
# has the note symbol, Open Sans and Noto give the title and text their intended look.
# glib-networking is loaded at run time: it brings the desktop's proxy settings to GIO.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core, glib-networking")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-open-sans, fonts-noto-core, fonts-noto-cjk, fonts-noto-color-emoji")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop companion for the Wrenlet browser extension")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Shows each track the web music player plays in a popup tinted by its cover\nand scrobbles the plays to Last.fm, keeping unsent plays until delivered.")
include(CPack)
