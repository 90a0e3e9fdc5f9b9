// The program's own failures: a message text, and the kinds that callers
// tell apart. The registry's backends raise ERegistryException; the routes
// catch what they raise.
#pragma once

#include <stdexcept>

class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by TRegistry when a value cannot be written or read.
class ERegistryException : public Exception {
 public:
  using Exception::Exception;
};
