// Our own writer of minidump files (the public minidump format that
// MiniDumpWriteDump writes and debuggers read) for a 32-bit process: the
// header and stream directory, the thread list with each thread's x86
// context and stack, the module list, system and misc info, the memory info
// list, the thread info list, the handle data (on request), the memory (all
// readable memory as a Memory64 list for a full dump, else a memory list of
// the stacks, the ranges the memory callback names, memory the stacks point
// to and the modules' first pages) and the caller's user streams. No
// environment or other stream is added: the game's environment holds its
// token. A 64-bit process (the tests' stand-in where the kernel runs no
// 32-bit program) is written with AMD64 contexts.
//
// As MiniDumpWriteDump: the callback is asked for memory ranges (memory
// callback, until it answers false) and, while it keeps asking to be asked,
// whether to cancel (cancel callback, before each thread and each MiB of
// memory written). Each thread is suspended only while its context is read;
// memory is read from the running process. Unreadable memory is left out.
// Runs on the calling thread (which does all the ptrace work); no state.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/game_process.h"
#include "platform/private_file.h"
#include "util/error.h"

namespace platform {

inline constexpr uint32_t MINIDUMP_SIGNATURE = 0x504D444D;  // "MDMP"
inline constexpr uint32_t MINIDUMP_VERSION = 0xA793;

// Dump types (the MINIDUMP_TYPE flags this writer acts on).
inline constexpr uint32_t MiniDumpWithFullMemory = 0x2;
inline constexpr uint32_t MiniDumpWithHandleData = 0x4;
inline constexpr uint32_t MiniDumpWithUnloadedModules = 0x20;
inline constexpr uint32_t MiniDumpWithIndirectlyReferencedMemory = 0x40;
inline constexpr uint32_t MiniDumpWithProcessThreadData = 0x100;
inline constexpr uint32_t MiniDumpWithFullMemoryInfo = 0x800;
inline constexpr uint32_t MiniDumpWithThreadInfo = 0x1000;
inline constexpr uint32_t MiniDumpIgnoreInaccessibleMemory = 0x20000;
inline constexpr uint32_t MiniDumpWithModuleHeaders = 0x80000;

// Stream types.
namespace minidump_stream {
inline constexpr uint32_t ThreadList = 3, ModuleList = 4, MemoryList = 5, SystemInfo = 7, Memory64List = 9,
                          HandleData = 12, UnloadedModuleList = 14, MiscInfo = 15, MemoryInfoList = 16,
                          ThreadInfoList = 17;
}

// Callback types.
inline constexpr uint32_t MINIDUMP_MEMORY_CALLBACK = 5;
inline constexpr uint32_t MINIDUMP_CANCEL_CALLBACK = 6;

struct MinidumpCallbackInput {
  uint32_t process_id = 0;
  uint32_t callback_type = 0;
};

struct MinidumpCallbackOutput {
  uint64_t memory_base = 0;  // memory callback: the range to add
  uint32_t memory_size = 0;
  bool check_cancel = false;  // cancel callback: keep asking
  bool cancel = false;        // cancel callback: stop the dump
};

using MinidumpCallback = bool (*)(void* param, const MinidumpCallbackInput* input,
                                  MinidumpCallbackOutput* output);

struct MinidumpUserStream {
  uint32_t type = 0;
  std::string_view data;
};

// MiniDumpWriteDump into `file` (written from offset 0, straight into the
// file, so a cancel callback that measures it sees the dump grow). `process`
// is used with the rights it was opened with (PROCESS_QUERY_INFORMATION and
// PROCESS_VM_READ); MiniDumpWithHandleData is asked for only when it also
// has PROCESS_DUP_HANDLE, else the dump has no handle data. Fails with the
// OS error text: ECANCELED's when the callback cancelled, the file's error
// when a write failed, ESRCH's when the process is gone.
util::Result<void> write_minidump(const ProcessHandle& process, uint32_t pid, PrivateFile& file,
                                  uint32_t dump_type, std::span<const MinidumpUserStream> user_streams,
                                  MinidumpCallback callback, void* param);

}  // namespace platform
