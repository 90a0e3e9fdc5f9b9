# Read by CPack once per generator: everything an install puts in place, and
# the package format's own files, which go into no install from source.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(format_component debian)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(format_component rpm)
endif()
if(format_component)
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${CPACK_ZENTRAK_BUILD_DIR};Zentrak;ALL;/"
      "${CPACK_ZENTRAK_BUILD_DIR};Zentrak;${format_component};/")
endif()
