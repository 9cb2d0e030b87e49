#include "tarvel/saves/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "relative_path.hpp"
#include "tarvel/contracts/debug_text.hpp"
#include "tarvel/contracts/utf8.hpp"
#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/unique_fd.hpp"
#include "tarvel/saves/glob.hpp"
#include "tarvel/saves/save_folder.hpp"
#include "zip.hpp"

namespace tarvel::saves {
namespace {

constexpr std::size_t kMaxFirstBuffer = 67'108'864;

errors::CommandError too_large(const LocalSaveScan& scan) {
  std::uint64_t files = 0;
  for (const LocalSaveFile& file : scan.files) files += file.size;
  if (files <= kMaxArchiveBytes) {
    // Each file's name and headers go into the archive too, and what doesn't compress grows a little:
    // many small files, or files near the limit, fit by their sizes and not as an archive.
    const std::uint64_t tenths = (files * 10) >> 20;  // down, so it never reads as the limit
    return errors::CommandError::make(
        "save-too-large",
        "The save files come to " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) +
            " MiB, but packed as a cloud save they're bigger than the 256 MiB it can hold.");
  }
  return errors::CommandError::from_texts(
      "save-too-large", "The save files are bigger than the 256 MiB a cloud save can hold.");
}

errors::CommandError invalid(std::string_view reason) {
  std::string message = "The cloud save can't be unpacked: ";
  message += reason;
  message += '.';
  return errors::CommandError::make("save-archive-invalid", std::move(message));
}

errors::CommandError writer_error(std::string text) {
  return errors::CommandError::make("io", std::move(text));
}

// Code page 437 from 0x80 up.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

bool unsafe_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxEntryName || name.front() == '/') return true;
  if (name.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return true;
  return !detail::plain_relative(name);
}

bool is_link(const zip::EntryInfo& entry) {
  const unsigned host = entry.made_by >> 8;
  const std::uint32_t mode = entry.external_attributes >> 16;
  return host != 0 && entry.external_attributes != 0 && (mode & 0xA000U) == 0xA000U;
}

// Restore's limits on an archive's entries, checked entry by entry as it reads them; a save is checked
// by the same before it goes up, so none goes up that could never come down.
class RestoreLimits {
 public:
  // Why restore refuses an entry of this name (or a link), none when it takes it.
  static std::optional<std::string> refused(std::string_view name, bool link) {
    if (unsafe_name(name) || link) return "unsafe entry " + contracts::debug_quoted(name);
    return std::nullopt;
  }
  // Counts an entry restore picks; true once the picked entries unpack to more than it takes.
  bool past_total(std::uint64_t size) {
    // Callers stop at the first true, so the total never wraps.
    total_ += std::min(size, kMaxUnpackedBytes + 1);
    return total_ > kMaxUnpackedBytes;
  }

 private:
  std::uint64_t total_ = 0;
};

errors::CommandError not_restorable(std::string_view why) {
  return errors::CommandError::make("save-not-restorable",
                                    "These saves stay on this computer: " + std::string(why) + '.');
}

std::string with_commas(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

errors::CommandError too_many_to_restore(std::size_t files) {
  return not_restorable("they are " + with_commas(files) + " files, more than the " +
                        with_commas(kMaxEntries) + " a cloud save can hold");
}

errors::CommandError too_much_to_restore() {
  return not_restorable("they add up to more than the " + std::to_string(kMaxUnpackedBytes >> 30) +
                        " GiB a cloud save can be restored to");
}

/// Copies one file into the open entry, checking the archive's size after every block.
std::expected<void, errors::CommandError> copy_file(const std::filesystem::path& path, zip::Writer& writer,
                                                    const LocalSaveScan& scan) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errors::io_error(std::error_code(errno, std::system_category())));
  std::array<char, 65536> block{};
  std::expected<void, errors::CommandError> result;
  for (;;) {
    const ssize_t got = read(fd, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(errors::io_error(std::error_code(errno, std::system_category())));
      break;
    }
    if (got == 0) break;
    if (auto written = writer.write(std::string_view(block.data(), static_cast<std::size_t>(got)));
        !written) {
      result = std::unexpected(writer_error(std::move(written.error())));
      break;
    }
    if (writer.size() > kMaxArchiveBytes) {
      result = std::unexpected(too_large(scan));
      break;
    }
  }
  close(fd);
  return result;
}

}  // namespace

std::string decode_entry_name(std::string_view raw, bool utf8) {
  if (utf8) return contracts::utf8_lossy(raw);
  std::string name;
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      name += c;
    } else {
      contracts::append_utf8(name, kCp437High[byte - 0x80]);
    }
  }
  return name;
}

