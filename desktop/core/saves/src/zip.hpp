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
#include <vector>

namespace tarvel::saves::zip {

/// Builds an archive in memory, one entry at a time. Errors are texts (the writer's own description).
class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Starts an entry named `name` (UTF-8; the language-encoding flag is set when it is not ASCII).
  std::expected<void, std::string> begin_entry(std::string_view name);
  /// Adds content to the open entry.
  std::expected<void, std::string> write(std::string_view bytes);
  /// Ends the open entry and patches its local header.
  std::expected<void, std::string> end_entry();
  /// Writes the central directory and the end record; the archive is then complete.
  std::expected<void, std::string> finish();

  /// The archive written so far.
  [[nodiscard]] std::size_t size() const { return out_.size(); }
  /// The bytes written to the open (or last) entry before compression.
  [[nodiscard]] std::uint64_t entry_size() const { return entry_size_; }
  std::string take() { return std::move(out_); }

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

  std::string out_;
  std::vector<Entry> entries_;
  std::unique_ptr<Deflater> deflater_;
  std::uint64_t entry_size_ = 0;
  std::uint32_t entry_crc_ = 0;
  std::size_t data_start_ = 0;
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
};

/// Reads the central directory of `archive`. Fails with the reader's description of the fault.
std::expected<std::vector<EntryInfo>, std::string> read_directory(std::string_view archive);

/// The content of `entry`, at most `limit` bytes, inflated until its stream ends and checked against
/// its CRC-32. `reserve` is the first buffer size. Fails with the reader's description.
std::expected<std::string, std::string> read_entry(std::string_view archive, const EntryInfo& entry,
                                                   std::uint64_t limit, std::size_t reserve);

/// Checks that `entry` can be read: its local header, no encryption, a known method. Fails with the
/// reader's description.
std::expected<void, std::string> open_entry(std::string_view archive, const EntryInfo& entry);

}  // namespace tarvel::saves::zip
