// Where the web processes paint: on the GPU only with a usable render node.
#include "platform/gtk/rendering.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kit/test_kit.hpp"

namespace tandemix::platform::gtk {
namespace {

// Writes a single zero byte and then sets the mode; the default 0600 lets the owner read and
// write.
void touch(const std::filesystem::path& path, mode_t mode = 0600) {
  std::ofstream(path).put('\0');
  ::chmod(path.c_str(), mode);
}

TEST(RenderingTest, GpuPaintingOnlyWithAUsableRenderNode) {
  testkit::TempDir dri;
  // A null second argument stands for an unset software-OpenGL setting. An empty folder, a missing
  // folder, or one with only card0 gives no GPU painting; adding renderD128 enables it.
  EXPECT_FALSE(gpu_painting_available(dri.path().c_str(), nullptr)) << "empty folder";
  EXPECT_FALSE(gpu_painting_available((dri.path() / "missing").c_str(), nullptr));
  touch(dri.path() / "card0");
  EXPECT_FALSE(gpu_painting_available(dri.path().c_str(), nullptr)) << "a display node only";
  touch(dri.path() / "renderD128");
  EXPECT_TRUE(gpu_painting_available(dri.path().c_str(), nullptr));
}

TEST(RenderingTest, ForcedSoftwareOpenGlMeansNoGpuPainting) {
  testkit::TempDir dri;
  touch(dri.path() / "renderD128");
  struct Case {
    const char* value;
    bool gpu;
  };
  // Only "1" and "true" force software painting; unset, empty, "0" and "false" keep the GPU.
  for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"0", true}, Case{"false", true},
                        Case{"1", false}, Case{"true", false}}) {
    EXPECT_EQ(gpu_painting_available(dri.path().c_str(), c.value), c.gpu)
        << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace tandemix::platform::gtk
