# GoogleTest: the installed package where the build finds one for its own
# system, else built from source (Debian's googletest package installs the
# sources here), so the cross builds get one compiled with their own
# compiler.
find_package(GTest QUIET)
if(GTest_FOUND)
  return()
endif()
set(ZENTRAK_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${ZENTRAK_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR
    "No GoogleTest found. Install Debian's libgtest-dev or googletest package "
    "(scripts/test.sh does), set ZENTRAK_GTEST_SOURCE_DIR to a GoogleTest "
    "source tree, or configure with -DZENTRAK_TESTS=OFF.")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${ZENTRAK_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest
                 EXCLUDE_FROM_ALL SYSTEM)
