#pragma once
// Our own small ZIP writer and reader on zlib: raw deflate, no data descriptors, no extra fields,
// comments or 64-bit extension on writing; the reader takes stored and deflated entries. Exact bytes for
// the same input. Private to the saves module.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarvel::saves::zip {

/// Builds an archive one entry at a time, in memory or into a file. Errors are texts (the writer's own
/// description). The same entries give the same bytes either way.
class Writer {
 public:
  /// In memory: `take` gives the archive.
  Writer();
  /// Into the file `fd` (not owned; empty, open for reading and writing) from its start, a block at a
  /// time, so the archive costs a block of memory whatever its size; each entry's local header is
  /// patched in place (at its offset) once the entry ends.
  explicit Writer(int fd);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Starts an entry named `name` (UTF-8; the language-encoding flag is set when it is not ASCII).
  std::expected<void, std::string> begin_entry(std::string_view name);
  /// Adds content to the open entry.
  std::expected<void, std::string> write(std::string_view bytes);
  /// Ends the open entry and patches its local header.
  std::expected<void, std::string> end_entry();
  /// Writes the central directory and the end record; the archive is then complete (and, into a file,
  /// all of it written).
  std::expected<void, std::string> finish();

  /// The archive written so far.
  [[nodiscard]] std::uint64_t size() const { return written_ + out_.size(); }
  /// The bytes written to the open (or last) entry before compression.
  [[nodiscard]] std::uint64_t entry_size() const { return entry_size_; }
  /// The archive built in memory.
  std::string take() { return std::move(out_); }
  /// Why writing the file failed (the system's error); none while it has not.
  [[nodiscard]] std::error_code file_error() const { return file_error_; }

 private:
  struct Entry {
    std::string name;
    std::uint16_t flags;
    std::uint32_t crc;
    std::uint32_t compressed;
    std::uint32_t size;
    std::uint32_t offset;
  };
  struct Deflater;

  std::expected<void, std::string> pump(std::string_view input, bool finish);
  /// Into a file: writes what is held once it reaches a block (`all`: whatever is held).
  std::expected<void, std::string> flush(bool all);
  /// Puts `bytes` at `at` of the archive, held or already written.
  std::expected<void, std::string> patch(std::uint64_t at, std::string_view bytes);

  std::string out_;            // the archive past `written_`: all of it in memory
  std::uint64_t written_ = 0;  // bytes already in the file
  int fd_ = -1;
  std::error_code file_error_;
  std::vector<Entry> entries_;
  std::unique_ptr<Deflater> deflater_;
  std::uint64_t entry_size_ = 0;
  std::uint32_t entry_crc_ = 0;
  std::uint64_t data_start_ = 0;
};

/// Where the reader takes an archive's bytes from: a file, read piece by piece at its offsets (so an
/// archive of any size costs the reader a few blocks), or bytes in memory. A file's small reads are
/// served from a window of it read ahead, so a pass over many small entries in archive order makes a
/// read of the file per window, not several per entry. Not for two threads at once.
class Source {
 public:
  /// How much of a file is read ahead at once.
  static constexpr std::size_t kWindow = std::size_t{1} << 20;

  Source(std::string_view bytes) : bytes_(bytes), size_(bytes.size()) {}  // NOLINT: bytes read in place
  /// The file `fd` (not owned; none once closed), of `size` bytes.
  static Source file(int fd, std::uint64_t size) {
    Source source{std::string_view()};
    source.file_ = true;
    source.fd_ = fd;
    source.size_ = size;
    return source;
  }
  [[nodiscard]] std::uint64_t size() const { return size_; }
  /// Exactly `length` bytes at `at`, into `out` (its contents replaced). Fails with the reader's text.
  std::expected<void, std::string> read(std::uint64_t at, std::size_t length, std::string& out) const;

 private:
  std::expected<void, std::string> read_file(std::uint64_t at, std::size_t length, char* out) const;

  std::string_view bytes_;
  bool file_ = false;
  int fd_ = -1;
  std::uint64_t size_;
  mutable std::string window_;  // the file's bytes from `window_at_` on, as last read ahead
  mutable std::uint64_t window_at_ = 0;
};

/// One central directory entry as the reader found it.
struct EntryInfo {
  std::string raw_name;  ///< the name's bytes as stored
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t local_offset = 0;
  /// Where its data starts, once `open_entry` checked its local header (0 until then).
  std::uint64_t data_offset = 0;
};

/// Reads the central directory of `archive`. Fails with the reader's description of the fault.
std::expected<std::vector<EntryInfo>, std::string> read_directory(const Source& archive);

/// Hands the content of `entry` to `sink` in blocks, at most `limit` bytes, inflated until its stream
/// ends and checked against its CRC-32 (unless the limit cut it short: the caller's size check names
/// that). Answers how many bytes were handed over. Stops early, with what was handed so far, when `sink`
/// answers false. Fails with the reader's description.
std::expected<std::uint64_t, std::string> inflate_entry(const Source& archive, const EntryInfo& entry,
                                                        std::uint64_t limit,
                                                        const std::function<bool(std::string_view)>& sink);

/// The content of `entry` as one buffer, read as `inflate_entry` reads it. `reserve` is the first buffer
/// size. Fails with the reader's description.
std::expected<std::string, std::string> read_entry(const Source& archive, const EntryInfo& entry,
                                                   std::uint64_t limit, std::size_t reserve);

/// Checks that `entry` can be read: its local header, no encryption, a known method; notes where its
/// data starts, so reading it later from the same archive reads no header again. Fails with the
/// reader's description.
std::expected<void, std::string> open_entry(const Source& archive, EntryInfo& entry);

}  // namespace tarvel::saves::zip
