/*
 * Turns platforms into their texts and back; the way back compares against as_str for the entries
 * of kPlatforms, so matching is exact, case included.
 */
#include "tarvel/contracts/platform.hpp"

namespace tarvel::contracts {

std::string_view as_str(Platform platform) {
  switch (platform) {
    case Platform::LinuxX64:
      return "linux-x64";
    case Platform::WindowsX64:
      return "windows-x64";
    case Platform::MacosArm64:
      return "macos-arm64";
    case Platform::MacosX64:
      return "macos-x64";
  }
  // Only a value outside the enumerators gets here.
  return "linux-x64";
}

std::optional<Platform> platform_from_str(std::string_view text) {
  for (const Platform platform : kPlatforms) {
    if (as_str(platform) == text) return platform;
  }
  return std::nullopt;
}

}  // namespace tarvel::contracts
