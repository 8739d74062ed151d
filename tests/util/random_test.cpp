/*
 * Checks random bytes and UUIDs by size, spread and form, since their values cannot be foretold.
 */
#include "util/random.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Random, AnswersTheAskedNumberOfBytes) {
  for (size_t n : {0u, 1u, 16u, 33u, 4096u}) EXPECT_EQ(util::random_bytes(n).size(), n);
}

TEST(Random, DrawsDiffer) {
  // 32 bytes alike twice would mean a broken generator, not bad luck.
  EXPECT_NE(util::random_bytes(32), util::random_bytes(32));
  const auto big = util::random_bytes(4096);
  std::set<uint8_t> seen(big.begin(), big.end());
  // 4096 even draws should show nearly all 256 values; 200 leaves ample room for chance.
  EXPECT_GT(seen.size(), 200u);
}

TEST(Random, UuidIsVersion4Text) {
  const std::string id = util::uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-') << id;
  EXPECT_EQ(id[14], '4') << id;
  // The variant bits 10 allow only 8, 9, a or b here.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  EXPECT_NE(util::uuid_v4(), id);
}

}  // namespace
