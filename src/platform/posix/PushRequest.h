// What zentrak and its companion zentrak-push say to each other.
//
// zentrak starts `zentrak-push CONNECT_MS TOTAL_MS` with the request on its
// standard input, a file in memory that holds all of it:
//   URL LF CONTENT-TYPE LF BODY
// The URL is never an argument, where other users could read its password.
// The companion answers on its standard output (and its standard error, the
// same pipe, where the dynamic loader may have warned first) with its last
// line: with status 0, when the server answered,
//   STATUS SPACE FIRST-LINE-OF-THE-ANSWER LF
// and with status 1, when no answer came, a line that says why.
#pragma once

#include <cstddef>

constexpr char kPushProgramName[] = "zentrak-push";

// The most of the answer's text that is kept.
constexpr std::size_t kLongestAnswerLine = 400;
