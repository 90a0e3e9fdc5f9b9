// Removal of a registry key with every key below it.
#pragma once

#include <windows.h>

#include <string_view>

// Deletes the key `name` below `parent` and everything below it, depth first,
// without recursion, so a tree of any depth is removed. Keys are opened by
// their counted names, so a name holding a NUL is reached too, and as links,
// so a link is deleted and never what it points at. A key that cannot be
// listed is still deleted when it allows that; what it holds stays. True when
// the key itself is gone.
bool DeleteKeyTree(HKEY parent, std::wstring_view name);
