/*
 * Sends log lines to one process-wide sink, or to standard error when none is set or the sink
 * throws. The sink and its mutex are function-local statics, created on first use, so logging
 * works even during static initialisation.
 */
#include "util/log_sink.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace util {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const LogSink>& sink_slot() {
  static std::shared_ptr<const LogSink> s;
  return s;
}

const char* level_text(LogLevel level) {
  switch (level) {
    case LogLevel::info:
      return "INFO";
    case LogLevel::warn:
      return "WARN";
    case LogLevel::error:
      return "ERROR";
  }
  return "ERROR";
}

}  // namespace

void set_log_sink(LogSink sink) {
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(next);
}

void log_line(LogLevel level, std::string_view text) noexcept {
  // This copy keeps the sink alive through the call even if another thread replaces it meanwhile,
  // and lets the sink itself log without a deadlock.
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  try {
    if (sink) {
      (*sink)(level, text);
      return;
    }
  } catch (...) {
    // A sink that throws loses its line to standard error below.
  }
  // The precision bounds the output, since a string_view need not end in a zero byte.
  std::fprintf(stderr, "%s %.*s\n", level_text(level), static_cast<int>(text.size()), text.data());
}

std::string current_exception_text() noexcept {
  try {
    const std::exception_ptr current = std::current_exception();
    if (!current) return "no exception";
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "an exception of unknown type";
    }
  } catch (...) {
    return "an exception (its text could not be read)";
  }
}

}  // namespace util
