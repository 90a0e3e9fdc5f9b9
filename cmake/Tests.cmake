# The tests, each a ctest entry with labels that choose a loop:
#   fast        the native build's quick loop (ctest -L fast)
#   slow        what takes its time: other processors and systems, the
#               sanitizers, the packages
#   wine, qemu  what runs under an emulator
#   prometheus  what needs Prometheus's programs
#   packages    the release packages
# A test that needs a program the machine lacks is skipped with the reason
# (tests/needs.sh, and the end-to-end driver), unless ZENTRAK_REQUIRE_ALL=1.

if(WIN32)
  set(ZENTRAK_SPEED_LABELS slow wine)
elseif(CMAKE_CROSSCOMPILING_EMULATOR)
  set(ZENTRAK_SPEED_LABELS slow qemu)
elseif(ZENTRAK_SANITIZE)
  set(ZENTRAK_SPEED_LABELS slow)
else()
  set(ZENTRAK_SPEED_LABELS fast)
endif()

# zentrak_test(NAME [SLOW] [LABELS ...] COMMAND ...): a test with this
# build's speed labels, or slow whatever the build, and the LABELS given.
function(zentrak_test name)
  cmake_parse_arguments(PARSE_ARGV 1 test "SLOW" "" "LABELS;COMMAND")
  set(speed ${ZENTRAK_SPEED_LABELS})
  if(test_SLOW)
    set(speed slow)
  endif()
  add_test(NAME ${name} COMMAND ${test_COMMAND})
  set_tests_properties(${name} PROPERTIES
    LABELS "${speed};${test_LABELS}" SKIP_RETURN_CODE 77)
endfunction()

add_executable(zentrak_tests
  src/JobLimits_test.cpp
  src/JsonRecord_test.cpp
  src/PrometheusText_test.cpp
  src/Pushgateway_test.cpp
  src/Tools_test.cpp
  src/UGlobals_test.cpp
  src/platform/Clock_test.cpp
  src/platform/CommandLine_test.cpp
  src/platform/SharedFiles_test.cpp
  src/platform/Wtf8_test.cpp)
if(WIN32)
  target_sources(zentrak_tests PRIVATE
    src/platform/win32/Files_test.cpp
    src/platform/win32/KeyTree_test.cpp
    src/platform/win32/Process_test.cpp
    src/platform/win32/Registry_test.cpp)
else()
  target_sources(zentrak_tests PRIVATE
    src/platform/posix/AccountFile_test.cpp
    src/platform/posix/ProgramSearch_test.cpp
    src/platform/posix/SignalRelay_test.cpp
    src/platform/posix/Signals_test.cpp
    src/platform/posix/StoreValue_test.cpp
    src/platform/posix/SystemCalls_test.cpp)
endif()
target_link_libraries(zentrak_tests PRIVATE zentrak_core GTest::gtest_main)
# Cross builds run this under CMAKE_CROSSCOMPILING_EMULATOR (Wine, qemu).
zentrak_test(unit COMMAND zentrak_tests)

# The host's Python, by path: as a target it would run under the emulator.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(run_py ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/run.py)
if(WIN32)
  # Makes registry shapes, full pipes, held files and locks for the
  # end-to-end tests.
  add_executable(windows_helper tests/e2e/windows_helper.cpp)
  target_link_libraries(windows_helper PRIVATE zentrak_flags ntdll)
  set(system windows)
  set(options --windows-helper $<TARGET_FILE:windows_helper>)
else()
  set(system posix)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # The program of a cross build runs under the same emulator as the
    # unit tests.
    string(JOIN " " emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
    set(options --emulator ${emulator})
  endif()
endif()

# One entry for each end-to-end test class that concerns this system, as
# the driver lists them, so that a failure is named and ctest -j runs them
# side by side.
set(push_option)
if(NOT WIN32 AND NOT TARGET zentrak-push)
  # A cross build without the processor's libcurl has no companion to push.
  set(push_option --without-push)
endif()
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${run_py} --system ${system} --list
          ${push_option}
  OUTPUT_VARIABLE e2e_classes OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
file(GLOB e2e_modules ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/*.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${e2e_modules})
string(REPLACE "\n" ";" e2e_classes "${e2e_classes}")
foreach(class IN LISTS e2e_classes)
  set(labels e2e)
  if(class MATCHES "^(NodeExporter|Prometheus|Push.*)Test$")
    list(APPEND labels prometheus)
  endif()
  zentrak_test(e2e_${class} LABELS ${labels}
    COMMAND ${Python3_EXECUTABLE} ${run_py} --program $<TARGET_FILE:zentrak>
            --system ${system} --version ${PROJECT_VERSION} ${options}
            ${push_option} ${class})
  if(ZENTRAK_SANITIZE OR CMAKE_CROSSCOMPILING_EMULATOR)
    # The concurrency tests hunt races between processes, which the kernel
    # orders the same way for every build; the native build runs them at
    # the full count, and a build whose every run is ten times slower (the
    # sanitizers, the emulator) runs the same paths at the default count.
    set_tests_properties(e2e_${class} PROPERTIES
      ENVIRONMENT ZENTRAK_HAMMER_RUNS=25)
  endif()
endforeach()

if(NOT ZENTRAK_SANITIZE)
  zentrak_test(hardening
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/needs.sh readelf --
            ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/check_hardening.py
            $<TARGET_FILE:zentrak>)
endif()
if(TARGET zentrak-push AND NOT ZENTRAK_SANITIZE)
  zentrak_test(hardening_push
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/needs.sh readelf --
            ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/check_hardening.py
            $<TARGET_FILE:zentrak-push>)
endif()
zentrak_test(version
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/check_version.py
          ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_VERSION})
if(WIN32)
  zentrak_test(version_resource
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/check_version_resource.py
            $<TARGET_FILE:zentrak> ${PROJECT_VERSION})
  return()
endif()
if(NOT CMAKE_CROSSCOMPILING)
  # Runs the program to hold the documented results against a real run.
  zentrak_test(docs
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/needs.sh man --
            ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/check_docs.py
            ${CMAKE_CURRENT_SOURCE_DIR} $<TARGET_FILE:zentrak>)
endif()
zentrak_test(alert_rules LABELS prometheus
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/needs.sh promtool --
          sh -c "promtool check rules --lint=all --lint-fatal \"$0\" &&
                  promtool test rules \"$1\""
          ${CMAKE_CURRENT_SOURCE_DIR}/examples/zentrak.rules.yml
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/zentrak.rules.test.yml)
if(NOT CMAKE_CROSSCOMPILING AND NOT ZENTRAK_SANITIZE)
  # Builds every release package from this source tree and checks them;
  # then builds them from two clones of the last commit at different paths
  # and compares the bytes.
  zentrak_test(packages SLOW LABELS packages
    COMMAND sh -c "\"$0\"/scripts/package.sh && \"$1\" \"$0\"/tests/check_packages.py \"$0\"/build/packages \"$2\""
            ${CMAKE_CURRENT_SOURCE_DIR} ${Python3_EXECUTABLE} ${PROJECT_VERSION})
  zentrak_test(reproducible SLOW LABELS packages
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/needs.sh git --
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/check_reproducible.sh)
  set_tests_properties(packages reproducible PROPERTIES RUN_SERIAL TRUE)
endif()
zentrak_test(man_page
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/needs.sh groff man --
          sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/check_man_page.sh
          ${CMAKE_CURRENT_SOURCE_DIR}/doc/zentrak.1)
