/*
 * Keeps pictures on disk under the sha256 of their address, tells their type from their leading
 * bytes, and finds or replaces picture addresses in JSON and library records. Storing a picture
 * writes the file, stamps it as the newest, then removes the oldest files until the folder fits
 * the cap. Reading one as a data URL stamps it again, so the modification times keep the order of
 * last use. The stamps come from one counter behind a mutex and strictly rise, whatever the
 * computer's clock does.
 */
#include "tarvel/offline/images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <span>
#include <system_error>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/folders/read_file.hpp"

namespace tarvel::offline::images {
namespace {

struct Listed {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
};

// The step a recency stamp takes past the newest when the clock is behind it: coarse enough that a file
// system keeping times to the millisecond still tells the two apart.
constexpr std::int64_t kStampStepNs = 1'000'000;

std::int64_t ns_of(const timespec& time) {
  // Past 2262 (or before 1678) the count would not fit; such a time counts as that limit.
  constexpr std::int64_t kLimit = 9'000'000'000;
  // At the limit the product is 9e18, below the 64-bit maximum of about 9.22e18, which leaves room
  // for tv_nsec and for the steps next_stamp adds.
  return std::clamp<std::int64_t>(time.tv_sec, -kLimit, kLimit) * 1'000'000'000 + time.tv_nsec;
}

std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A picture's file, or what the atomic writer left of one. The folder may be its user's link to a folder
// of their own, whose files are neither counted nor evicted.
bool is_cache_file_name(std::string_view name) {
  if (contracts::encoding::is_sha256_hex(name)) return true;
  // A leftover of an interrupted write is judged by the name it was to get, so it weighs against
  // the cap and can be evicted too.
  const auto target = folders::atomic_temporary_target(name);
  return target && contracts::encoding::is_sha256_hex(*target);
}

// The cache's regular files directly in the folder; links and sub-folders are neither counted nor touched.
std::vector<Listed> list_pictures(const std::filesystem::path& folder) {
  std::vector<Listed> files;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  // A folder that is not there yet lists as empty, which is the usual state before the first
  // store.
  if (error) return files;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    if (!is_cache_file_name(it->path().filename().native())) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    files.push_back({it->path(), static_cast<std::uint64_t>(info.st_size), ns_of(info.st_mtim)});
  }
  return files;
}

// Removes the least recently used files first and stops as soon as the rest fits. With sizes 40,
// 30 and 50 from oldest to newest and a cap of 90, the total of 120 drops to 80 after the first
// removal, and the other two stay.
void evict_to_cap(const std::filesystem::path& folder, std::uint64_t cap) {
  std::vector<Listed> files = list_pictures(folder);
  std::uint64_t total = 0;
  for (const Listed& file : files) total += file.size;
  if (total <= cap) return;
  std::stable_sort(files.begin(), files.end(),
                   [](const Listed& a, const Listed& b) { return a.modified_ns < b.modified_ns; });
  for (const Listed& file : files) {
    if (total <= cap) break;
    std::error_code error;
    // A file that could not be removed still counts in the total, so the loop goes on to the next
    // newer one instead.
    if (std::filesystem::remove(file.path, error)) total -= file.size;
  }
}

// Sets only the modification time; the file is opened for appending so it is never created or cut.
void set_modified(const std::filesystem::path& file, std::int64_t stamp_ns) {
  // O_NOFOLLOW makes the open fail on a link, so the file behind it keeps its time, and O_NONBLOCK
  // keeps a named pipe under this name from blocking the caller.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  std::int64_t seconds = stamp_ns / 1'000'000'000;
  std::int64_t nanos = stamp_ns % 1'000'000'000;
  // Division rounds towards zero, but futimens wants nanoseconds from 0 to 999,999,999: a stamp of
  // -1 gives 0 s and -1 ns, which becomes -1 s and 999,999,999 ns.
  if (nanos < 0) {
    --seconds;
    nanos += 1'000'000'000;
  }
  const std::array<timespec, 2> times{timespec{0, UTIME_OMIT},
                                      timespec{static_cast<time_t>(seconds), static_cast<long>(nanos)}};
  (void)::futimens(fd, times.data());
  ::close(fd);
}

}  // namespace

// The newest recency stamp given out, so that a picture written or shown is the newest even when the
// clock has been set back since the others were.
struct ImageCache::Recency {
  std::mutex mutex;
  bool learned = false;        // guarded by mutex: the folder's newest time has been read
  std::int64_t newest_ns = 0;  // guarded by mutex
};

ImageCache::ImageCache(const std::filesystem::path& cache_folder, std::uint64_t cap_bytes)
    : folder_(cache_folder / "images"), cap_(cap_bytes), recency_(std::make_shared<Recency>()) {}

std::int64_t ImageCache::next_stamp() const {
  const std::lock_guard lock(recency_->mutex);
  // The folder is listed once, on the first stamp, and under the lock: a second caller waits, so
  // no stamp is given out before the times left by earlier runs are known.
  if (!recency_->learned) {
    for (const Listed& file : list_pictures(folder_)) {
      recency_->newest_ns = std::max(recency_->newest_ns, file.modified_ns);
    }
    recency_->learned = true;
  }
  // With the newest at 5,000,000,000 ns and the clock set back to 4,000,000,000, the stamp is
  // 5,001,000,000; once the clock is ahead again, its own time is used.
  recency_->newest_ns = std::max(wall_ns(), recency_->newest_ns + kStampStepNs);
  return recency_->newest_ns;
}

