/*
 * Writes and reads ZIP archives on zlib, with the records laid out and parsed by hand. Going out,
 * a local header is written first with zeros for its CRC and sizes, the content runs through the
 * compressor into a held buffer, and closing the entry patches the header; the directory and end
 * record come last. So the order is fixed: begin an entry, write to it, end it, and finish once
 * none is open. Coming in, the end record leads to the directory, the directory to the entries,
 * and an entry's local header to its data, handed on in blocks.
 */
#include "zip.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "tarvel/folders/write_all.hpp"

namespace tarvel::saves::zip {
namespace {

// Numbers are stored low byte first, so this one appears in the archive as "PK" followed by bytes
// 3 and 4.
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
// The fixed part before the name: a 4-byte signature, five 2-byte fields, three 4-byte ones and
// two 2-byte lengths make 30.
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::uint16_t kVersion = 20;  // 2.0: deflate; host 0 in the high byte of "made by"
constexpr std::uint16_t kUtf8Flag = 1U << 11;
// Time and date are constants so that the same content gives the same bytes whenever it is packed.
constexpr std::uint16_t kDosTime = 0x0000;
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
constexpr std::uint32_t kRegularFile = 0100644U << 16;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
// In a 32-bit size or offset field this value announces the 64-bit extension, so the reader
// refuses it there and entry sizes must stay below it.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFU;

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Reads without a bounds check: the caller must know that `at + 1` lies inside `in`. The casts to
// unsigned keep a byte such as 0xFF from being sign-extended over the other half.
std::uint16_t get16(std::string_view in, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(in[at]) |
                                    (static_cast<std::uint8_t>(in[at + 1]) << 8));
}
std::uint32_t get32(std::string_view in, std::size_t at) {
  return static_cast<std::uint32_t>(get16(in, at)) | (static_cast<std::uint32_t>(get16(in, at + 2)) << 16);
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// zlib takes a length of type uInt, which can be narrower than size_t, so long input goes in
// pieces of at most 1 GiB. Start with 0 and pass each result back in: pieces give the same CRC as
// the whole.
std::uint32_t crc_update(std::uint32_t crc, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto piece = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1U << 30));
    crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), piece));
    bytes.remove_prefix(piece);
  }
  return crc;
}

}  // namespace

// The compressor's state for one entry at a time. `open` says both that an entry is in progress
// and that deflateEnd is still owed, so the destructor frees a stream whose entry was never ended.
struct Writer::Deflater {
  z_stream stream{};
  bool open = false;
  ~Deflater() {
    if (open) deflateEnd(&stream);
  }
};

// Into a file the archive goes out in blocks of this much.
constexpr std::size_t kWriteBlock = 1 << 20;

Writer::Writer() : deflater_(std::make_unique<Deflater>()) {}
// The extra 64 KiB is one full output buffer of `pump`: a held piece just short of a block can
// take it before `flush` empties the string, without growing.
Writer::Writer(int fd) : fd_(fd), deflater_(std::make_unique<Deflater>()) {
  out_.reserve(kWriteBlock + 65536);
}
// Defined here because the unique_ptr needs the complete Deflater to destroy it, and the header
// only declares that type.
Writer::~Writer() = default;

// Does nothing in memory, where `out_` is the archive itself. Into a file, `written_` grows by
// exactly what `out_` loses, so `size()` and the offsets taken from it are the same before and
// after.
std::expected<void, std::string> Writer::flush(bool all) {
  if (fd_ < 0 || out_.empty() || (!all && out_.size() < kWriteBlock)) return {};
  // After a failed write the held bytes stay in `out_` and no further block is tried, so the file
  // gets no later block behind a gap.
  if (file_error_) return std::unexpected("the archive can't be written");
  if (auto written = folders::write_all_at(fd_, out_, written_); !written) {
    file_error_ = written.error();
    return std::unexpected("the archive can't be written (" + file_error_.message() + ")");
  }
  written_ += out_.size();
  out_.clear();
  return {};
}

std::expected<void, std::string> Writer::patch(std::uint64_t at, std::string_view bytes) {
  // Whatever is held goes out at once, so a header is either held or written; a piece on each side
  // would be taken too.
  if (at < written_) {
    // The part that lies in the file already. With `written_` at 100, 12 bytes for offset 96 would
    // put 4 in the file and the other 8 at the front of `out_`. In memory `written_` stays 0 and
    // this branch is not taken.
    const auto there = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), written_ - at));
    if (auto written = folders::write_all_at(fd_, bytes.substr(0, there), at); !written) {
      file_error_ = written.error();
      return std::unexpected("the archive can't be written (" + file_error_.message() + ")");
    }
    bytes.remove_prefix(there);
    at += there;
  }
  if (!bytes.empty()) out_.replace(static_cast<std::size_t>(at - written_), bytes.size(), bytes);
  return {};
}