namespace {

// Packs the scan through `writer` (in memory or into a file), every limit checked on the way.
std::expected<void, errors::CommandError> pack_into(zip::Writer& writer, const LocalSaveScan& scan,
                                                    PackFor use) {
  const bool upload = use == PackFor::Upload;
  // A write of the archive's own file that failed is the system's fault, said in its words.
  const auto failed = [&](std::string text) {
    if (writer.file_error()) return errors::io_error(writer.file_error());
    return writer_error(std::move(text));
  };
  // By the scan's sizes first, so a huge save is not packed for nothing; then by what was packed.
  if (upload) {
    RestoreLimits limits;
    // The writer names at most 65,535 entries: past that the archive can't be made at all.
    if (scan.files.size() > kMaxEntries) return std::unexpected(too_many_to_restore(scan.files.size()));
    for (const LocalSaveFile& file : scan.files) {
      if (RestoreLimits::refused(file.path, false)) {
        return std::unexpected(not_restorable("a cloud save can't be restored with the file " +
                                              contracts::debug_quoted(file.path) + " in it"));
      }
      if (limits.past_total(file.size)) return std::unexpected(too_much_to_restore());
    }
  }
  RestoreLimits packed;
  for (const LocalSaveFile& file : scan.files) {
    if (auto begun = writer.begin_entry(file.path); !begun) return std::unexpected(failed(begun.error()));
    if (auto copied = copy_file(scan.root / file.path, writer, scan); !copied) {
      if (writer.file_error()) return std::unexpected(errors::io_error(writer.file_error()));
      return std::unexpected(std::move(copied.error()));
    }
    if (upload && packed.past_total(writer.entry_size())) return std::unexpected(too_much_to_restore());
    if (auto ended = writer.end_entry(); !ended) return std::unexpected(failed(ended.error()));
    if (writer.size() > kMaxArchiveBytes) return std::unexpected(too_large(scan));
  }
  if (auto finished = writer.finish(); !finished) return std::unexpected(failed(finished.error()));
  if (writer.size() > kMaxArchiveBytes) return std::unexpected(too_large(scan));
  return {};
}

}  // namespace

std::expected<std::string, errors::CommandError> pack_saves(const LocalSaveScan& scan, PackFor use) {
  zip::Writer writer;
  if (auto packed = pack_into(writer, scan, use); !packed) return std::unexpected(std::move(packed.error()));
  return writer.take();
}

std::expected<std::uint64_t, errors::CommandError> pack_saves_to(int fd, const LocalSaveScan& scan,
                                                                 PackFor use, std::error_code* file_error) {
  zip::Writer writer(fd);
  auto packed = pack_into(writer, scan, use);
  if (file_error != nullptr) *file_error = writer.file_error();
  if (!packed) return std::unexpected(std::move(packed.error()));
  return writer.size();
}

namespace {

using PickedEntry =
    std::function<std::expected<void, errors::CommandError>(std::string name, const zip::EntryInfo& entry)>;

// Every entry of `archive` checked in archive order (unsafe names and link entries refused whether picked
// or not), and each one the patterns pick handed to `picked` once the declared total allows it.
std::expected<void, errors::CommandError> each_picked(const zip::Source& archive,
                                                      std::span<const std::string> include,
                                                      std::span<const std::string> exclude,
                                                      const PickedEntry& picked,
                                                      std::vector<std::string>* left_out = nullptr) {
  auto directory = zip::read_directory(archive);
  if (!directory) return std::unexpected(invalid(directory.error()));
  RestoreLimits limits;
  for (zip::EntryInfo& entry : *directory) {
    if (auto opened = zip::open_entry(archive, entry); !opened)
      return std::unexpected(invalid(opened.error()));
    std::string name = decode_entry_name(entry.raw_name, (entry.flags & (1U << 11)) != 0);
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;
    if (const auto refused = RestoreLimits::refused(name, is_link(entry)))
      return std::unexpected(invalid(*refused));
    // Only what the rules pick is read, so nothing lands in the folder that a backup did not cover.
    if (!glob::selected(include, exclude, name)) continue;
    // The launcher's own names, packed elsewhere (by older versions with rules that pick every file):
    // never written among the player's files, where they would pass for this computer's own.
    if (has_launcher_file_name(name)) {
      if (left_out) left_out->push_back(std::move(name));
      continue;
    }
    if (limits.past_total(entry.size)) return std::unexpected(invalid("it unpacks to too much"));
    if (auto taken = picked(std::move(name), entry); !taken) return taken;
  }
  return {};
}

// Hands an entry's content to `sink` and checks that it is as long as declared. One byte past the
// declared size is enough to call the entry wrong, so a small archive that inflates without end costs no
// more than it claims. A sink that stops the reading ends it without a size check.
std::expected<void, errors::CommandError> read_checked(const zip::Source& archive,
                                                       const zip::EntryInfo& entry, const std::string& name,
                                                       const std::function<bool(std::string_view)>& sink) {
  bool stopped = false;
  auto read = zip::inflate_entry(archive, entry, entry.size + 1, [&](std::string_view piece) {
    stopped = !sink(piece);
    return !stopped;
  });
  if (!read) return std::unexpected(invalid(read.error()));
  if (!stopped && *read != entry.size)
    return std::unexpected(invalid("entry " + contracts::debug_quoted(name) + " has the wrong size"));
  return {};
}

}  // namespace

