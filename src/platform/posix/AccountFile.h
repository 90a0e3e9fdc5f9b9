// The account database as the files in /etc hold it.
#pragma once

#include <string>
#include <string_view>

// The home directory of the account `uid` in `passwd`, text in the layout of
// /etc/passwd (name:password:uid:gid:comment:home:shell); empty when no
// entry names that uid. Comment lines are skipped, and the first entry for a
// uid wins, as in the C library's own look-up.
std::string HomeOfAccount(std::string_view passwd, unsigned long uid);
