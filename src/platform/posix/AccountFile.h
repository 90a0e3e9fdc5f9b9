// The account database as the files in /etc hold it.
#pragma once

#include <string>
#include <string_view>

// The home directory of the account `uid` in `passwd`, text in the layout of
// /etc/passwd (name:password:uid:gid:comment:home:shell), read as the C
// library reads it (fgetpwent): blank and comment lines are skipped, numbers
// are read as strtoul reads them, a line that ends early leaves the fields
// after it empty, and an entry it cannot read is passed over. The first entry
// for the uid wins, and the "+" and "-" entries of the compat service count
// for none, as in the C library's own look-up. Empty when no entry names that
// uid, or when its home field is empty.
std::string HomeOfAccount(std::string_view passwd, unsigned long uid);
