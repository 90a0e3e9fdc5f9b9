# One libFuzzer target per parser of outside input. Each runs as a test for
# ZENTRAK_FUZZ_SECONDS, starting from the committed seeds in fuzz/corpus/; what
# it finds goes to the build tree, never into the seeds.
set(ZENTRAK_FUZZ_SECONDS 5 CACHE STRING "Seconds each fuzz target runs as a test")

set(ZENTRAK_FUZZ_TARGETS windows_command_line command_text store_value elapsed_text
    wtf8 record_text textfile)
if(NOT WIN32)
  # Held against the C library's own reader of the account file.
  list(APPEND ZENTRAK_FUZZ_TARGETS account_file)
endif()
foreach(name IN LISTS ZENTRAK_FUZZ_TARGETS)
  add_executable(${name}_fuzzer fuzz/${name}_fuzzer.cpp)
  target_link_libraries(${name}_fuzzer PRIVATE zentrak_core)
  target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  set(found ${CMAKE_CURRENT_BINARY_DIR}/fuzz/corpus/${name})
  file(MAKE_DIRECTORY ${found} ${CMAKE_CURRENT_BINARY_DIR}/fuzz/artifacts)
  add_test(NAME fuzz_${name}
    COMMAND ${name}_fuzzer -max_total_time=${ZENTRAK_FUZZ_SECONDS}
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/fuzz/artifacts/${name}-
            ${found} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
endforeach()