std::expected<std::vector<UnpackedSaveFile>, errors::CommandError> unpack_saves(
    std::string_view archive, std::span<const std::string> include, std::span<const std::string> exclude) {
  const zip::Source source(archive);
  std::vector<UnpackedSaveFile> files;
  auto unpacked = each_picked(
      source, include, exclude,
      [&](std::string name, const zip::EntryInfo& entry) -> std::expected<void, errors::CommandError> {
        std::string bytes;
        bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, kMaxFirstBuffer)));
        auto read = read_checked(source, entry, name, [&](std::string_view piece) {
          bytes.append(piece);
          return true;
        });
        if (!read) return read;
        files.push_back({std::move(name), std::move(bytes)});
        return {};
      });
  if (!unpacked) return std::unexpected(std::move(unpacked.error()));
  return files;
}

struct SaveArchive::Held {
  explicit Held(int taken) : fd(std::make_unique<folders::UniqueFd>(taken)) {}
  std::unique_ptr<folders::UniqueFd> fd;  // none once reading is done
  std::uint64_t size = 0;
  std::vector<std::string> names;
  std::vector<zip::EntryInfo> entries;
  bool moved = false;
  std::vector<std::string> left_out;
  // One reader for every file in turn, so its read-ahead serves the next one.
  zip::Source source{std::string_view()};
};

SaveArchive::SaveArchive(std::unique_ptr<Held> held) : held_(std::move(held)) {}
SaveArchive::SaveArchive(SaveArchive&&) noexcept = default;
SaveArchive& SaveArchive::operator=(SaveArchive&&) noexcept = default;
SaveArchive::~SaveArchive() = default;

std::expected<SaveArchive, errors::CommandError> SaveArchive::open(int fd,
                                                                   std::span<const std::string> include,
                                                                   std::span<const std::string> exclude) {
  auto held = std::make_unique<Held>(fd);
  struct stat info {};
  if (::fstat(held->fd->get(), &info) != 0)
    return std::unexpected(errors::io_error(std::error_code(errno, std::system_category())));
  held->size = static_cast<std::uint64_t>(info.st_size);
  held->source = zip::Source::file(held->fd->get(), held->size);
  const zip::Source& source = held->source;
  auto checked = each_picked(
      source, include, exclude,
      [&](std::string name, const zip::EntryInfo& entry) -> std::expected<void, errors::CommandError> {
        // Read through once now, so a damaged entry is found before anything on the
        // disk changes; nothing of it is kept.
        if (auto read = read_checked(source, entry, name, [](std::string_view) { return true; }); !read)
          return read;
        held->names.push_back(std::move(name));
        held->entries.push_back(entry);
        return {};
      },
      &held->left_out);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return SaveArchive(std::move(held));
}

void SaveArchive::keep_moved(const std::vector<std::pair<std::size_t, std::string>>& moved) {
  std::vector<std::string> names;
  std::vector<zip::EntryInfo> entries;
  for (const auto& [index, name] : moved) {
    names.push_back(name);
    entries.push_back(held_->entries[index]);
  }
  held_->names = std::move(names);
  held_->entries = std::move(entries);
  held_->moved = true;
}

bool SaveArchive::leaves_others() const {
  return held_->moved;
}

std::size_t SaveArchive::count() const {
  return held_->names.size();
}

const std::string& SaveArchive::name(std::size_t i) const {
  return held_->names[i];
}

std::span<const std::string> SaveArchive::left_out() const {
  return held_->left_out;
}

void SaveArchive::done_reading() const {
  held_->source = zip::Source::file(-1, held_->size);
  held_->fd.reset();
}

std::expected<void, errors::CommandError> SaveArchive::read(
    std::size_t i, const std::function<bool(std::string_view)>& sink) const {
  return read_checked(held_->source, held_->entries[i], held_->names[i], sink);
}

}  // namespace tarvel::saves