namespace {

void inline_walk(nlohmann::json& value, const ImageCache& cache) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (!text.starts_with("http")) return;
    // The reference text points into value, so the lookup is finished before the assignment
    // replaces the string. An address without a usable cached picture stays as it was.
    if (auto url = cache.data_url(text)) value = std::move(*url);
  } else if (value.is_array()) {
    for (nlohmann::json& element : value) inline_walk(element, cache);
  } else if (value.is_object()) {
    for (auto& [name, member] : value.get_ref<nlohmann::json::object_t&>()) inline_walk(member, cache);
  }
}

void collect_walk(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const nlohmann::json& element : value) collect_walk(element, out);
    return;
  }
  if (!value.is_object()) return;
  const auto& object = value.get_ref<const nlohmann::json::object_t&>();
  // Strings count as pictures by the member name they stand under, at whatever depth the object
  // lies; their text is not checked here.
  for (const char* name : {"capsuleUrl", "iconUrl"}) {
    const auto it = object.find(name);
    if (it != object.end() && it->second.is_string()) out.push_back(it->second.get<std::string>());
  }
  if (const auto media = object.find("media"); media != object.end() && media->second.is_array()) {
    for (const nlohmann::json& element : media->second) {
      if (!element.is_object()) continue;
      const auto kind = element.find("kind");
      // Trailers are left out; an element with no kind, or one that is not a string, still gives
      // its url.
      if (kind != element.end() && kind->is_string() && kind->get_ref<const std::string&>() == "trailer")
        continue;
      const auto url = element.find("url");
      if (url != element.end() && url->is_string()) out.push_back(url->get<std::string>());
    }
  }
  for (const auto& [name, member] : object) {
    // The media list was dealt with above and is not walked again, so a capsuleUrl nested inside
    // it is not collected.
    if (name != "media") collect_walk(member, out);
  }
}

}  // namespace

std::optional<std::string_view> sniff_image_type(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  // The type name follows the four-byte RIFF mark and a four-byte length, hence offset 8. The size
  // check comes first because substr throws when its start lies past the end.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp" &&
      (bytes.substr(8, 4) == "avif" || bytes.substr(8, 4) == "avis"))
    return "image/avif";
  return std::nullopt;
}

std::filesystem::path ImageCache::file_of(std::string_view address) const {
  return folder_ / contracts::encoding::sha256_hex(address);
}

bool ImageCache::store(std::string_view address, std::string_view bytes) const {
  // A picture larger than the whole cap is refused before writing: as the newest it would go last,
  // after its eviction pass had emptied the cache of the others.
  if (!sniff_image_type(bytes) || bytes.size() > kMaxImageBytes || bytes.size() > cap_) return false;
  if (!folders::create_private_folders(folder_)) return false;
  const std::filesystem::path file = file_of(address);
  if (!folders::write_file_atomic(file, bytes)) return false;
  // The stamp must come before the eviction: with the clock set back, the fresh file's own time
  // could make it look the oldest and be removed at once.
  set_modified(file, next_stamp());
  evict_to_cap(folder_, cap_);
  std::error_code error;
  // Neither stamping nor eviction reports back, so the answer is read from the disk: true only if
  // a regular file still stands under this name.
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error)) && !error;
}

std::optional<std::string> ImageCache::data_url(std::string_view address) const {
  const std::filesystem::path file = file_of(address);
  auto bytes = folders::read_file(file);
  if (!bytes) return std::nullopt;
  const auto type = sniff_image_type(*bytes);
  if (!type) return std::nullopt;
  // Being shown counts as use. Bytes of an unknown type have returned above without a stamp, so
  // such a file keeps its age and drifts towards eviction.
  set_modified(file, next_stamp());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  return "data:" + std::string(*type) + ";base64," +
         contracts::encoding::encode_base64(std::span<const std::uint8_t>(data, bytes->size()));
}

std::vector<std::string> collect_image_urls(const nlohmann::json& value) {
  std::vector<std::string> urls;
  collect_walk(value, urls);
  std::sort(urls.begin(), urls.end());
  // unique drops only equal neighbours, so the sort has to come first: b, a, b becomes a, b.
  urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
  return urls;
}

std::vector<std::string> collect_image_urls(const records::LibraryResponse& library) {
  std::vector<std::string> urls;
  for (const records::LibraryEntry& entry : library.items) {
    if (entry.game.capsule_url) urls.push_back(*entry.game.capsule_url);
    if (entry.game.icon_url) urls.push_back(*entry.game.icon_url);
  }
  std::sort(urls.begin(), urls.end());
  urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
  return urls;
}

std::map<std::string, std::string> cached_pictures(const records::LibraryResponse& library,
                                                   const ImageCache& cache) {
  std::map<std::string, std::string> pictures;
  for (std::string& address : collect_image_urls(library)) {
    if (!address.starts_with("http")) continue;
    // The address is moved into the map only after the lookup has used it. Pictures that are not
    // cached have no entry, and each one found is stamped as used.
    if (auto url = cache.data_url(address)) pictures.emplace(std::move(address), std::move(*url));
  }
  return pictures;
}

void inline_cached_images(nlohmann::json& value, const ImageCache& cache) {
  inline_walk(value, cache);
}

}  // namespace tarvel::offline::images
