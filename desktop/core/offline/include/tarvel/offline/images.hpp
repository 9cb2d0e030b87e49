#pragma once
// The image cache: copies of the pictures cached answers point to, one file per picture address in the
// folder "images" of the offline cache's folder, named by the sha256 hex of the address, within a size cap.

#include <cstdint>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

namespace tarvel::offline::images {

/// The folder and the cap in bytes. Copies share nothing but the folder on disk.
class ImageCache {
 public:
  /// Over `cache_folder` / "images"; nothing is created on disk.
  ImageCache(const std::filesystem::path& cache_folder, std::uint64_t cap_bytes)
      : folder_(cache_folder / "images"), cap_(cap_bytes) {}

  const std::filesystem::path& folder() const { return folder_; }
  std::uint64_t cap() const { return cap_; }

 private:
  std::filesystem::path folder_;
  std::uint64_t cap_;
};

/// Replaces, in place, every string of `value` that begins with "http" and has a cached picture by that
/// picture's data: URL; member names and everything else stay. Never fails.
void inline_cached_images(nlohmann::json& value, const ImageCache& cache);

}  // namespace tarvel::offline::images
