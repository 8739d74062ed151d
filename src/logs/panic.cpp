#include "logs/panic.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "logs/logs.h"

namespace logs {
namespace {

std::once_flag install_once;

// "<where>\n<message>" for whatever is ending the process.
std::string describe_current_failure() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "unknown location\nterminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const Panic& p) {
    return describe_location(p.where()) + "\n" + p.what();
  } catch (const std::exception& e) {
    return std::string("unknown location\n") + e.what();
  } catch (...) {
    return "unknown location\nan exception of unknown type";
  }
}

[[noreturn]] void on_terminate() noexcept {
  // Only the first failure is logged; a second one (another thread, or one
  // raised while logging) goes straight on to the end of the process.
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    try {
      log_panic(describe_current_failure());
    } catch (...) {
    }
  }
  // The log line replaces the runtime's own report.
  std::abort();
}

}  // namespace

std::string describe_location(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

void log_panic(std::string_view description) noexcept {
  try {
    write_line(Level::Error, fmt::format("panic: {}", description));
  } catch (...) {
  }
}

void install_panic_hook() {
  std::call_once(install_once, [] { std::set_terminate(on_terminate); });
}

void fatal(std::string_view message, std::source_location where) noexcept {
  try {
    log_panic(fmt::format("{}\n{}", describe_location(where), message));
  } catch (...) {
  }
  std::abort();
}

}  // namespace logs
