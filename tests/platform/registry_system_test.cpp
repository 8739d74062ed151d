// The registry's behaviour that both builds share: the real registry on
// Windows, the JSON hive files on Linux (registry_test.cpp holds the files'
// own rules). Every case works below a fresh key of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "platform/registry.h"
#include "support/paths.h"
#include "util/random.h"
#ifdef _WIN32
#include <windows.h>
#else
#include "support/scoped_env.h"
#endif

using platform::Hive;
using platform::RegistryKey;
using platform::RegType;
using platform::RegValue;

namespace {

// Each case gets a random key path under one shared parent, so runs side by side don't meet each
// other's values.
class RegistrySystem : public ::testing::Test {
 protected:
  RegistrySystem() : base_("Software\\MAVREN-tests\\" + util::uuid_v4()) {
#ifndef _WIN32
    // Set in the constructor body, once dir_ exists; env_ is declared after dir_, so it is
    // destroyed first, while the folder it names is still there.
    env_ = std::make_unique<testsupport::ScopedEnv>("MAVREN_REGISTRY_DIR", dir_.path().string());
#endif
  }
  ~RegistrySystem() override {
#ifdef _WIN32
    // The case's own subtree goes first. RegDeleteKeyW refuses a key that still has subkeys, so
    // the shared parent disappears only once no other case's key is left in it.
    const std::string parent = "Software\\MAVREN-tests";
    ::RegDeleteTreeW(HKEY_CURRENT_USER, std::wstring(base_.begin(), base_.end()).c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, std::wstring(parent.begin(), parent.end()).c_str());
#endif
  }
  const std::string base_;

 private:
  testsupport::TempDir dir_;
#ifndef _WIN32
  std::unique_ptr<testsupport::ScopedEnv> env_;
#endif
};

RegValue sz(std::string text, RegType type = RegType::Sz) {
  RegValue v;
  v.type = type;
  v.text = std::move(text);
  return v;
}

TEST_F(RegistrySystem, ValuesOfEachTypeRoundTrip) {
  auto key = RegistryKey::create(Hive::CurrentUser, base_ + "\\Values");
  ASSERT_TRUE(key) << key.error().log_text();
  RegValue multi;
  multi.type = RegType::MultiSz;
  multi.multi = {"one", "caf\xc3\xa9", "three"};
  RegValue dword;
  dword.type = RegType::Dword;
  dword.dword = 0xfffffffeu;
  // The empty name addresses the key's default value. 0xfffffffe uses the high bit, so a number
  // clipped to 31 bits on the way would show.
  const std::pair<std::string, RegValue> cases[] = {
      {"SteamPath", sz("C:\\Program Files (x86)\\Steam")},
      {"", sz("the default value")},
      {"Expand", sz("%APPDATA%\\x", RegType::ExpandSz)},
      {"Unicode \xe2\x82\xac", sz("\xf0\x9f\x8e\xae")},
      {"Empty", sz("")},
      {"Multi", multi},
      {"Flag", dword},
  };
  // All values are written before the first is read back, so a write that damages an earlier value
  // is caught too.
  for (const auto& [name, value] : cases) ASSERT_TRUE(key->set_value(name, value)) << name;
  for (const auto& [name, value] : cases) {
    auto read = key->get_value(name);
    ASSERT_TRUE(read) << name << ": " << read.error().log_text();
    EXPECT_EQ(*read, value) << name;
  }
  // Names compare case-insensitively; REG_EXPAND_SZ is read unexpanded.
  EXPECT_EQ(key->get_value("steampath"), sz("C:\\Program Files (x86)\\Steam"));
  // The items come back joined by single NULs with none at the end: 3 + 1 + 5 + 1 + 5 = 15 bytes,
  // the accented letter taking two. The explicit length keeps the expected string from ending at
  // its first NUL.
  EXPECT_EQ(platform::read_string_value(Hive::CurrentUser, base_ + "\\Values", "Multi"),
            std::string("one\0caf\xc3\xa9\0three", 15));
  EXPECT_EQ(platform::read_string_value(Hive::CurrentUser, base_ + "\\Values", "Expand"), "%APPDATA%\\x");
  EXPECT_EQ(platform::read_string_value(Hive::CurrentUser, base_ + "\\Values", "Flag"), std::nullopt);
}

TEST_F(RegistrySystem, MissingKeysAndValuesAreNotFound) {
  auto missing = RegistryKey::open(Hive::CurrentUser, base_ + "\\Nothing", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, util::ErrorCode::not_found);
  // The key has to exist here, so that not_found can only be about the value.
  auto key = RegistryKey::create(Hive::CurrentUser, base_);
  ASSERT_TRUE(key);
  auto value = key->get_value("absent");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().code, util::ErrorCode::not_found);
  auto removed = key->delete_value("absent");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, util::ErrorCode::not_found);
  EXPECT_EQ(platform::read_string_value(Hive::CurrentUser, base_ + "\\Nothing", "x"), std::nullopt);
}

