# GoogleTest: the installed package where the build finds one for its own
# system, else built from source (Debian's googletest package installs the
# sources here), so the cross builds get one compiled with their own
# compiler. Without either, the program is built and the tests are off.
find_package(GTest QUIET)
if(GTest_FOUND)
  return()
endif()
set(ZENTRAK_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${ZENTRAK_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(WARNING
    "The tests are off: GoogleTest is missing. Debian's libgtest-dev or "
    "googletest package brings it (scripts/test.sh installs it); or set "
    "ZENTRAK_GTEST_SOURCE_DIR to a GoogleTest source tree.")
  set(ZENTRAK_TESTS OFF)
  return()
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${ZENTRAK_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest
                 EXCLUDE_FROM_ALL SYSTEM)
