/*
 * Checks start-up when the D-Bus session address names a missing socket: creating the plugin and
 * building the app both succeed, and the hand-over callback does not run.
 */
#include "tarvel/host/single_instance.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tarvel/host/app.hpp"

namespace tarvel::host {
namespace {

TEST(SingleInstanceTest, WithoutASessionBusTheProcessRunsAsTheOnlyInstance) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarvel-bus", 1);
  // Captured by reference, so it is declared before the app and outlives it.
  bool handed_over = false;
  auto plugin = single_instance_plugin(
      "com.tarvel.launcher.nobus", {"/usr/bin/tarvel-launcher", "tarvel-launcher://x"},
      [&](const AppHandle&, const std::vector<std::string>&, const std::string&) { handed_over = true; });
  ASSERT_TRUE(plugin.has_value());
  AppBuilder builder;
  builder.plugin(std::move(*plugin));
  // The set-up neither fails nor ends this process.
  const auto app = std::move(builder).build(Context{});
  ASSERT_TRUE(app.has_value()) << app.error().describe();
  EXPECT_FALSE(handed_over);
}

}  // namespace
}  // namespace tarvel::host