std::expected<void, std::string> Writer::begin_entry(std::string_view name) {
  if (deflater_->open) return std::unexpected("an entry is already open");
  // The header has 16 bits for the name's length, counted in bytes, not characters.
  if (name.size() > 0xFFFF) return std::unexpected("entry name too long");
  // A count of 0xFFFF stands for a 64-bit archive: at most one less is written.
  if (entries_.size() >= 0xFFFE) return std::unexpected("too many entries for a ZIP archive");
  if (size() > kMax32) return std::unexpected("archive too large for a ZIP archive");
  const std::uint16_t flags = is_ascii(name) ? 0 : kUtf8Flag;
  // The offset is taken before the header's first byte is appended; `end_entry` and the directory
  // both find the header through it.
  entries_.push_back({std::string(name), flags, 0, 0, 0, static_cast<std::uint32_t>(size())});
  put32(out_, kLocalSignature);
  put16(out_, kVersion);
  put16(out_, flags);
  put16(out_, kDeflated);
  put16(out_, kDosTime);
  put16(out_, kDosDate);
  put32(out_, 0);  // CRC-32, compressed and uncompressed size: patched by end_entry
  put32(out_, 0);
  put32(out_, 0);
  put16(out_, static_cast<std::uint16_t>(name.size()));
  put16(out_, 0);
  out_ += name;
  // Taken after the name, so the compressed size can be had by subtraction. For a first entry
  // named "slot.sav" this is 30 + 8 = 38.
  data_start_ = size();
  entry_size_ = 0;
  entry_crc_ = 0;
  // deflateInit2 reads the allocator fields, so they must be zeroed first to get zlib's own
  // allocator; this also clears what the last entry left.
  deflater_->stream = z_stream{};
  // Negative window bits ask for raw deflate, without zlib's header and checksum, as ZIP stores
  // it. The level and memory settings shape the output, so changing them changes the archive's
  // bytes.
  if (deflateInit2(&deflater_->stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected("the compressor could not start");
  }
  deflater_->open = true;
  return {};
}

// Feeds `input` to the compressor and moves what comes out to `out_`. Without `finish` the
// compressor may keep bytes back, so the compressed size is known only after the finishing call.
std::expected<void, std::string> Writer::pump(std::string_view input, bool finish) {
  z_stream& z = deflater_->stream;
  std::array<unsigned char, 65536> buffer{};
  while (!input.empty() || finish) {
    const auto piece = static_cast<uInt>(std::min<std::size_t>(input.size(), 1U << 30));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = piece;
    // The stream may be finished only with the final piece. For the empty input of `end_entry` the
    // piece is 0 bytes long and counts as the last.
    const bool last = finish && piece == input.size();
    int result = Z_OK;
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      result = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      if (result == Z_STREAM_ERROR) return std::unexpected("the compressor failed");
      out_.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
      if (auto flushed = flush(false); !flushed) return flushed;
    } while (z.avail_out == 0 || (last && result != Z_STREAM_END));
    input.remove_prefix(piece);
    // With `finish` set the outer condition stays true on empty input, so the loop has to be left
    // here.
    if (last) break;
  }
  return {};
}

std::expected<void, std::string> Writer::write(std::string_view bytes) {
  if (!deflater_->open) return std::unexpected("no entry is open");
  entry_size_ += bytes.size();
  // The count is 64 bits wide, so it can't wrap before this check. The largest content accepted is
  // 0xFFFFFFFE bytes.
  if (entry_size_ >= kMax32) return std::unexpected("entry too large for a ZIP archive");
  entry_crc_ = crc_update(entry_crc_, bytes);
  return pump(bytes, false);
}

