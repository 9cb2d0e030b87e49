#pragma once
// The image cache: copies of the pictures cached answers point to, one file per picture address in the
// folder "images" of the offline cache's folder, named by the sha256 hex of the address (no extension),
// within a size cap. The folder listing is the index; a file's modification time is its recency, kept in
// the order pictures were written or shown even when the clock is set back.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvel/records/library.hpp"

namespace tarvel::offline::images {

/// The largest picture kept or downloaded, in bytes (8 MiB; one byte more is refused).
inline constexpr std::uint64_t kMaxImageBytes = 8 * 1024 * 1024;

/// "image/png", "image/jpeg", "image/gif", "image/webp" or "image/avif" by the first bytes alone; none
/// for anything else.
std::optional<std::string_view> sniff_image_type(std::string_view bytes);

/// The folder and the cap in bytes. Copies share the folder on disk and the newest recency stamp given
/// out (under its own mutex). No lock on the folder: each store sums and evicts from its own listing; the
/// atomic writer keeps readers from half-written pictures.
class ImageCache {
 public:
  /// Over `cache_folder` / "images"; nothing is created on disk.
  ImageCache(const std::filesystem::path& cache_folder, std::uint64_t cap_bytes);

  const std::filesystem::path& folder() const { return folder_; }
  std::uint64_t cap() const { return cap_; }
  /// The picture file of `address`: the folder joined with the sha256 hex of the address as given.
  std::filesystem::path file_of(std::string_view address) const;

  /// Keeps `bytes` as the picture of `address`, stamped as the newest, then deletes the least recently
  /// used files (oldest modification time first, ties in listing order) until the cache's own files in the
  /// folder (pictures and the writer's left-over temporaries of them; anything else is not counted) fit the
  /// cap. Refuses, touching nothing, bytes of no known type, over 8 MiB or over the cap. True when the
  /// picture's file is there afterwards. Never reports an error; blocks on file work.
  bool store(std::string_view address, std::string_view bytes) const;
  /// "data:{type};base64,{bytes}" for a cached picture of a known type, stamping its modification time
  /// (only) as the newest; none otherwise (a file of no known type is left untouched).
  std::optional<std::string> data_url(std::string_view address) const;

 private:
  struct Recency;
  /// The modification time, in nanoseconds since 1970, that makes a picture the newest: the clock's
  /// time, or a step past the newest stamp in the folder when the clock is behind it (it was set back).
  /// The folder's newest is read at the first stamp.
  std::int64_t next_stamp() const;

  std::filesystem::path folder_;
  std::uint64_t cap_;
  std::shared_ptr<Recency> recency_;
};

/// The picture addresses of an answer: "capsuleUrl" and "iconUrl" strings of every object, and the "url"
/// of each object in a "media" array whose "kind" is not "trailer" (media elements are not walked
/// further); sorted by bytes, each once.
std::vector<std::string> collect_image_urls(const nlohmann::json& value);
/// The same list for a library answer, read from the record: its games' "iconUrl" and "capsuleUrl"
/// (nothing else in it is a picture address).
std::vector<std::string> collect_image_urls(const records::LibraryResponse& library);

/// The cached pictures of a library's games, each once however many games name it: the data: URL of
/// every distinct "iconUrl" and "capsuleUrl" that begins with lower-case "http" and has a cached picture,
/// under that address. Never fails.
std::map<std::string, std::string> cached_pictures(const records::LibraryResponse& library,
                                                   const ImageCache& cache);

/// Replaces, in place, every string of `value` that begins with lower-case "http" and has a cached
/// picture by that picture's data: URL; member names and everything else stay. Never fails.
void inline_cached_images(nlohmann::json& value, const ImageCache& cache);

}  // namespace tarvel::offline::images
