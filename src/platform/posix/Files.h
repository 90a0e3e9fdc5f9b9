// Whole-file reads and writes relative to an open folder, shared by the
// store and the results that programs read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// At most `limit` bytes of the regular file `name` in `folder`, never
// through a link and never waiting on a FIFO; empty when it is no regular
// file or cannot be read.
std::optional<std::string> ReadRegularFileAt(int folder,
                                             const std::string& name,
                                             std::size_t limit);

// Writes `bytes` to a temporary file beside `name` in `folder` and renames
// it over `name`, so a reader sees the old file or the new one, never a torn
// one, and a failed write leaves the old file in place. The temporary file is
// created exclusively under a random name, so whatever was planted at a name
// (a FIFO, a link, another writer's file) only makes it pick another.
// Signals are held off meanwhile, so an interrupt never leaves the temporary
// file behind, and a file size limit fails the write instead of killing the
// process. Returns 0, or the errno of the failure.
int ReplaceFileAt(int folder, const std::string& name, std::string_view bytes,
                  mode_t mode);
