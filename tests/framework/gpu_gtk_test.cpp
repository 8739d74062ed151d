/*
 * Checks two decisions about graphics: whether an argument string switches the GPU off, and
 * whether a folder holds a usable render device. The switch must match a whole word between
 * blanks, so a longer option that merely contains it does not count. The device check takes its
 * folder as a parameter, which lets a temporary folder with plain files stand in for real
 * hardware.
 */
#include "framework/gtk/gpu_gtk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/paths.h"

namespace framework::gtk {
namespace {

TEST(Gpu, TheSoftwareRenderSwitchIsOneWordAmongTheArguments) {
  const struct {
    const char* arguments;
    bool off;
  } cases[] = {
      {nullptr, false},
      {"", false},
      {"--disable-gpu", true},
      {"  --enable-features=X   --disable-gpu\t", true},
      {"--disable-gpu-compositing", false},
      {"x--disable-gpu", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gpu_switched_off(c.arguments), c.off) << (c.arguments ? c.arguments : "(unset)");
}

TEST(Gpu, ARenderDeviceCountsOnlyWhenItIsARenderNodeThatOpens) {
  testsupport::TempDir dir;
  const auto dri = dir.path() / "dri";
  EXPECT_FALSE(gpu_render_device_present(dri)) << "no folder";
  std::filesystem::create_directories(dri);
  EXPECT_FALSE(gpu_render_device_present(dri)) << "empty folder";
  testsupport::write_file(dri / "card0", "");
  EXPECT_FALSE(gpu_render_device_present(dri)) << "a card node alone is not for rendering";
  testsupport::write_file(dri / "renderD128", "");
  // The mode is restored afterwards because the last check needs the same node to open.
  if (::geteuid() != 0) {  // root opens any file whatever its mode
    ::chmod((dri / "renderD128").c_str(), 0);
    EXPECT_FALSE(gpu_render_device_present(dri)) << "a node this user may not open";
    ::chmod((dri / "renderD128").c_str(), 0600);
  }
  EXPECT_TRUE(gpu_render_device_present(dri));
}

}  // namespace
}  // namespace framework::gtk
