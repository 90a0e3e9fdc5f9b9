// What the fuzz targets share: the check of a property, and a plain reference
// splitter to hold the real ones against on quote-free input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// A property that fails is a crash the fuzzer keeps as an artifact.
inline void Require(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "property does not hold: %s\n", property);
    std::abort();
  }
}

// The non-empty runs of `text` between bytes that `isSeparator` accepts.
template <typename Predicate>
std::vector<std::string> RunsBetween(std::string_view text,
                                     Predicate isSeparator) {
  std::vector<std::string> runs;
  std::string run;
  for (const char c : text) {
    if (!isSeparator(c)) {
      run += c;
    } else if (!run.empty()) {
      runs.push_back(std::move(run));
      run.clear();
    }
  }
  if (!run.empty()) runs.push_back(std::move(run));
  return runs;
}
