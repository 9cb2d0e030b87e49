#pragma once
// What this launcher is, as the self-update asks the server and judges its answer, and the texts of its
// parts.

#include <filesystem>
#include <string>
#include <string_view>

#include "tarvel/contracts/launcher_update.hpp"
#include "tarvel/settings/settings.hpp"

namespace tarvel::update {

struct UpdateConfig {
  std::string current_version;
  contracts::LauncherArch arch = contracts::LauncherArch::X64;
  settings::Channel channel = settings::Channel::Stable;
  contracts::LauncherPlatform platform = contracts::LauncherPlatform::Linux;
  bool operator==(const UpdateConfig&) const = default;
};

/// "linux", "windows", "macos".
std::string_view platform_text(contracts::LauncherPlatform platform);
/// "x64", "arm64".
std::string_view arch_text(contracts::LauncherArch arch);
/// "stable", "beta".
std::string_view channel_text(settings::Channel channel);
std::string_view channel_text(contracts::LauncherChannel channel);

/// A finished installer whose size and SHA-256 matched `signed_update` when it was written.
struct DownloadedUpdate {
  contracts::LauncherUpdate signed_update;
  std::filesystem::path path;
  bool operator==(const DownloadedUpdate&) const = default;
};

}  // namespace tarvel::update
