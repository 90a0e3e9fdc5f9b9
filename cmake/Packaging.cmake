# Installation and release packages: on Linux a .deb and an .rpm for the
# processor built for (the program, its push companion where the build has
# one, its man page, licence, changelog, the example scripts and the
# alerting rules), on Windows a .zip (the program, a
# short readme, the licence, the example batch files and the alerting rules). Each comes out byte for byte the same from the
# same commit: every time stamp is SOURCE_DATE_EPOCH, which
# scripts/package.sh takes from the last commit.
include(GNUInstallDirs)

if(WIN32)
  install(TARGETS zentrak RUNTIME DESTINATION .)
  install(FILES doc/README-windows.txt DESTINATION . RENAME README.txt)
  configure_file(LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt examples/nightly.bat
          examples/result.bat examples/spaces.bat examples/zentrak.rules.yml
          DESTINATION .)
else()
  # The package is named in lower case, and so is its documentation folder.
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/zentrak)
  install(TARGETS zentrak RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The push companion, which zentrak finds from its own folder (see
  # ZENTRAK_PUSH_FOLDER), where the build has one.
  if(TARGET zentrak-push)
    install(TARGETS zentrak-push
            RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/zentrak)
  endif()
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
  install(PROGRAMS examples/durations.sh examples/nightly.sh examples/parallel.sh
          examples/quoting.sh examples/result.sh examples/stale-mark.sh
          DESTINATION ${doc_dir}/examples)
  install(FILES examples/zentrak.rules.yml DESTINATION ${doc_dir}/examples)
  # Only the package carries lintian's override; an install from source
  # does not.
  install(FILES packaging/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME zentrak
          COMPONENT debian EXCLUDE_FROM_ALL)
  # RPM-based systems keep licences apart from the documentation.
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/licenses/zentrak
          COMPONENT rpm EXCLUDE_FROM_ALL)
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
  set(CPACK_GENERATOR DEB RPM)
  # What each generator packs: everything an install puts in place, and the
  # package format's own files (see PackageFormats.cmake).
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/PackageFormats.cmake)
  set(CPACK_ZENTRAK_BUILD_DIR ${CMAKE_BINARY_DIR})
  set(CPACK_PACKAGE_DESCRIPTION
      "Zentrak measures how long a batch job or a command takes: -start stores\na start mark, -stop prints the time since it (as often as needed, each\ntime since -start) and -C runs one command and prints its exit code and\nelapsed time.")

  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The companion's libraries, libcurl among them, as dpkg-shlibdeps finds
  # them; zentrak itself needs none.
  if(TARGET zentrak-push)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
  # Debian names the processors its own way; an unknown one keeps its name.
  set(debian_architectures x86_64 amd64 aarch64 arm64)
  list(FIND debian_architectures ${CMAKE_SYSTEM_PROCESSOR} index)
  if(index EQUAL -1)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  else()
    math(EXPR index "${index} + 1")
    list(GET debian_architectures ${index} CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  endif()

  set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_RPM_PACKAGE_RELEASE 1)
  set(CPACK_RPM_PACKAGE_LICENSE MIT)
  set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
  set(CPACK_RPM_PACKAGE_SUMMARY "Time batch jobs and commands")
  set(CPACK_RPM_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
  set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/rpm/changelog)
  set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/zentrak/LICENSE")
  # Folders that the system's own packages own.
  set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
      /usr/share/man /usr/share/man/man1 /usr/share/licenses)
  # One commit, one package: the build time is the commit's, the build host
  # a fixed name, and no file is newer than the commit.
  # The companion needs libcurl.so.4, but not the symbol versions of
  # Debian's build, which other distributions' libcurl may not define.
  set(CPACK_RPM_SPEC_MORE_DEFINE
      "%global __requires_exclude ^libcurl[.]so[.]4[(]CURL_
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _build_id_links none
%define packager Zentrak developers <zentrak@example.org>")
endif()
include(CPack)
