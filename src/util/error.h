// Errors as values. An Error carries the one sentence the player (or the page)
// sees; technical detail goes to the log, never into the sentence.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace util {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return fail("...")` in functions answering Result<T>.
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace util