TEST_F(RegistrySystem, ReadOnlyHandlesRefuseWrites) {
  // The handle that create returns is dropped at once; the key stays and is opened again without
  // write access.
  ASSERT_TRUE(RegistryKey::create(Hive::CurrentUser, base_));
  auto key = RegistryKey::open(Hive::CurrentUser, base_, false);
  ASSERT_TRUE(key);
  auto set = key->set_value("x", sz("y"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().code, util::ErrorCode::refused);
  EXPECT_EQ(set.error().message, platform::kRegAccessDenied);
  EXPECT_FALSE(key->create_subkey("Child"));
}

TEST_F(RegistrySystem, SubkeysAreCreatedWithParentsAndEnumerated) {
  auto key = RegistryKey::create(Hive::CurrentUser, base_ + "\\A\\B\\C");
  ASSERT_TRUE(key) << key.error().log_text();
  auto a = RegistryKey::open(Hive::CurrentUser, base_ + "\\A", true);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->create_subkey("Second"));
  auto names = a->subkey_names();
  ASSERT_TRUE(names);
  // Sorting keeps the check independent of the order in which subkeys are listed.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "Second"}));
  auto c = a->open_subkey("b\\c", false);
  ASSERT_TRUE(c) << c.error().log_text();
  ASSERT_TRUE(c->subkey_names());
  EXPECT_TRUE(c->subkey_names()->empty());
}

TEST_F(RegistrySystem, DeletedValuesAreGone) {
  auto key = RegistryKey::create(Hive::CurrentUser, base_);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->set_value("Gone", sz("soon")));
  ASSERT_TRUE(key->delete_value("GONE"));
  EXPECT_FALSE(key->get_value("Gone"));
}

TEST_F(RegistrySystem, BatchAppliesItsChangesInOrder) {
  platform::RegistryBatch batch(Hive::CurrentUser);
  // Only Inner is created by name; Batch comes into being as its parent, which is what lets the
  // next change set a value there.
  batch.create_key(base_ + "\\Batch\\Inner").set_value(base_ + "\\Batch", "First", sz("1"));
  batch.set_value(base_ + "\\Batch\\Inner", "Second", sz("2"));
  ASSERT_TRUE(batch.commit());
  EXPECT_EQ(platform::read_string_value(Hive::CurrentUser, base_ + "\\Batch", "First"), "1");
  EXPECT_EQ(platform::read_string_value(Hive::CurrentUser, base_ + "\\Batch\\Inner", "Second"), "2");

  // A value of a key that neither exists nor is made earlier fails the batch.
  platform::RegistryBatch orphan(Hive::CurrentUser);
  // The first change would succeed alone, since Batch exists by now. Third must still be absent
  // afterwards, because a later change of the same batch fails.
  orphan.set_value(base_ + "\\Batch", "Third", sz("3")).set_value(base_ + "\\Nowhere", "x", sz("y"));
  EXPECT_FALSE(orphan.commit());
  EXPECT_EQ(platform::read_string_value(Hive::CurrentUser, base_ + "\\Batch", "Third"), std::nullopt);
}

TEST_F(RegistrySystem, BadPathsAreRefused) {
  // A leading, trailing or doubled separator leaves an empty path component, and a lone 0xff byte
  // is not valid UTF-8.
  for (std::string_view bad : {"\\lead", "trail\\", "two\\\\slashes", "bad\xff"}) {
    EXPECT_FALSE(RegistryKey::open(Hive::CurrentUser, bad, false)) << bad;
    EXPECT_FALSE(RegistryKey::create(Hive::CurrentUser, bad)) << bad;
  }
}

}  // namespace
