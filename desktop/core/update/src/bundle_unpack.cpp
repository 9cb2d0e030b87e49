/*
 * Unpacks a gzip-compressed tar into a staging folder with libarchive, on a short-lived thread
 * that has its own working folder. The worker leaves the working folder it shares with the
 * process, changes into the staging folder and copies entry by entry from a reader object to a
 * disk writer object. Names are checked before the writer sees them, and the first error ends the
 * run with its text. What was written before an error stays on disk, so clearing the staging
 * folder is the caller's job.
 */
#include "bundle_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

namespace tarvel::update::detail {
namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Compares whole components, so "a/../b" is refused although it would end up inside, while "a..b"
// passes. An empty path counts as leading out.
bool escapes(std::string_view path) {
  if (path.empty() || path.front() == '/') return true;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string_view::npos) break;
    // After a trailing "/" the start equals the size, where substr still gives an empty part;
    // hence the "<=" in the loop.
    start = slash + 1;
  }
  return false;
}

std::string archive_text(archive* a) {
  // The library may have no text to give, and a std::string must not be built from null.
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

// Runs on a thread whose working folder is the staging folder and no other thread's, so that every entry
// path stays relative and the library's checks against "..", absolute paths and links apply to it.
std::expected<void, std::string> unpack_here(int fd) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(std::string("out of memory"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  constexpr int kFlags = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                         ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
  archive_write_disk_set_options(out.get(), kFlags);
  if (archive_read_open_fd(in.get(), fd, 65'536) != ARCHIVE_OK)
    return std::unexpected(archive_text(in.get()));
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A mere warning from the library fails the unpacking too, since it isn't ARCHIVE_OK.
    if (r != ARCHIVE_OK) return std::unexpected(archive_text(in.get()));
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || escapes(name)) {
      return std::unexpected("entry " + std::string(name ? name : "") + " leads out of the folder");
    }
    // A hard link names a second path, its target, which gets the same check as the entry's own
    // name.
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink != nullptr && escapes(hardlink)) {
      return std::unexpected("link " + std::string(hardlink) + " leads out of the folder");
    }
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return std::unexpected(archive_text(out.get()));
    const void* block = nullptr;
    std::size_t size = 0;
    // Blocks carry their offset, so the holes of a sparse file are kept. An entry without data
    // ends this loop at once.
    la_int64_t offset = 0;
    while (true) {
      const int got = archive_read_data_block(in.get(), &block, &size, &offset);
      if (got == ARCHIVE_EOF) break;
      if (got != ARCHIVE_OK) return std::unexpected(archive_text(in.get()));
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
        return std::unexpected(archive_text(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return std::unexpected(archive_text(out.get()));
  }
  // Closing is a step that can fail: the library applies folder permissions and times it had put
  // off until now.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return std::unexpected(archive_text(out.get()));
  return {};
}

}  // namespace

std::expected<void, std::string> unpack_tar_gz(int fd, const std::filesystem::path& staging) {
  std::expected<void, std::string> result;
  std::jthread worker([&] {
    // The working folder becomes this thread's own before it changes; the process's stays as it was.
    if (::unshare(CLONE_FS) != 0 || ::chdir(staging.c_str()) != 0) {
      result = std::unexpected(std::system_category().message(errno));
      return;
    }
    result = unpack_here(fd);
  });
  // The worker writes `result` by reference, so it must have ended before the value is returned.
  worker.join();
  return result;
}

}  // namespace tarvel::update::detail
