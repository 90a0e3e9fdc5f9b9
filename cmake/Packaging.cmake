# Installation and release packages: a .deb on Linux (the program and its man
# page), a .zip on Windows (the program and a short readme).
include(GNUInstallDirs)

if(WIN32)
  install(TARGETS zentrak RUNTIME DESTINATION .)
  install(FILES doc/README-windows.txt DESTINATION . RENAME README.txt)
else()
  install(TARGETS zentrak RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Debian ships man pages compressed, without a time stamp in the header.
  set(man_page ${CMAKE_CURRENT_BINARY_DIR}/zentrak.1.gz)
  add_custom_command(OUTPUT ${man_page}
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${CMAKE_CURRENT_SOURCE_DIR}/doc/zentrak.1 ${man_page}
    DEPENDS doc/zentrak.1 VERBATIM)
  add_custom_target(man_page ALL DEPENDS ${man_page})
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME zentrak)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zentrak developers")
set(CPACK_PACKAGE_CONTACT "Zentrak developers <zentrak@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "time batch jobs and commands")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME zentrak-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Zentrak measures how long a batch job or a command takes: -start stores\na start mark, -stop prints the time since it (repeatable, for lap times)\nand -C runs one command and prints its exit code and elapsed time.")
endif()
include(CPack)