std::expected<void, std::string> Writer::end_entry() {
  if (!deflater_->open) return std::unexpected("no entry is open");
  auto pumped = pump({}, true);
  // The stream is closed before the result is looked at, so a failed finish frees it too and
  // leaves no entry open.
  deflateEnd(&deflater_->stream);
  deflater_->open = false;
  if (!pumped) return pumped;
  const std::uint64_t compressed = size() - data_start_;
  if (compressed >= kMax32) return std::unexpected("entry too large for a ZIP archive");
  Entry& entry = entries_.back();
  entry.crc = entry_crc_;
  entry.compressed = static_cast<std::uint32_t>(compressed);
  entry.size = static_cast<std::uint32_t>(entry_size_);
  std::string fields;
  put32(fields, entry.crc);
  put32(fields, entry.compressed);
  put32(fields, entry.size);
  // CRC, compressed size and size sit side by side from byte 14, after the signature (4) and five
  // 2-byte fields (10), so one 12-byte patch fills them.
  return patch(entry.offset + 14, fields);
}

std::expected<void, std::string> Writer::finish() {
  if (deflater_->open) return std::unexpected("an entry is still open");
  // The directory starts where the last entry's data ends; this must be noted before the first
  // record is appended.
  const std::uint64_t directory = size();
  for (const Entry& e : entries_) {
    put32(out_, kCentralSignature);
    put16(out_, kVersion);  // made by: 2.0 on host 0
    put16(out_, kVersion);
    put16(out_, e.flags);
    put16(out_, kDeflated);
    put16(out_, kDosTime);
    put16(out_, kDosDate);
    put32(out_, e.crc);
    put32(out_, e.compressed);
    put32(out_, e.size);
    put16(out_, static_cast<std::uint16_t>(e.name.size()));
    put16(out_, 0);  // extra field
    put16(out_, 0);  // comment
    put16(out_, 0);  // disk
    put16(out_, 0);  // internal attributes
    put32(out_, kRegularFile);
    put32(out_, e.offset);
    out_ += e.name;
    if (auto flushed = flush(false); !flushed) return flushed;
  }
  if (size() > kMax32) return std::unexpected("archive too large for a ZIP archive");
  // The count fits, since `begin_entry` refuses an entry once 0xFFFE are held.
  const auto count = static_cast<std::uint16_t>(entries_.size());
  const auto directory_size = static_cast<std::uint32_t>(size() - directory);
  put32(out_, kEndSignature);
  put16(out_, 0);
  put16(out_, 0);
  put16(out_, count);
  put16(out_, count);
  put32(out_, directory_size);
  put32(out_, static_cast<std::uint32_t>(directory));
  put16(out_, 0);
  // The tail is usually shorter than a block, so it has to be forced out. With no entries the
  // archive is just these 22 bytes.
  return flush(true);
}

std::expected<void, std::string> Source::read(std::uint64_t at, std::size_t length, std::string& out) const {
  // Compared by subtraction because `at + length` could wrap for a huge `at`; past this line the
  // sum is at most `size_`.
  if (at > size_ || length > size_ - at) return std::unexpected("entry data beyond the archive");
  if (!file_) {
    out.assign(bytes_.substr(static_cast<std::size_t>(at), length));
    return {};
  }
  if (fd_ < 0) return std::unexpected("the archive is closed");
  // Served from the window only when the whole range lies in it; a range that runs over its end
  // makes the window move.
  if (at >= window_at_ && at + length <= window_at_ + window_.size()) {
    out.assign(window_, static_cast<std::size_t>(at - window_at_), length);
    return {};
  }
  // A read as big as the window gains nothing from it.
  if (length >= kWindow / 2) {
    out.resize(length);
    return read_file(at, length, out.data());
  }
  // The window begins at the wanted byte and runs ahead, cut at the end of the file. It covers the
  // read, which is under half a window and was checked against the size.
  window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size_ - at)));
  window_at_ = at;
  if (auto read = read_file(at, window_.size(), window_.data()); !read) {
    // A failed read may have filled part of the window, so it is emptied lest later reads be
    // served from it.
    window_.clear();
    return read;
  }
  out.assign(window_, 0, length);
  return {};
}

std::expected<void, std::string> Source::read_file(std::uint64_t at, std::size_t length, char* out) const {
  auto got = folders::read_all_at(fd_, out, length, at);
  if (!got) return std::unexpected("the archive can't be read (" + got.error().message() + ")");
  // Fewer bytes than asked for means the file is shorter than the size the source was given.
  if (*got < length) return std::unexpected("the archive ends early");
  return {};
}

