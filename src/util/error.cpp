/*
 * Turns an ErrorCode into a short name and an Error into log text, leaving out the brackets when
 * the sentence or the detail is empty.
 */
#include "util/error.h"

namespace util {

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::failed:
      return "failed";
    case ErrorCode::not_found:
      return "not found";
    case ErrorCode::in_use:
      return "in use";
    case ErrorCode::timeout:
      return "time-out";
    case ErrorCode::refused:
      return "refused";
    case ErrorCode::invalid:
      return "invalid";
    case ErrorCode::io:
      return "io";
    case ErrorCode::too_large:
      return "too large";
    case ErrorCode::cancelled:
      return "cancelled";
    case ErrorCode::unavailable:
      return "unavailable";
  }
  return "failed";
}

std::string Error::log_text() const {
  if (detail.empty()) return message;
  if (message.empty()) return detail;
  return message + " (" + detail + ")";
}

// Nests the old text in the new detail: message "A" with detail "x", retold as "B", logs as "B (A
// (x))".
Error Error::with_message(std::string text) const {
  return Error(code, std::move(text), log_text());
}

}  // namespace util
