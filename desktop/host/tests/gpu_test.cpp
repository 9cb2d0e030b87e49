// Whether a machine's graphics devices offer a GPU to draw with: only a render node does.
#include <gtest/gtest.h>

#include "gpu.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::host {
namespace {

TEST(Gpu, OnlyARenderNodeCountsAsAGpu) {
  const testing::TempDir root;
  EXPECT_FALSE(detail::has_render_node(root / "missing"));
  const auto dri = root.make_dir("dri");
  EXPECT_FALSE(detail::has_render_node(dri));
  root.write("dri/card0", "");  // a display controller alone: drawing would still be emulated
  root.make_dir("dri/by-path");
  EXPECT_FALSE(detail::has_render_node(dri));
  root.write("dri/renderD128", "");
  EXPECT_TRUE(detail::has_render_node(dri));
}

}  // namespace
}  // namespace tarvel::host
