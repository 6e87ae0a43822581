# Installation and the Debian package: the program, its desktop entry and its icon.
# `cpack -G DEB` in a build directory writes korvane_<version>_<arch>.deb.
include(GNUInstallDirs)

install(TARGETS korvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/cmake/package/korvane.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/static/favicon.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps
        RENAME korvane.png)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "search your own social-media history, locally")
set(CPACK_PACKAGE_DESCRIPTION
    "korvane imports the export archives of Mastodon and Twitter, keeps every post on this machine and searches them from the command line, a console or a web page it serves on 127.0.0.1.")
set(CPACK_PACKAGE_CONTACT "korvane developers <korvane@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The shared libraries' packages, as dpkg-shlibdeps finds them for the built binary.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opening the page in the default browser.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
include(CPack)
