// Errors as values. An Error carries a code that callers branch on, the one
// sentence the player (or the page) sees, and a technical detail (errno text,
// curl text, a status code) that goes to the log only, never to a page.
// Callers branch on `code`, never on the sentence.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace util {

enum class ErrorCode {
  failed,       // nothing a caller branches on
  not_found,    // a file, key, value or record that is not there
  in_use,       // held by another process or owner
  timeout,      // a deadline passed
  refused,      // a peer, a check or the player said no
  invalid,      // malformed input
  io,           // the operating system failed a read, write or call
  too_large,    // over a size or depth limit
  cancelled,    // stopped on request
  unavailable,  // a facility this build or machine does not offer
};

std::string_view error_code_name(ErrorCode code);

struct Error {
  ErrorCode code = ErrorCode::failed;
  std::string message;  // the sentence for the player; passed on unchanged
  std::string detail;   // for the log only

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  Error(ErrorCode c, std::string text, std::string why = {})
      : code(c), message(std::move(text)), detail(std::move(why)) {}
  bool operator==(const Error&) const = default;

  // The sentence with its detail, for a log line: "sentence (detail)".
  std::string log_text() const;
  // The same error told with another sentence; the detail keeps this one's
  // sentence and detail, so the log loses nothing.
  Error with_message(std::string text) const;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return fail(...)` in functions answering Result<T>.
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(ErrorCode code, std::string text, std::string detail = {}) {
  return std::unexpected<Error>(Error(code, std::move(text), std::move(detail)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

namespace detail {
template <class T>
T take_value(std::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void take_value(std::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace util

// Evaluates a Result; on failure returns its error from the enclosing function
// (whose Result may hold another value type), else yields the value.
//   auto text = MAVREN_TRY(read_file(path));
//   MAVREN_TRY(write_file(path, text));
// A GNU statement expression: g++ and clang both take it.
#define MAVREN_TRY(...)                                                                 \
  ({                                                                                    \
    auto mavren_try_result_ = (__VA_ARGS__);                                            \
    if (!mavren_try_result_) [[unlikely]]                                               \
      return ::std::unexpected<::util::Error>(::std::move(mavren_try_result_).error()); \
    ::util::detail::take_value(::std::move(mavren_try_result_));                        \
  })
