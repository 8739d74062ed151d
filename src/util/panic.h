// A failed invariant that remembers where it failed. Thrown where nothing is
// meant to catch it, it ends the process through std::terminate, and the
// panic hook of the log names the place ("<file>:<line>:<column>") before the
// message. Every layer may raise one; the hook lives with the log.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace util {

class Panic : public std::logic_error {
 public:
  explicit Panic(const std::string& message, std::source_location where = std::source_location::current())
      : std::logic_error(message), where_(where) {}
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

}  // namespace util
