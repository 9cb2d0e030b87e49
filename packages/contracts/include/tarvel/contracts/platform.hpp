#pragma once
// The platform a build, an install or a job is for.

#include <array>
#include <optional>
#include <string_view>

namespace tarvel::contracts {

enum class Platform { LinuxX64, WindowsX64, MacosArm64, MacosX64 };

/// Every platform in declaration order.
inline constexpr std::array<Platform, 4> kPlatforms = {Platform::LinuxX64, Platform::WindowsX64,
                                                       Platform::MacosArm64, Platform::MacosX64};

/// "linux-x64", "windows-x64", "macos-arm64" or "macos-x64".
std::string_view as_str(Platform platform);

/// The platform whose identifier is exactly `text`; none for any other text (no case folding).
std::optional<Platform> platform_from_str(std::string_view text);

}  // namespace tarvel::contracts
