// The file primitives of Platform.h on POSIX, and whole-file reads that the
// store and the key tree removal share. Every name is reached through an
// open folder's descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Platform.h"
#include "platform/posix/FileDescriptor.h"

struct TFile::Impl {
  UniqueFd fd;
  // The same file open for reading, where it is a regular file that this
  // process may read: for its last byte.
  UniqueFd reader;
  std::uint32_t openError = 0;
};

struct TFolder::Impl {
  UniqueFd fd;
  std::uint32_t openError = 0;
};

// The folder open at `fd`.
TFolder FolderOfDescriptor(UniqueFd fd);

// At most `limit` bytes of the regular file `name` in `folder`, never
// through a link and never waiting on a FIFO; empty when it is no regular
// file or cannot be read. Memory follows the file's size, not the limit.
std::optional<std::string> ReadRegularFileAt(int folder,
                                             const std::string& name,
                                             std::size_t limit);
