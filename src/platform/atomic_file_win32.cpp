// Whole-file replacement on Windows: the bytes go to a temporary beside the
// target, are flushed (FlushFileBuffers) and moved over it. An existing file
// is swapped with ReplaceFileW, which keeps its attributes and security
// descriptor (the Windows form of "keeps its permission bits"); a new one is
// moved into place with MoveFileExW(MOVEFILE_WRITE_THROUGH).
#include <windows.h>

#include <optional>

#include "platform/atomic_file.h"
#include "platform/handle_win32.h"
#include "platform/os_file.h"
#include "util/hex.h"
#include "util/random.h"

namespace platform {

namespace {

constexpr std::wstring_view kTempInfix = L".tmp-";
constexpr size_t kTempDigits = 16;  // hex of 8 random bytes

bool is_temp_name_of(std::wstring_view name, std::wstring_view target_name) {
  const size_t prefix = 1 + target_name.size() + kTempInfix.size();
  if (name.size() != prefix + kTempDigits || name[0] != L'.' ||
      name.substr(1, target_name.size()) != target_name ||
      name.substr(1 + target_name.size(), kTempInfix.size()) != kTempInfix)
    return false;
  for (wchar_t c : name.substr(prefix))
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  return true;
}

// `where` names the temporary for each step up to the flush, and the target when the final move
// fails.
struct WriteFault {
  const char* what;
  std::filesystem::path where;
  DWORD err;
};

// A private write creates the temporary with an owner-only DACL and moves it
// over the target with MoveFileExW: ReplaceFileW would hand it the replaced
// file's security descriptor.
std::optional<WriteFault> replace_contents(const std::filesystem::path& target, std::string_view bytes,
                                           bool private_file = false) {
  // The temporary must share the target's folder, because MoveFileExW without
  // MOVEFILE_COPY_ALLOWED cannot cross volumes. A bare name such as a.txt has no parent and means
  // the current folder.
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = L".";
  std::string digits;
  util::hex_lower(util::random_bytes(8), digits);
  std::wstring name = L".";
  name += target.filename().native();
  name += kTempInfix;
  name += win32::widen(digits);
  const std::filesystem::path temp = folder / name;

  win32::OwnerOnly security;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (private_file) {
    if (!win32::owner_only(security, false)) return WriteFault{"cannot secure", temp, ::GetLastError()};
    sa.lpSecurityDescriptor = security.descriptor;
  }
  // CREATE_NEW fails if the name is taken, so no other file is overwritten. The owner-only
  // descriptor applies from creation, before any byte is written.
  win32::Handle out(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, private_file ? &sa : nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.valid()) return WriteFault{"cannot create", temp, ::GetLastError()};
  auto abandon = [&](const char* what) {
    // The error is read first, since closing and deleting may overwrite it. The handle was opened
    // with share mode 0, so it must be closed before the delete can succeed.
    const DWORD err = ::GetLastError();
    out.reset();
    ::DeleteFileW(temp.c_str());
    return WriteFault{what, temp, err};
  };
  while (!bytes.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so a step is at most 1 GiB: 2.5 GiB goes out as 1, 1 and
    // 0.5 when each write is complete. A shorter write just moves the view on by n. Empty input
    // skips the loop and gives an empty file.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(out.h, bytes.data(), chunk, &n, nullptr)) return abandon("cannot write");
    bytes.remove_prefix(n);
  }
  if (!::FlushFileBuffers(out.h)) return abandon("cannot flush");
  out.reset();

  // For a write that is not private, a missing target or a directory takes the plain move. That
  // move lacks MOVEFILE_REPLACE_EXISTING, so it fails on a file that appeared after this check
  // instead of overwriting it.
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  const bool existing_file =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  const BOOL moved = private_file    ? ::MoveFileExW(temp.c_str(), target.c_str(),
                                                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                     : existing_file ? ::ReplaceFileW(target.c_str(), temp.c_str(), nullptr,
                                                      REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                                     : ::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
  if (!moved) {
    const DWORD err = ::GetLastError();
    ::DeleteFileW(temp.c_str());
    return WriteFault{"cannot replace", target, err};
  }
  return std::nullopt;
}

}  // namespace

// Best effort: an unreadable folder answers 0, and a file that cannot be examined or deleted is
// passed over and not counted.
size_t remove_stale_temporaries(const std::filesystem::path& target, std::chrono::seconds min_age) {
  const std::wstring target_name = target.filename().native();
  if (target_name.empty()) return 0;
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = L".";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  const auto now = std::filesystem::file_time_type::clock::now();
  size_t removed = 0;
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = it->path();
    if (!is_temp_name_of(path.filename().native(), target_name)) continue;
    // is_regular_file() follows links, so a link to a file needs the second test to be left alone.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const auto modified = std::filesystem::last_write_time(path, ec);
    // The age spares a temporary that a running write has closed but not yet moved. With min_age
    // 3600 s, one written 600 s ago stays; a time in the future gives a negative age and stays
    // too.
    if (ec || now - modified < min_age) continue;
    if (::DeleteFileW(path.c_str())) ++removed;
  }
  return removed;
}

namespace {

util::Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                bool owner_only) {
  if (target.filename().empty())
    return util::fail(util::ErrorCode::invalid, "cannot write " + target.string() + ": not a file name");
  if (auto fault = replace_contents(target, bytes, owner_only))
    return util::fail(
        util::ErrorCode::io,
        std::string(fault->what) + " " + fault->where.string() + ": " + win32::error_text(fault->err),
        win32::error_text(fault->err));
  return {};
}

}  // namespace

util::Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  return write_atomic(target, bytes, false);
}

util::Result<void> write_private_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  return write_atomic(target, bytes, true);
}

// Does the same replacement as write_file_atomic() but reports differently: the bare system text
// comes first and the path is given apart, where write_atomic() joins step, path and text.
util::Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  if (target.filename().empty())
    return util::fail(util::ErrorCode::invalid, win32::error_text(ERROR_DIRECTORY), "not a file name");
  if (auto fault = replace_contents(target, bytes, false))
    return util::fail(util::ErrorCode::io, win32::error_text(fault->err), fault->where.string());
  return {};
}

util::Result<std::string> read_file(const std::filesystem::path& path) {
  // Sharing all three ways lets others write, rename or delete the file during the read.
  win32::Handle in(::CreateFileW(path.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!in.valid()) {
    const DWORD err = ::GetLastError();
    return util::fail(util::ErrorCode::io, "cannot open " + path.string() + ": " + win32::error_text(err),
                      win32::error_text(err));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in.h, buf, sizeof buf, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      return util::fail(util::ErrorCode::io, "cannot read " + path.string() + ": " + win32::error_text(err),
                        win32::error_text(err));
    }
    // A successful read of 0 bytes is the end of the file. The size is not asked beforehand, so an
    // empty file gives an empty string.
    if (n == 0) break;
    text.append(buf, n);
  }
  return text;
}

}  // namespace platform
