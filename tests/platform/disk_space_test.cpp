/*
 * Asks for the free bytes of an existing temporary folder, which must be more than zero, and of a
 * missing one, which must give an io error carrying the system's error number.
 */
#include "platform/disk_space.h"

#include <gtest/gtest.h>

#include "support/paths.h"

namespace {

TEST(DiskSpace, AFolderOnADiskHasFreeBytes) {
  testsupport::TempDir dir;
  auto free = platform::free_disk_bytes(dir.path());
  ASSERT_TRUE(free) << free.error().log_text();
  EXPECT_GT(*free, 0u);
}

TEST(DiskSpace, AMissingFolderAnswersTheSystemsError) {
  testsupport::TempDir dir;
  auto free = platform::free_disk_bytes(dir.path() / "missing" / "deeper");
  ASSERT_FALSE(free);
  EXPECT_EQ(free.error().code, util::ErrorCode::io);
  EXPECT_NE(free.error().message.find("(os error "), std::string::npos) << free.error().message;
}

}  // namespace
