# Installation and the Debian package: the program, its desktop entry and icon, its manual page
# and bash completion (both written from the program's help), and the package's documents.
# `cpack -G DEB` in a build directory writes korvane_<version>_<arch>.deb.
include(GNUInstallDirs)

# The contact the package names. A placeholder until the project publishes an address; a
# distributor sets their own with -DKOR_PACKAGE_CONTACT="Name <address>".
set(KOR_PACKAGE_CONTACT "korvane developers <korvane@korvane.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

set(KOR_PACKAGE_DOCS ${PROJECT_BINARY_DIR}/package-docs)
add_custom_command(
  OUTPUT ${KOR_PACKAGE_DOCS}/korvane.1 ${KOR_PACKAGE_DOCS}/korvane.bash
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KOR_PACKAGE_DOCS}
  COMMAND ${CMAKE_COMMAND} -DKORVANE=$<TARGET_FILE:korvane> -DVERSION=${PROJECT_VERSION}
          -DOUT_DIR=${KOR_PACKAGE_DOCS} -P ${PROJECT_SOURCE_DIR}/cmake/package/gen_docs.cmake
  DEPENDS korvane ${PROJECT_SOURCE_DIR}/cmake/package/gen_docs.cmake
  COMMENT "Writing the manual page and bash completion from korvane's help"
  VERBATIM)
# Compressed without a time stamp, so the package is the same whenever it is built.
foreach(doc korvane.1 changelog)
  if(doc STREQUAL "changelog")
    set(source ${PROJECT_SOURCE_DIR}/cmake/package/changelog)
  else()
    set(source ${KOR_PACKAGE_DOCS}/${doc})
  endif()
  add_custom_command(
    OUTPUT ${KOR_PACKAGE_DOCS}/${doc}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KOR_PACKAGE_DOCS}
    COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${source} ${KOR_PACKAGE_DOCS}/${doc}.gz
    DEPENDS ${source}
    VERBATIM)
endforeach()
add_custom_target(korvane_docs ALL
  DEPENDS ${KOR_PACKAGE_DOCS}/korvane.1.gz ${KOR_PACKAGE_DOCS}/korvane.bash ${KOR_PACKAGE_DOCS}/changelog.gz)

install(TARGETS korvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/cmake/package/korvane.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/static/favicon.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps
        RENAME korvane.png)
install(FILES ${KOR_PACKAGE_DOCS}/korvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KOR_PACKAGE_DOCS}/korvane.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME korvane)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/package/copyright ${KOR_PACKAGE_DOCS}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "search your own social-media history, locally")
# Lines of at most 80 columns, as the package's description is shown in a terminal; CPack
# puts the summary above them.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "korvane imports the export archives of Mastodon and Twitter, keeps every
post on this machine and searches them from the command line, a console
or a web page it serves on 127.0.0.1.")
set(CPACK_PACKAGE_CONTACT "${KOR_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The shipped binary carries no debugging symbols.
set(CPACK_STRIP_FILES ON)
# The shared libraries' packages, as dpkg-shlibdeps finds them for the built binary.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opening the page in the default browser.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
include(CPack)
