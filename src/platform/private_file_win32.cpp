// Files for their owner alone: created with a protected DACL that grants the
// current user (and nobody else) full access, the Windows form of mode 0600.
// The handle is kept in the interface's descriptor slot (handle_win32.h).
#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include "platform/handle_win32.h"
#include "platform/private_file.h"

namespace platform {

namespace win32 {

// An empty string means failure; owner_only checks for it before it builds a descriptor.
std::wstring token_user_sid(HANDLE token) {
  // Receives the TOKEN_USER and, behind it, the SID its pointer refers to, hence the struct's
  // alignment and more room than its size. A SID takes at most 68 bytes, so 256 hold both.
  alignas(TOKEN_USER) unsigned char buffer[256];
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) return {};
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) return {};
  // Copied first, because the system allocated the string and it is freed next.
  std::wstring text = sid;
  ::LocalFree(sid);
  return text;
}

std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Handle owned(token);
  return token_user_sid(token);
}

}  // namespace win32

namespace {

std::unexpected<util::Error> io_fail(DWORD err, std::string_view what) {
  return util::fail(util::ErrorCode::io, win32::error_text(err), std::string(what));
}

// Splits a 64-bit offset into the two halves Windows wants: 0x100000005 gives Offset 5 and
// OffsetHigh 1. The file is opened without FILE_FLAG_OVERLAPPED, so the structure only carries the
// position and the calls still block until done.
OVERLAPPED at(uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

}  // namespace

// "D:P(A;<inherit>;FA;;;<the current user's SID>)": full access for the user
// alone, nothing inherited from the folder.
bool win32::owner_only(win32::OwnerOnly& out, bool for_folder) {
  const std::wstring sid = win32::current_user_sid();
  if (sid.empty()) return false;
  // OICI lets files and subfolders created in the folder inherit the entry; a file has no children
  // and leaves the field empty.
  const std::wstring sddl = std::wstring(L"D:P(A;") + (for_folder ? L"OICI" : L"") + L";FA;;;" + sid + L")";
  return ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &out.descriptor, nullptr) != 0;
}

util::Result<PrivateFile> PrivateFile::create_new(const std::filesystem::path& path) {
  win32::OwnerOnly security;
  if (!win32::owner_only(security, false)) return io_fail(::GetLastError(), "owner-only security descriptor");
  // FALSE keeps the handle from being inherited by child processes.
  SECURITY_ATTRIBUTES sa{sizeof sa, security.descriptor, FALSE};
  // CREATE_NEW refuses anything there, a link included.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return io_fail(::GetLastError(), "CreateFileW " + path.string());
  return PrivateFile(win32::handle_to_int(h));
}

util::Result<void> PrivateFile::write_at(uint64_t offset, std::string_view bytes) {
  if (fd_ == -1) return io_fail(ERROR_INVALID_HANDLE, "closed");
  while (!bytes.empty()) {
    OVERLAPPED o = at(offset);
    DWORD n = 0;
    // WriteFile counts in a DWORD, where a plain cast of exactly 4 GiB would give 0. Pieces of at
    // most 1 GiB avoid that: 2.5 GiB goes out as 1, 1 and 0.5.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(win32::int_to_handle(fd_), bytes.data(), chunk, &n, &o))
      return io_fail(::GetLastError(), "write");
    if (n == 0) return io_fail(ERROR_WRITE_FAULT, "write wrote nothing");
    bytes.remove_prefix(n);
    offset += n;
  }
  return {};
}

util::Result<size_t> PrivateFile::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (fd_ == -1) return io_fail(ERROR_INVALID_HANDLE, "closed");
  size_t done = 0;
  while (done < out.size()) {
    OVERLAPPED o = at(offset + done);
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(out.size() - done, 1u << 30));
    if (!::ReadFile(win32::int_to_handle(fd_), out.data() + done, chunk, &n, &o)) {
      const DWORD err = ::GetLastError();
      // A read with an explicit offset at or past the end fails with this code instead of
      // succeeding with 0 bytes. Both cases end the loop and give a short count, as on POSIX.
      if (err == ERROR_HANDLE_EOF) break;
      return io_fail(err, "read");
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

util::Result<uint64_t> PrivateFile::size() const {
  if (fd_ == -1) return io_fail(ERROR_INVALID_HANDLE, "closed");
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(win32::int_to_handle(fd_), &size)) return io_fail(::GetLastError(), "size");
  return static_cast<uint64_t>(size.QuadPart);
}

util::Result<void> PrivateFile::flush() {
  if (fd_ == -1) return io_fail(ERROR_INVALID_HANDLE, "closed");
  if (!::FlushFileBuffers(win32::int_to_handle(fd_))) return io_fail(::GetLastError(), "FlushFileBuffers");
  return {};
}

// Setting fd_ to -1 makes a second close() do nothing and later operations fail with
// ERROR_INVALID_HANDLE.
void PrivateFile::close() noexcept {
  if (fd_ != -1) ::CloseHandle(win32::int_to_handle(fd_));
  fd_ = -1;
}

bool restrict_folder_to_owner(const std::filesystem::path& folder) {
  win32::OwnerOnly security;
  if (!win32::owner_only(security, true)) return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // A null DACL would grant everyone full access, so a descriptor without one must stop here. The
  // pointer returned lies inside security.descriptor, which therefore has to live until the DACL
  // is applied.
  if (!::GetSecurityDescriptorDacl(security.descriptor, &present, &dacl, &defaulted) || !present)
    return false;
  // A copy, since SetNamedSecurityInfoW takes a non-const name. It returns its error code
  // directly, and the PROTECTED flag keeps the parent folder's entries from being inherited.
  std::wstring path = folder.native();
  return ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                 nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

}  // namespace platform
