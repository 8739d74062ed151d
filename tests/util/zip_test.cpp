/*
 * Checks the zip reader on archives built in memory: which entry names count as enclosed, reading
 * under a size limit, and refusal of damaged data. archive_of writes the archives with libzip
 * itself, so the reader is tested against an independent writer. The reading tests take the same
 * path as a caller: open the archive, open an entry by index, then read its bytes.
 */
#include "util/zip.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Writes an archive into memory with libzip's own writer.
std::string archive_of(const std::vector<std::pair<std::string, std::string>>& files,
                       zip_int32_t method = ZIP_CM_STORE) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  // zip_close gives up the archive's reference to the source. This extra one keeps the written
  // bytes reachable afterwards and is dropped by zip_source_free below.
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, bytes] : files) {
    // The last argument, 0, leaves the buffer with the caller. libzip reads it only in zip_close,
    // so the strings in files must live until then.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    const zip_int64_t at = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(at, 0);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(at), method, 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  std::string data;
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  data.resize(static_cast<size_t>(zip_source_tell(out)));
  zip_source_seek(out, 0, SEEK_SET);
  zip_source_read(out, data.data(), data.size());
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&error);
  return data;
}

// A name fails once its .. parts climb above the starting folder at some point: a/../b stays
// inside, a/../../x does not. Backslashes separate like slashes, and neither a leading slash nor a
// drive prefix adds a level to climb back from, so C:/../a fails. An embedded NUL fails as well.
TEST(Zip, EnclosedNames) {
  struct Case {
    std::string name;
    bool enclosed;
  } cases[] = {
      {"a.txt", true},      {"dir/a.txt", true},    {"dir/", true},     {"/abs/a.txt", true},
      {"./a.txt", true},    {"C:\\x\\a.txt", true}, {"a/../b", true},   {"a\\..\\b", true},
      {"..", false},        {"../a", false},        {"..\\a", false},   {"a/../../x", false},
      {"a/./../..", false}, {"/../a", false},       {"C:/../a", false}, {std::string("a\0b", 3), false},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(util::zip_name_is_enclosed(c.name), c.enclosed) << c.name;
}

TEST(Zip, ReadsEntriesFromMemory) {
  for (zip_int32_t method : {ZIP_CM_STORE, ZIP_CM_DEFLATE, ZIP_CM_BZIP2}) {
    std::string big(200000, 'x');
    const std::string data = archive_of({{"dir/", ""}, {"dir/a.txt", "hello"}, {"b.bin", big}}, method);
    auto zip = util::ZipArchive::open_memory(data);
    ASSERT_TRUE(zip) << zip.error().log_text();
    ASSERT_EQ(zip->entry_count(), 3u);
    auto first = zip->entry(0);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->is_directory);
    auto file = zip->open(1);
    ASSERT_TRUE(file) << file.error().log_text();
    EXPECT_EQ(file->info().name, "dir/a.txt");
    EXPECT_EQ(file->info().size, 5u);
    EXPECT_EQ(file->read_all(5).value(), "hello");
    auto third = zip->open(2);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->read_all(big.size()).value(), big);
    // The limit is inclusive: reading with exactly the entry's size succeeds above, and one byte
    // less gives too_large instead of shortened data.
    auto limited = zip->open(2).value().read_all(big.size() - 1);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().code, util::ErrorCode::too_large);
  }
}

TEST(Zip, RefusesDamage) {
  EXPECT_FALSE(util::ZipArchive::open_memory(""));
  EXPECT_FALSE(util::ZipArchive::open_memory("PK\x03\x04 not an archive"));
  std::string data = archive_of({{"a.txt", "content to damage"}});
  // The cut removes part of the end of central directory record, which a reader needs to find the
  // entries.
  EXPECT_FALSE(util::ZipArchive::open_memory(data.substr(0, data.size() - 10)));
  // Stored entries appear in the archive byte for byte, so the content can be found and altered in
  // place.
  const size_t at = data.find("content to damage");
  ASSERT_NE(at, std::string::npos);
  // One changed letter keeps all sizes and offsets right. Opening the archive and the entry
  // therefore still succeeds, and the damage shows only when the read checks the CRC.
  data[at] = 'C';
  auto zip = util::ZipArchive::open_memory(data);
  ASSERT_TRUE(zip);
  auto file = zip->open(0);
  ASSERT_TRUE(file);
  auto read = file->read_all(1000);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "Invalid checksum");
}

}  // namespace
