#include "platform/posix/ProgramSearch.h"

#include <algorithm>
#include <cerrno>

namespace {

// execvp's search path where PATH is unset.
constexpr char kDefaultPath[] = "/bin:/usr/bin";

// Whether the search goes on to the next candidate after this error, as
// execvp's does.
bool TriesNextCandidate(int error) {
  switch (error) {
    case EACCES:
    case ENOENT:
    case ENOTDIR:
    case ESTALE:
    case ENODEV:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> ProgramCandidates(const std::string& program,
                                           const char* path) {
  // An empty name names no file, however PATH reads: "not found".
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const std::string folders = path != nullptr ? path : kDefaultPath;
  std::vector<std::string> candidates;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string folder = folders.substr(start, end - start);
    candidates.push_back((folder.empty() ? "." : folder) + "/" + program);
    if (end == folders.size()) return candidates;
    start = end + 1;
  }
}

int RunFirstCandidate(const std::vector<std::string>& candidates,
                      const std::function<int(const std::string&)>& run) {
  bool denied = false;
  for (const std::string& file : candidates) {
    const int error = run(file);
    if (error == 0 || !TriesNextCandidate(error)) return error;
    denied = denied || error == EACCES;
  }
  return denied ? EACCES : ENOENT;
}
