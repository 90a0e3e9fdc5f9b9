# Installation and release packages: a .deb on Linux (the program, its man
# page, copyright, changelog and example), a .zip on Windows (the program, a
# short readme, the licence and the example batch file). Both come out byte
# for byte the same from the same commit: every time stamp is
# SOURCE_DATE_EPOCH, which scripts/package.sh takes from the last commit.
include(GNUInstallDirs)

if(WIN32)
  install(TARGETS zentrak RUNTIME DESTINATION .)
  install(FILES doc/README-windows.txt DESTINATION . RENAME README.txt)
  configure_file(LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt examples/nightly.bat
          DESTINATION .)
else()
  # The package is named in lower case, and so is its documentation folder.
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/zentrak)
  install(TARGETS zentrak RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Debian ships man pages and changelogs compressed, without a time stamp.
  foreach(page IN ITEMS doc/zentrak.1 packaging/debian/changelog)
    get_filename_component(name ${page} NAME)
    set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
    add_custom_command(OUTPUT ${compressed}
      COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${CMAKE_CURRENT_SOURCE_DIR}/${page} ${compressed}
      DEPENDS ${page} VERBATIM)
    list(APPEND compressed_pages ${compressed})
  endforeach()
  add_custom_target(compressed_pages ALL DEPENDS ${compressed_pages})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zentrak.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES packaging/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
          DESTINATION ${doc_dir})
  install(FILES examples/nightly.sh DESTINATION ${doc_dir}/examples)
  # Only the package carries lintian's override; an install from source
  # does not.
  install(FILES packaging/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME zentrak
          COMPONENT debian EXCLUDE_FROM_ALL)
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
  # Everything an install puts in place, and the package's own files.
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${CMAKE_BINARY_DIR};Zentrak;ALL;/"
      "${CMAKE_BINARY_DIR};Zentrak;debian;/")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Zentrak measures how long a batch job or a command takes: -start stores\na start mark, -stop prints the time since it (repeatable, for lap times)\nand -C runs one command and prints its exit code and elapsed time.")
endif()
include(CPack)
