// The real registry. Handles stay plain values (hive, path, access), as in the
// POSIX stand-in: every operation opens its key afresh and closes it, so a
// handle never goes stale and copies are free.
#include <windows.h>

#include <cstring>
#include <memory>
#include <set>

#include "platform/handle_win32.h"
#include "platform/registry.h"
#include "util/utf8.h"

namespace platform {

namespace {

using util::ErrorCode;

// Values over this size are refused: the launcher reads paths and flags.
constexpr DWORD kMaxValueBytes = 1 << 20;

HKEY root_of(Hive hive) {
  return hive == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// "" is the hive's root; otherwise non-empty components between single
// backslashes, valid UTF-8 without NUL (the stand-in's rule, kept so both
// builds refuse the same paths).
bool valid_key_path(std::string_view path) {
  if (path.empty()) return true;
  if (!util::is_valid_utf8(path) || path.find('\0') != std::string_view::npos) return false;
  if (path.front() == '\\' || path.back() == '\\') return false;
  return path.find("\\\\") == std::string_view::npos;
}

bool valid_value_name(std::string_view name) {
  return util::is_valid_utf8(name) && name.find('\0') == std::string_view::npos;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string join_path(std::string_view base, std::string_view rel) {
  if (base.empty()) return std::string(rel);
  return std::string(base) + "\\" + std::string(rel);
}

std::unexpected<util::Error> reg_fail(LSTATUS status, std::string_view what) {
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND)
    return util::fail(ErrorCode::not_found, std::string(kRegNotFound), std::string(what));
  if (status == ERROR_ACCESS_DENIED)
    return util::fail(ErrorCode::refused, std::string(kRegAccessDenied),
                      std::string(what) + ": " + win32::error_text(static_cast<DWORD>(status)));
  return util::fail(ErrorCode::io, win32::error_text(static_cast<DWORD>(status)), std::string(what));
}

struct KeyCloser {
  void operator()(HKEY k) const {
    if (k) ::RegCloseKey(k);
  }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

util::Result<Key> open_key(Hive hive, std::string_view path, REGSAM access) {
  HKEY k = nullptr;
  const LSTATUS s = ::RegOpenKeyExW(root_of(hive), win32::widen(path).c_str(), 0, access, &k);
  if (s != ERROR_SUCCESS) return reg_fail(s, "RegOpenKeyExW");
  return Key(k);
}

util::Result<Key> make_key(Hive hive, std::string_view path) {
  HKEY k = nullptr;
  // Creates the missing parents too.
  const LSTATUS s = ::RegCreateKeyExW(root_of(hive), win32::widen(path).c_str(), 0, nullptr,
                                      REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &k, nullptr);
  if (s != ERROR_SUCCESS) return reg_fail(s, "RegCreateKeyExW");
  return Key(k);
}

// UTF-16 text of a string value's bytes, without the terminators Windows
// may or may not have stored.
std::wstring wide_from_bytes(const std::vector<BYTE>& data) {
  std::wstring text(data.size() / sizeof(wchar_t), L'\0');
  if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
  return text;
}

util::Result<RegValue> decode(DWORD type, const std::vector<BYTE>& data) {
  RegValue out;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::wstring text = wide_from_bytes(data);
      if (auto nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
      out.type = type == REG_SZ ? RegType::Sz : RegType::ExpandSz;
      out.text = win32::narrow(text);
      return out;
    }
    case REG_MULTI_SZ: {
      std::wstring text = wide_from_bytes(data);
      out.type = RegType::MultiSz;
      // Strings end with NUL; the list ends with an empty string.
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find(L'\0', start);
        if (end == std::wstring::npos) end = text.size();
        if (end == start) break;
        out.multi.push_back(win32::narrow(std::wstring_view(text).substr(start, end - start)));
        start = end + 1;
      }
      return out;
    }
    case REG_DWORD:
      if (data.size() != sizeof(DWORD)) break;
      out.type = RegType::Dword;
      std::memcpy(&out.dword, data.data(), sizeof(DWORD));
      return out;
    default:
      break;
  }
  // REG_BINARY, REG_QWORD and the rest: the launcher reads none of them.
  return util::fail(ErrorCode::invalid, std::string(kRegNotFound),
                    "unsupported value type " + std::to_string(type));
}

std::vector<BYTE> encode(const RegValue& v, DWORD& type) {
  std::wstring text;
  switch (v.type) {
    case RegType::Sz:
    case RegType::ExpandSz:
      type = v.type == RegType::Sz ? REG_SZ : REG_EXPAND_SZ;
      text = win32::widen(v.text);
      text.push_back(L'\0');
      break;
    case RegType::MultiSz:
      type = REG_MULTI_SZ;
      for (const auto& s : v.multi) {
        text += win32::widen(s);
        text.push_back(L'\0');
      }
      text.push_back(L'\0');
      break;
    case RegType::Dword: {
      type = REG_DWORD;
      std::vector<BYTE> bytes(sizeof(DWORD));
      std::memcpy(bytes.data(), &v.dword, sizeof(DWORD));
      return bytes;
    }
  }
  std::vector<BYTE> bytes(text.size() * sizeof(wchar_t));
  std::memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

util::Result<void> put_value(HKEY key, std::string_view name, const RegValue& value) {
  DWORD type = REG_SZ;
  const auto bytes = encode(value, type);
  const LSTATUS s = ::RegSetValueExW(key, win32::widen(name).c_str(), 0, type, bytes.data(),
                                     static_cast<DWORD>(bytes.size()));
  if (s != ERROR_SUCCESS) return reg_fail(s, "RegSetValueExW");
  return {};
}

}  // namespace

// The registry lives in the system, not in files.
std::filesystem::path registry_dir() {
  return {};
}

std::filesystem::path hive_file(Hive) {
  return {};
}

util::Result<RegistryKey> RegistryKey::open(Hive hive, std::string_view path, bool writable) {
  if (!valid_key_path(path)) return util::fail("invalid key path");
  MAVREN_TRY(open_key(hive, path, writable ? KEY_READ | KEY_WRITE : KEY_READ));
  return RegistryKey(hive, std::string(path), writable);
}

util::Result<RegistryKey> RegistryKey::create(Hive hive, std::string_view path) {
  if (!valid_key_path(path)) return util::fail("invalid key path");
  MAVREN_TRY(make_key(hive, path));
  return RegistryKey(hive, std::string(path), true);
}

util::Result<RegValue> RegistryKey::get_value(std::string_view name) const {
  if (!valid_value_name(name)) return util::fail(ErrorCode::not_found, std::string(kRegNotFound));
  auto key = MAVREN_TRY(open_key(hive_, path_, KEY_QUERY_VALUE));
  const std::wstring wname = win32::widen(name);
  std::vector<BYTE> data(256);
  // The value may grow between the size query and the read: ask again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    const LSTATUS s = ::RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, data.data(), &size);
    if (s == ERROR_MORE_DATA) {
      if (size > kMaxValueBytes)
        return util::fail(ErrorCode::too_large, std::string(kRegNotFound), "value too large");
      data.resize(size);
      continue;
    }
    if (s != ERROR_SUCCESS) return reg_fail(s, "RegQueryValueExW");
    data.resize(size);
    return decode(type, data);
  }
  return util::fail(ErrorCode::io, std::string(kRegNotFound), "value kept changing size");
}

util::Result<void> RegistryKey::set_value(std::string_view name, const RegValue& value) {
  if (!writable_) return util::fail(ErrorCode::refused, std::string(kRegAccessDenied));
  if (!valid_value_name(name)) return util::fail("invalid value name");
  auto key = MAVREN_TRY(open_key(hive_, path_, KEY_SET_VALUE));
  return put_value(key.get(), name, value);
}

util::Result<void> RegistryKey::delete_value(std::string_view name) {
  if (!writable_) return util::fail(ErrorCode::refused, std::string(kRegAccessDenied));
  if (!valid_value_name(name)) return util::fail(ErrorCode::not_found, std::string(kRegNotFound));
  auto key = MAVREN_TRY(open_key(hive_, path_, KEY_SET_VALUE));
  const LSTATUS s = ::RegDeleteValueW(key.get(), win32::widen(name).c_str());
  if (s != ERROR_SUCCESS) return reg_fail(s, "RegDeleteValueW");
  return {};
}

// Windows itself starts what the Run key names: nothing to mirror.
bool RegistryKey::is_run_key() const {
  return false;
}

util::Result<std::vector<std::string>> RegistryKey::subkey_names() const {
  auto key = MAVREN_TRY(open_key(hive_, path_, KEY_ENUMERATE_SUB_KEYS));
  std::vector<std::string> names;
  // Key names are at most 255 characters.
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD len = static_cast<DWORD>(std::size(name));
    const LSTATUS s = ::RegEnumKeyExW(key.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (s == ERROR_NO_MORE_ITEMS) break;
    if (s != ERROR_SUCCESS) return reg_fail(s, "RegEnumKeyExW");
    names.push_back(win32::narrow(std::wstring_view(name, len)));
  }
  return names;
}

util::Result<RegistryKey> RegistryKey::open_subkey(std::string_view relative, bool writable) const {
  if (relative.empty() || !valid_key_path(relative)) return util::fail("invalid key path");
  return open(hive_, join_path(path_, relative), writable);
}

util::Result<RegistryKey> RegistryKey::create_subkey(std::string_view relative) {
  if (!writable_) return util::fail(ErrorCode::refused, std::string(kRegAccessDenied));
  if (relative.empty() || !valid_key_path(relative)) return util::fail("invalid key path");
  // The key itself must still exist, as on the stand-in.
  MAVREN_TRY(open_key(hive_, path_, KEY_READ));
  return create(hive_, join_path(path_, relative));
}

// FIXME: the registry has no usable transactions (KTM is deprecated and Wine
// lacks it), so a failure of the system midway leaves the earlier changes
// made. Every change is checked before the first one is made, so bad input
// never does.
util::Result<void> RegistryBatch::commit() {
  for (const auto& c : changes_) {
    if (!valid_key_path(c.key)) return util::fail("invalid key path");
    if (!c.create && !valid_value_name(c.name)) return util::fail("invalid value name");
  }
  // A value's key must exist when its change comes: made earlier in the
  // batch (with its parents), or there before.
  std::set<std::string> made;
  for (const auto& c : changes_) {
    if (c.create) {
      for (size_t end = c.key.find('\\');; end = c.key.find('\\', end + 1)) {
        made.insert(ascii_lower(c.key.substr(0, end)));
        if (end == std::string::npos) break;
      }
    } else if (!made.contains(ascii_lower(c.key))) {
      MAVREN_TRY(open_key(hive_, c.key, KEY_READ));
    }
  }
  for (const auto& c : changes_) {
    if (c.create) {
      MAVREN_TRY(make_key(hive_, c.key));
    } else {
      auto key = MAVREN_TRY(open_key(hive_, c.key, KEY_SET_VALUE));
      MAVREN_TRY(put_value(key.get(), c.name, c.value));
    }
  }
  return {};
}

}  // namespace platform
