// Minidumps by the system's own writer, MiniDumpWriteDump (dbghelp), with
// the caller's process handle and straight into the caller's file: the
// cancel callback measures that file while the dump grows, and the dump
// needs its space once, on the drive whose free space was checked.
#include "platform/minidump.h"

#include <windows.h>
// windows.h first: dbghelp.h needs its types.
#include <dbghelp.h>

#include <vector>

#include "platform/handle_win32.h"

namespace platform {

namespace {

struct Relay {
  MinidumpCallback callback;
  void* param;
};

// Our callback answers the memory and cancel questions; every other
// question (include this thread, this module, ...) gets the writer's default.
BOOL CALLBACK relay(PVOID param, const PMINIDUMP_CALLBACK_INPUT input, PMINIDUMP_CALLBACK_OUTPUT output) {
  const auto* r = static_cast<const Relay*>(param);
  if (input == nullptr || output == nullptr) return FALSE;
  if (input->CallbackType != MemoryCallback && input->CallbackType != CancelCallback) return TRUE;
  MinidumpCallbackInput in;
  in.process_id = input->ProcessId;
  in.callback_type = input->CallbackType;
  MinidumpCallbackOutput out;
  const bool answer = r->callback(r->param, &in, &out);
  if (input->CallbackType == MemoryCallback) {
    output->MemoryBase = out.memory_base;
    output->MemorySize = out.memory_size;
  } else {
    output->CheckCancel = out.check_cancel;
    output->Cancel = out.cancel;
  }
  return answer;
}

}  // namespace

util::Result<void> write_minidump(const ProcessHandle& process, uint32_t pid, PrivateFile& file,
                                  uint32_t dump_type, std::span<const MinidumpUserStream> user_streams,
                                  MinidumpCallback callback, void* param) {
  if (process.native_handle() == -1) return win32::os_fail(ERROR_INVALID_HANDLE, "process");
  if (file.native_handle() == -1) return win32::os_fail(ERROR_INVALID_HANDLE, "dump file");
  const HANDLE target = win32::int_to_handle(process.native_handle());
  const HANDLE out = win32::int_to_handle(file.native_handle());
  // Handle data is read by duplicating the game's handles: a handle without
  // that right gets a dump without it, never a failed dump.
  if ((process.access() & PROCESS_DUP_HANDLE) == 0) dump_type &= ~MiniDumpWithHandleData;

  // From offset 0, whatever the handle's position.
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(out, start, nullptr, FILE_BEGIN)) return win32::os_fail(::GetLastError(), "seek");

  std::vector<MINIDUMP_USER_STREAM> streams;
  for (const auto& s : user_streams)
    streams.push_back(
        MINIDUMP_USER_STREAM{s.type, static_cast<ULONG>(s.data.size()), const_cast<char*>(s.data.data())});
  MINIDUMP_USER_STREAM_INFORMATION user{static_cast<ULONG>(streams.size()), streams.data()};
  Relay r{callback, param};
  MINIDUMP_CALLBACK_INFORMATION callbacks{relay, &r};
  if (!::MiniDumpWriteDump(target, pid, out, static_cast<MINIDUMP_TYPE>(dump_type), nullptr,
                           streams.empty() ? nullptr : &user, callback ? &callbacks : nullptr)) {
    // The writer reports its errors as HRESULTs; a cancel is ERROR_CANCELLED's.
    const DWORD err = ::GetLastError();
    const DWORD code = HRESULT_FACILITY(err) == FACILITY_WIN32 ? HRESULT_CODE(err) : err;
    return util::fail(util::ErrorCode::io, win32::error_text(code), "MiniDumpWriteDump");
  }
  return {};
}

}  // namespace platform
