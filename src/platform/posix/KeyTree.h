// Removal of a key directory of the POSIX store with everything below it.
#pragma once

#include <fcntl.h>

#include <string>

// How a key directory is opened to be read through its descriptor.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Removes the key `name` below the directory `parent` with its values and
// subkeys, depth first, without recursion and with one directory open at a
// time, so a tree of any depth is removed. Links are removed, never
// followed; a file or link in the key's own place is removed as it is. It
// never descends into another mount: a file system mounted inside the key
// stays whole, with its mount point. Where the system tells no mount id, a
// bind mount cannot be told from a plain subkey, so then only the key's own
// values go and its subkeys stay. True when the key itself is gone.
bool RemoveKeyTree(int parent, const std::string& name);