// Finds the end record, reads the directory it points to and takes the records apart. Local
// headers are not looked at here; `open_entry` or the first read does that.
std::expected<std::vector<EntryInfo>, std::string> read_directory(const Source& source) {
  if (source.size() < kEndSize) return std::unexpected("no end of central directory record");
  // The end record lies in the last 22 bytes and the longest comment after them.
  const std::uint64_t tail_start = source.size() > kEndSize + 0xFFFF ? source.size() - kEndSize - 0xFFFF : 0;
  std::string tail;
  if (auto read = source.read(tail_start, static_cast<std::size_t>(source.size() - tail_start), tail); !read)
    return std::unexpected(std::move(read.error()));
  const std::string_view archive = tail;
  std::size_t end = std::string_view::npos;
  // Goes backwards from the last place where 22 bytes fit. For a tail of exactly 22 bytes it
  // starts at 1 and the decrement makes the one try at 0.
  for (std::size_t at = archive.size() - kEndSize + 1; at-- > 0;) {
    // The signature's bytes may also turn up inside a comment, so the comment length found there
    // must fit in what is left.
    if (get32(archive, at) == kEndSignature && at + kEndSize + get16(archive, at + 20) <= archive.size()) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return std::unexpected("no end of central directory record");
  const std::uint16_t disk = get16(archive, end + 4);
  const std::uint16_t directory_disk = get16(archive, end + 6);
  const std::uint16_t here = get16(archive, end + 8);
  const std::uint16_t count = get16(archive, end + 10);
  const std::uint32_t directory_size = get32(archive, end + 12);
  const std::uint32_t directory_offset = get32(archive, end + 16);
  if (disk != 0 || directory_disk != 0 || here != count) {
    return std::unexpected("multi-disk archives are not supported");
  }
  if (count == 0xFFFF || directory_size == kMax32 || directory_offset == kMax32) {
    return std::unexpected("64-bit archives are not supported");
  }
  // The directory has to end at or before the end record. `end` counts within the tail, so
  // `tail_start` turns it into an archive offset; the sum is made in 64 bits.
  if (static_cast<std::uint64_t>(directory_offset) + directory_size > tail_start + end) {
    return std::unexpected("bad central directory");
  }
  std::string listing;
  if (auto read = source.read(directory_offset, directory_size, listing); !read)
    return std::unexpected(std::move(read.error()));
  const std::string_view directory = listing;

  std::vector<EntryInfo> entries;
  entries.reserve(count);
  std::size_t at = 0;
  const std::size_t limit = directory.size();
  for (std::uint16_t i = 0; i < count; ++i) {
    if (at + kCentralHeaderSize > limit || get32(directory, at) != kCentralSignature) {
      return std::unexpected("bad central directory");
    }
    EntryInfo e;
    e.made_by = get16(directory, at + 4);
    e.flags = get16(directory, at + 8);
    e.method = get16(directory, at + 10);
    e.crc = get32(directory, at + 16);
    e.compressed = get32(directory, at + 20);
    e.size = get32(directory, at + 24);
    const std::size_t name_length = get16(directory, at + 28);
    const std::size_t extra_length = get16(directory, at + 30);
    const std::size_t comment_length = get16(directory, at + 32);
    e.external_attributes = get32(directory, at + 38);
    e.local_offset = get32(directory, at + 42);
    const std::size_t next = at + kCentralHeaderSize + name_length + extra_length + comment_length;
    // Checked before the name is cut out, so name, extra field and comment all lie inside the
    // listing. The next record starts at `next`.
    if (next > limit) return std::unexpected("bad central directory");
    if (e.compressed == kMax32 || e.size == kMax32 || e.local_offset == kMax32) {
      return std::unexpected("64-bit archives are not supported");
    }
    e.raw_name = std::string(directory.substr(at + kCentralHeaderSize, name_length));
    entries.push_back(std::move(e));
    at = next;
  }
  return entries;
}

namespace {

constexpr std::size_t kBlock = 65536;

/// Where the entry's data starts, after its local header.
std::expected<std::uint64_t, std::string> data_start(const Source& archive, const EntryInfo& entry) {
  const std::uint64_t at = entry.local_offset;
  std::string header;
  if (at + kLocalHeaderSize > archive.size() || !archive.read(at, kLocalHeaderSize, header) ||
      get32(header, 0) != kLocalSignature) {
    return std::unexpected("bad local header");
  }
  // The lengths come from the local header, not the directory, because the two may carry extra
  // fields of different length.
  const std::uint64_t start = at + kLocalHeaderSize + get16(header, 26) + get16(header, 28);
  if (start + entry.compressed > archive.size()) return std::unexpected("entry data beyond the archive");
  return start;
}

}  // namespace

namespace {

/// Where a readable entry's data starts: its local header checked, no encryption, a known method.
std::expected<std::uint64_t, std::string> checked_start(const Source& archive, const EntryInfo& entry) {
  auto start = data_start(archive, entry);
  if (!start) return std::unexpected(std::move(start.error()));
  // Bit 0 of the flags marks an encrypted entry.
  if ((entry.flags & 1U) != 0) return std::unexpected("encrypted entries are not supported");
  if (entry.method != kStored && entry.method != kDeflated) {
    return std::unexpected("unsupported compression method " + std::to_string(entry.method));
  }
  return *start;
}

}  // namespace

// On failure `data_offset` is left as it was, so an unopened entry still counts as unopened.
std::expected<void, std::string> open_entry(const Source& archive, EntryInfo& entry) {
  auto start = checked_start(archive, entry);
  if (!start) return std::unexpected(std::move(start.error()));
  entry.data_offset = *start;
  return {};
}

// Stored and deflated data take separate loops but share `hand`, which counts, sums and passes on.
// The declared `entry.size` isn't compared here; the caller does that with the returned count.
std::expected<std::uint64_t, std::string> inflate_entry(const Source& archive, const EntryInfo& entry,
                                                        std::uint64_t limit,
                                                        const std::function<bool(std::string_view)>& sink) {
  std::uint64_t at = entry.data_offset;
  if (at == 0) {  // a header always comes first: 0 is "not opened yet"
    auto start = checked_start(archive, entry);
    if (!start) return std::unexpected(std::move(start.error()));
    at = *start;
  }
  std::uint64_t left = entry.compressed;
  std::uint64_t handed = 0;
  std::uint32_t crc = 0;
  // Hands on a piece, trimmed to the limit; false once the sink wants no more.
  const auto hand = [&](std::string_view piece) {
    // With a limit of 11, a first piece of 12 bytes is cut to 11 and both loops then stop.
    piece = piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), limit - handed)));
    handed += piece.size();
    crc = crc_update(crc, piece);
    // An empty piece isn't passed on and counts as "go on": the decompressor may take input
    // without giving output.
    return piece.empty() || sink(piece);
  };
  std::string input;

  if (entry.method == kStored) {
    while (left > 0 && handed < limit) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
      if (auto read = archive.read(at, piece, input); !read) return std::unexpected(std::move(read.error()));
      at += piece;
      left -= piece;
      if (!hand(input)) return handed;
    }
  } else {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return std::unexpected("the decompressor could not start");
    std::array<unsigned char, kBlock> buffer;  // NOLINT: the decompressor writes before anything reads
    int result = Z_OK;
    std::size_t fed = 0;  // bytes of `input` given to the decompressor so far
    while (result != Z_STREAM_END && handed < limit) {
      // New input is read only once the old is used up, since a full output buffer can leave part
      // of it for the next round.
      if (fed == input.size() && left > 0) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
        if (auto read = archive.read(at, piece, input); !read) {
          inflateEnd(&z);
          return std::unexpected(std::move(read.error()));
        }
        at += piece;
        left -= piece;
        fed = 0;
      }
      z.next_in = reinterpret_cast<Bytef*>(input.data() + fed);
      z.avail_in = static_cast<uInt>(input.size() - fed);
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      result = inflate(&z, Z_NO_FLUSH);
      fed = input.size() - z.avail_in;
      const std::size_t produced = buffer.size() - z.avail_out;
      // No progress at all: the input has run out before the stream's end marker.
      if (result == Z_BUF_ERROR && produced == 0) {
        inflateEnd(&z);
        return std::unexpected("entry data is cut short");
      }
      if (result != Z_OK && result != Z_STREAM_END) {
        inflateEnd(&z);
        return std::unexpected("entry data is not valid deflate data");
      }
      if (!hand(std::string_view(reinterpret_cast<const char*>(buffer.data()), produced))) {
        inflateEnd(&z);
        return handed;
      }
    }
    inflateEnd(&z);
    if (result != Z_STREAM_END) return handed;  // stopped at the limit: the size check names it
  }
  // Content that exactly fills the limit isn't checked either, so a caller that wants the CRC
  // compared must allow at least one byte more than it expects.
  if (handed < limit && crc != entry.crc) return std::unexpected("CRC-32 mismatch");
  return handed;
}

std::expected<std::string, std::string> read_entry(const Source& archive, const EntryInfo& entry,
                                                   std::uint64_t limit, std::size_t reserve) {
  std::string out;
  // Sets just the first allocation; the buffer grows past it if the content does, up to `limit`.
  out.reserve(reserve);
  auto read = inflate_entry(archive, entry, limit, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

}  // namespace tarvel::saves::zip
