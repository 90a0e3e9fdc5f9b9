// How execvp finds the program of a command, as rules without a system call:
// the files to try in order, and when to go on to the next.
#pragma once

#include <functional>
#include <string>
#include <vector>

// The files execvp tries for `program`, in its order: the word itself when
// it holds a slash, else the word in each folder of `path` (an empty entry is
// the current folder; no PATH at all is "/bin:/usr/bin"). An empty word has
// none, so that it is not found, as execvp answers it.
std::vector<std::string> ProgramCandidates(const std::string& program,
                                           const char* path);

// Tries `run` on each candidate in turn, as execvp does: `run` returns 0
// when the file runs, else an errno. The search goes on past an error that
// says this file is not there or cannot be run from here, and stops at the
// first file that runs or fails otherwise. When none ran, a file that was
// found but refused (EACCES) is the error, since it explains more than the
// last folder's ENOENT.
int RunFirstCandidate(const std::vector<std::string>& candidates,
                      const std::function<int(const std::string&)>& run);
