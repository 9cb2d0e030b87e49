/*
 * Tests packing save folders into ZIP archives and unpacking them again, down to single header
 * bytes. One group packs files from a temporary folder and checks the layout, the round trip,
 * other ZIP readers and the file-backed route against the one in memory. The other builds archives
 * by hand with `craft`, which can declare sizes, checksums, methods and attributes that don't
 * match the data, and compares the refusal's exact text through `unpack_error` and `with_reason`.
 * The byte helpers here are separate from the writer's own, so a mistake there isn't repeated in
 * the checks.
 */
#include "tarvel/saves/archive.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../src/zip.hpp"
#include "tarvel/errors/io_error.hpp"
#include "tarvel/testing/process.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::saves {
namespace {

// Passed for both the include and the exclude patterns; with neither given, the tests expect each
// ordinary file to be picked.
const std::vector<std::string> kNoPatterns;

// Low byte first, as the format stores numbers. The casts keep a byte above 0x7F from turning
// negative.
std::uint32_t u16(const std::string& s, std::size_t at) {
  return static_cast<std::uint8_t>(s[at]) | (static_cast<std::uint8_t>(s[at + 1]) << 8);
}
std::uint32_t u32(const std::string& s, std::size_t at) {
  return u16(s, at) | (u16(s, at + 2) << 16);
}
void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
// Overwrites four bytes in place, so the archive's length and the offsets in it stay true.
void patch32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

/// The central directory records of an archive, as offsets, read the way the format lays them out.
std::vector<std::size_t> central_records(const std::string& zip) {
  // Holds only for an archive without a comment, where the end record is exactly the last 22
  // bytes.
  const std::size_t end = zip.size() - 22;
  EXPECT_EQ(u32(zip, end), 0x06054b50U);
  std::vector<std::size_t> records;
  std::size_t at = u32(zip, end + 16);
  for (std::uint32_t i = 0; i < u16(zip, end + 10); ++i) {
    records.push_back(at);
    // A record is 46 fixed bytes plus its name, extra field and comment, whose lengths stand at
    // 28, 30 and 32.
    at += 46 + u16(zip, at + 28) + u16(zip, at + 30) + u16(zip, at + 32);
  }
  return records;
}

/// A stored-entry archive with every field chosen by the test.
struct Crafted {
  std::string name;
  std::string data;
  std::uint32_t flags = 0;
  // Version 2.0 with host 0 in the high byte; a test about Unix modes has to set host 3 here, or
  // `attributes` is not taken as a mode.
  std::uint32_t made_by = 20;
  std::uint32_t attributes = 0;
  // The uncompressed size to claim in both headers; unset, it is the length of `data`. The
  // compressed size always tells the truth.
  std::optional<std::uint32_t> declared{};
  // Unset, it is computed over `data` as given. For deflated data that is the sum of the
  // compressed bytes, so an entry meant to unpack must set it.
  std::optional<std::uint32_t> crc{};
  std::uint32_t method = 0;  ///< 8 when `data` is raw deflate
};

// Writes the local parts to one string and the directory to another in the same pass, then joins
// them. The checks are left out on purpose: whatever the test asks for is written as it stands.
std::string craft(const std::vector<Crafted>& entries) {
  std::string zip;
  std::string central;
  for (const Crafted& e : entries) {
    const auto crc = e.crc.value_or(
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size())));
    const std::uint32_t declared = e.declared.value_or(static_cast<std::uint32_t>(e.data.size()));
    // Noted before the local header is appended, since the directory record must point at its
    // first byte.
    const auto offset = static_cast<std::uint32_t>(zip.size());
    put32(zip, 0x04034b50);
    put16(zip, 20);
    put16(zip, e.flags);
    put16(zip, e.method);
    // Time and date in one go: low half 0x0000 first, then 0x0021.
    put32(zip, 0x00210000);
    put32(zip, crc);
    put32(zip, static_cast<std::uint32_t>(e.data.size()));
    put32(zip, declared);
    put16(zip, static_cast<std::uint32_t>(e.name.size()));
    put16(zip, 0);
    zip += e.name;
    zip += e.data;
    put32(central, 0x02014b50);
    put16(central, e.made_by);
    put16(central, 20);
    put16(central, e.flags);
    put16(central, e.method);
    put32(central, 0x00210000);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(e.data.size()));
    put32(central, declared);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    // These two writes cover four 2-byte fields: extra length, comment length, disk number and
    // internal attributes.
    put32(central, 0);
    put32(central, 0);
    put32(central, e.attributes);
    put32(central, offset);
    central += e.name;
  }
  const auto directory = static_cast<std::uint32_t>(zip.size());
  zip += central;
  put32(zip, 0x06054b50);
  // Both disk numbers, two bytes each; the multi-disk case later changes the first of them.
  put32(zip, 0);
  put16(zip, static_cast<std::uint32_t>(entries.size()));
  put16(zip, static_cast<std::uint32_t>(entries.size()));
  put32(zip, static_cast<std::uint32_t>(central.size()));
  put32(zip, directory);
  put16(zip, 0);
  return zip;
}

/// Raw deflate of `mib` MiB of zeros: one flushed MiB repeated, then an empty last block, so gibibytes
/// of content take milliseconds to make.
std::string deflated_zeros(std::size_t mib) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string zeros(std::size_t{1} << 20, '\0');
  std::string piece(std::size_t{1} << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(piece.data());
  z.avail_out = static_cast<uInt>(piece.size());
  // A full flush ends on a byte boundary and forgets earlier data, so copies of this piece can be
  // set one after another and still inflate. It doesn't end the stream.
  EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
  EXPECT_EQ(z.avail_in, 0U);
  piece.resize(piece.size() - z.avail_out);
  deflateEnd(&z);
  std::string out;
  out.reserve(piece.size() * mib + 2);
  for (std::size_t i = 0; i < mib; ++i) out += piece;
  // The length is given because the second byte is zero and would otherwise end the text.
  return out + std::string("\x03\x00", 2);
}

/// The most memory this process has held so far, in KiB.
long peak_kib() {
  // Linux counts this in KiB. It is a high-water mark that never falls, so tests compare its
  // growth and not its value.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Answers the message of the refusal, or "unpacked" when there was none, so both outcomes can be
// compared as text. The error code is checked on the way.
std::string unpack_error(const std::string& zip, const std::vector<std::string>& include = kNoPatterns) {
  auto result = unpack_saves(zip, include, kNoPatterns);
  if (result) return "unpacked";
  EXPECT_EQ(result.error().code, "save-archive-invalid");
  return result.error().message;
}

std::string with_reason(const std::string& reason) {
  return "The cloud save can't be unpacked: " + reason + ".";
}

class PackTest : public ::testing::Test {
 protected:
  LocalSaveScan scan_all() {
    auto s = scan_save_folder(dir_.path(), kNoPatterns, kNoPatterns);
    EXPECT_TRUE(s);
    return *s;
  }
  testing::TempDir dir_;
};

TEST_F(PackTest, PacksTheSameFilesToTheSameBytesInTheFixedLayout) {
  // One plain name, one with accents for the UTF-8 flag and one empty file, whose entry is still
  // written as deflate.
  dir_.write("slot.sav", std::string(5000, 'a') + "tail");
  dir_.write("caf\xC3\xA9/s\xC3\xA9.sav", "accent");
  dir_.write("z/empty.sav", "");
  const LocalSaveScan scan = scan_all();
  auto first = pack_saves(scan);
  ASSERT_TRUE(first);
  dir_.write("slot.sav", std::string(5000, 'a') + "tail");  // rewritten: new time, same bytes
  auto second = pack_saves(scan_all());
  ASSERT_TRUE(second);
  EXPECT_EQ(sha256_hex(*first), sha256_hex(*second));

  const std::vector<std::size_t> records = central_records(*first);
  ASSERT_EQ(records.size(), 3U);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::size_t at = records[i];
    const std::string name = first->substr(at + 46, u16(*first, at + 28));
    // The archive keeps the scan's order, which is what lets record `i` be compared with file `i`.
    EXPECT_EQ(name, scan.files[i].path);
    EXPECT_EQ(u16(*first, at + 4), 0x0014U) << name;  // made by: 2.0, host 0
    EXPECT_EQ(u16(*first, at + 6), 20U) << name;
    EXPECT_EQ(u16(*first, at + 8) & (1U << 11), name == "slot.sav" || name == "z/empty.sav" ? 0U : 1U << 11);
    EXPECT_EQ(u16(*first, at + 10), 8U) << name;  // deflate
    EXPECT_EQ(u16(*first, at + 12), 0x0000U) << name;
    EXPECT_EQ(u16(*first, at + 14), 0x0021U) << name;
    EXPECT_EQ(u16(*first, at + 30), 0U) << name;  // no extra field
    EXPECT_EQ(u16(*first, at + 32), 0U) << name;  // no comment
    // The mode of a regular file, octal 100644, in the upper 16 bits.
    EXPECT_EQ(u32(*first, at + 38), 0x81A40000U) << name;
    const std::size_t local = u32(*first, at + 42);
    EXPECT_EQ(u16(*first, local + 6), u16(*first, at + 8)) << name;  // local header patched alike
    // The local header was written with zeros here, so equal values show that the patch landed in
    // the right place.
    EXPECT_EQ(u32(*first, local + 14), u32(*first, at + 16)) << name;
    EXPECT_EQ(u32(*first, local + 22), scan.files[i].size) << name;
  }

  auto unpacked = unpack_saves(*first, kNoPatterns, kNoPatterns);
  ASSERT_TRUE(unpacked);
  ASSERT_EQ(unpacked->size(), 3U);
  EXPECT_EQ((*unpacked)[0], (UnpackedSaveFile{"caf\xC3\xA9/s\xC3\xA9.sav", "accent"}));
  EXPECT_EQ((*unpacked)[1], (UnpackedSaveFile{"slot.sav", std::string(5000, 'a') + "tail"}));
  EXPECT_EQ((*unpacked)[2], (UnpackedSaveFile{"z/empty.sav", ""}));
}

TEST_F(PackTest, OtherZipReadersAgreeWithTheArchive) {
  dir_.write("slot.sav", "slot data");
  dir_.write("sub/caf\xC3\xA9.sav", std::string(70000, 'q'));
  auto zip = pack_saves(scan_all());
  ASSERT_TRUE(zip);
  testing::TempDir out;
  const auto file = out.write("saves.zip", *zip);

  // Needs unzip, and further down python3, on the machine that runs the tests.
  auto tested = testing::run_process({.program = "unzip", .args = {"-t", file.string()}});
  ASSERT_TRUE(tested) << tested.error();
  EXPECT_TRUE(tested->exited_ok()) << tested->out << tested->err;
  EXPECT_NE(tested->out.find("No errors detected"), std::string::npos) << tested->out;

  const char* script =
      "import sys, zipfile, hashlib\n"
      "with zipfile.ZipFile(sys.argv[1]) as z:\n"
      "    assert z.testzip() is None\n"
      "    for i in z.infolist():\n"
      "        print(i.filename, len(z.read(i)), hashlib.sha256(z.read(i)).hexdigest())\n";
  auto listed = testing::run_process({.program = "python3", .args = {"-c", script, file.string()}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_TRUE(listed->exited_ok()) << listed->err;
  // The output follows the archive's order; "slot data" is 9 bytes long.
  EXPECT_EQ(listed->out, "slot.sav 9 " + sha256_hex("slot data") + "\nsub/caf\xC3\xA9.sav 70000 " +
                             sha256_hex(std::string(70000, 'q')) + "\n");
}

// Packed into a file a block at a time, the archive is byte for byte the one built in memory, also where
// an entry's header went out to the file long before its sizes were known. A file that can't be written
// fails in the system's words.
TEST_F(PackTest, PackedIntoAFileTheArchiveIsTheSameBytes) {
  // A fixed seed, so the noise and with it the archive are the same on each run.
  std::mt19937_64 random(7);
  std::string noise(3 << 20, '\0');  // deflate can't shrink it: more than a block of the file
  for (char& c : noise) c = static_cast<char>(random());
  dir_.write("a.sav", "first");
  dir_.write("b/noise.sav", noise);
  dir_.write("b/tail.sav", std::string(200000, 't'));
  dir_.write("c.sav", "");
  const LocalSaveScan scan = scan_all();
  const auto in_memory = pack_saves(scan, PackFor::Upload);
  ASSERT_TRUE(in_memory);
  ASSERT_GT(in_memory->size(), 3U << 20);
  // Two rounds: the full scan, then one without files. The second is recognised by its 22 bytes,
  // the bare end record.
  for (const auto& archive : {*in_memory, *pack_saves(LocalSaveScan{dir_ / "missing", {}, ""})}) {
    const testing::TempDir out;
    // A file without a name in the temporary folder; it is gone once the descriptor closes.
    const int fd = ::open(out.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const bool empty = archive.size() == 22;
    auto size = pack_saves_to(fd, empty ? LocalSaveScan{dir_ / "missing", {}, ""} : scan, PackFor::Upload);
    ASSERT_TRUE(size) << size.error().message;
    EXPECT_EQ(*size, archive.size());
    // One byte more than expected is asked for, so an archive that came out too long in the file
    // is noticed as well.
    std::string written(archive.size() + 1, '\0');
    EXPECT_EQ(::pread(fd, written.data(), written.size(), 0), static_cast<ssize_t>(archive.size()));
    written.resize(archive.size());
    // Compared as a plain truth value, so that a failure doesn't print megabytes of noise.
    EXPECT_TRUE(written == archive) << "the file's archive differs from the one built in memory";
    ::close(fd);
  }

  // Writing to a descriptor opened for reading fails with EBADF, which must come back both in
  // `file_error` and as the "io" error.
  const int read_only = ::open((dir_ / "a.sav").c_str(), O_RDONLY | O_CLOEXEC);
  std::error_code file_error;
  auto refused = pack_saves_to(read_only, scan, PackFor::Backup, &file_error);
  ::close(read_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "io");
  EXPECT_EQ(file_error, std::errc::bad_file_descriptor);
  EXPECT_EQ(refused.error(), errors::io_error(file_error));
}

TEST_F(PackTest, AnEmptyScanPacksToTheBareEndRecord) {
  auto zip = pack_saves(LocalSaveScan{dir_ / "missing", {}, ""});
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->size(), 22U);
  auto unpacked = unpack_saves(*zip, kNoPatterns, kNoPatterns);
  ASSERT_TRUE(unpacked);
  EXPECT_TRUE(unpacked->empty());
}

// The count 0xFFFF stands for a 64-bit archive, which no reader here takes: the writer stops one short,
// so every archive it finishes can be read back whole.
TEST(ZipWriterTest, EveryArchiveTheWriterFinishesReadsBackWhole) {
  zip::Writer writer;
  std::size_t written = 0;
  // Runs until `begin_entry` refuses, so `written` ends as the number accepted: 0xFFFE, or 65534.
  for (;; ++written) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) where a sum inserts at the front.
    std::string name = "f";
    name += std::to_string(written);
    name += ".sav";
    if (!writer.begin_entry(name)) break;
    ASSERT_TRUE(writer.end_entry());
  }
  EXPECT_EQ(written, kMaxEntries);
  // Finishing still works after the refusal because a refused name leaves no entry open and adds
  // nothing.
  ASSERT_TRUE(writer.finish());
  auto files = unpack_saves(writer.take(), kNoPatterns, kNoPatterns);
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(files->size(), kMaxEntries);
}

TEST_F(PackTest, AFileThatVanishedIsAnIoError) {
  dir_.write("a.sav", "x");
  const LocalSaveScan scan = scan_all();
  // Removed between scan and pack, so the scan lists a file that can no longer be opened.
  std::filesystem::remove(dir_ / "a.sav");
  auto zip = pack_saves(scan);
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().code, "io");
}

TEST(UnpackTest, UnsafeNamesAreRefusedAndTheLongestSafeNamePasses) {
  // 1020 + 4 = 1024 bytes, the longest name taken; one more letter further down is refused.
  const std::string long_ok = std::string(1020, 'n') + ".sav";
  // In turn: climbing out, an absolute path, a drive letter, a backslash, an empty part, a "."
  // part, a ".." at the end and no name.
  const char* names[] = {"../a.sav", "/a.sav", "C:a.sav", "a\\b.sav", "a//b.sav", "a/./b.sav", "a/..", ""};
  for (const std::string name : names) {
    // The message shows a backslash doubled, hence the different expectation for that one name.
    EXPECT_EQ(unpack_error(craft({{name, "x"}})),
              with_reason("unsafe entry \"" + (name == "a\\b.sav" ? std::string("a\\\\b.sav") : name) + "\""))
        << name;
  }
  // Built with its length, or the text would stop at the zero byte and test the name "a".
  EXPECT_EQ(unpack_error(craft({{std::string("a\0b", 3), "x"}})), with_reason("unsafe entry \"a\\0b\""));
  EXPECT_EQ(unpack_error(craft({{long_ok + "x", "x"}})), with_reason("unsafe entry \"" + long_ok + "x\""));
  auto ok = unpack_saves(craft({{long_ok, "x"}}), kNoPatterns, kNoPatterns);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at(0).name.size(), 1024U);
  // Every entry is checked, also one the rules would not pick.
  EXPECT_EQ(unpack_error(craft({{"a.sav", "x"}, {"../notes.txt", "x"}}), {"*.sav"}),
            with_reason("unsafe entry \"../notes.txt\""));
}

TEST(UnpackTest, LinkEntriesMadeOnUnixAreRefused) {
  // 0x031E has 3, Unix, in its high byte, and 0xA1FF is octal 120777, the mode of a symbolic link.
  EXPECT_EQ(unpack_error(craft({{"a.sav", "target", 0, 0x031E, 0xA1FF0000}})),
            with_reason("unsafe entry \"a.sav\""));
  // A regular Unix file, and DOS attributes whatever their bits, are fine.
  EXPECT_EQ(unpack_error(craft({{"a.sav", "x", 0, 0x031E, 0x81A40000}})), "unpacked");
  // The same link bits with host 0 are DOS attributes, so they say nothing about links.
  EXPECT_EQ(unpack_error(craft({{"a.sav", "x", 0, 0x0014, 0xA1FF0000}})), "unpacked");
}

TEST(UnpackTest, FolderEntriesAreSkippedAndOnlyPickedFilesAreRead) {
  // "b\" also counts as a folder, so it is skipped, although a backslash inside a file's name is
  // refused.
  auto files = unpack_saves(craft({{"saves/", ""}, {"saves/a.sav", "A"}, {"notes.txt", "N"}, {"b\\", ""}}),
                            std::vector<std::string>{"**/*.sav"}, kNoPatterns);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<UnpackedSaveFile>{{"saves/a.sav", "A"}}));
}

// Names of the kinds the launcher writes in save folders, sent by a launcher that packed every file,
// never reach the player's folder: left out, each named for the caller to tell; near misses are files.
TEST(UnpackTest, TheLaunchersOwnNamesAreLeftOutAndNamed) {
  const std::string zip = craft({{".tarvel-folder-game", "id"},
                                 {"a.sav", "A"},
                                 {"d/.tarvel-restore-1-n0", "x"},
                                 {"..tarvel-folder-game.tmp-1-2", "y"},
                                 {".tarvel-folders.sav", "a game's own"}});
  auto files = unpack_saves(zip, kNoPatterns, kNoPatterns);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<UnpackedSaveFile>{{"a.sav", "A"}, {".tarvel-folders.sav", "a game's own"}}));

  testing::TempDir dir;
  dir.write("save.zip", zip);
  const int fd = ::open((dir / "save.zip").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The same archive through the route that reads from a descriptor, which also tells what it left
  // out.
  auto archive = SaveArchive::open(fd, kNoPatterns, kNoPatterns);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->count(), 2U);
  const std::vector<std::string> left_out(archive->left_out().begin(), archive->left_out().end());
  // Named with their folders, in the order they stand in the archive.
  EXPECT_EQ(left_out, (std::vector<std::string>{".tarvel-folder-game", "d/.tarvel-restore-1-n0",
                                                "..tarvel-folder-game.tmp-1-2"}));
}

TEST(UnpackTest, NamesWithoutTheUtf8FlagAreCodePage437) {
  auto files =
      unpack_saves(craft({{"\x81.sav", "x"}, {"\xC3\xA9.sav", "y", 1U << 11}, {"\xFF.sav", "z", 1U << 11}}),
                   kNoPatterns, kNoPatterns);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->at(0).name, "\xC3\xBC.sav");      // ü
  EXPECT_EQ(files->at(1).name, "\xC3\xA9.sav");      // é
  EXPECT_EQ(files->at(2).name, "\xEF\xBF\xBD.sav");  // a bad sequence reads as U+FFFD
  // Called directly: 0xE9 is a capital theta in that code page and 0xFF a no-break space.
  EXPECT_EQ(decode_entry_name("\xE9\xFF", false), "\xCE\x98\xC2\xA0");
}

TEST(UnpackTest, DeclaredSizesMayAddUpToTwoGibibytes) {
  // The declared total passes the limit check, so the read finds the entry's true size.
  const std::uint32_t two_gib = 2147483648U;
  // The data is empty and 0 is its true CRC, so the size is the one thing wrong with this entry.
  EXPECT_EQ(unpack_error(craft({{"a.sav", "", 0, 20, 0, two_gib, 0}})),
            with_reason("entry \"a.sav\" has the wrong size"));
  // One byte over the total allowed, refused for the total and not for the entry's size.
  EXPECT_EQ(unpack_error(craft({{"a.sav", "", 0, 20, 0, two_gib + 1, 0}})),
            with_reason("it unpacks to too much"));
  // An entry the rules do not pick adds nothing to the total.
  EXPECT_EQ(
      unpack_error(craft({{"big.bin", "", 0, 20, 0, two_gib, 0}, {"a.sav", "x", 0, 20, 0, 1}}), {"*.sav"}),
      "unpacked");
}

TEST(UnpackTest, ContentLongerThanDeclaredIsTheWrongSizeNotACrcError) {
  testing::TempDir dir;
  dir.write("x.sav", "twelve bytes");
  auto scan = scan_save_folder(dir.path(), kNoPatterns, kNoPatterns);
  auto zip = pack_saves(*scan);
  ASSERT_TRUE(zip);
  const std::size_t record = central_records(*zip).at(0);
  // The size stands at 24 in the directory record and at 22 in the local header. Both are lowered
  // from 12 to 10 so that they agree with each other and only the content disagrees.
  patch32(*zip, record + 24, 10);
  patch32(*zip, u32(*zip, record + 42) + 22, 10);
  EXPECT_EQ(unpack_error(*zip), with_reason("entry \"x.sav\" has the wrong size"));

  EXPECT_EQ(unpack_error(craft({{"x.sav", "twelve bytes", 0, 20, 0, 10}})),
            with_reason("entry \"x.sav\" has the wrong size"));
}

TEST(UnpackTest, AnEntryInflatingFarPastItsDeclaredSizeStopsOneBytePastIt) {
  const std::string two_mib(2U << 20, '\0');
  // The control case: zeros made the same way, truthfully declared, must unpack, so the refusal
  // below isn't due to a malformed stream.
  Crafted honest{"small.sav", deflated_zeros(2)};
  honest.method = 8;
  honest.declared = static_cast<std::uint32_t>(two_mib.size());
  honest.crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(two_mib.data()), static_cast<uInt>(two_mib.size())));
  auto files = unpack_saves(craft({honest}), kNoPatterns, kNoPatterns);
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(files->at(0).bytes, two_mib);

  // About 3 MB that inflate to 3 GiB while declaring 10 bytes.
  Crafted bomb{"bomb.sav", deflated_zeros(3072)};
  bomb.method = 8;
  bomb.declared = 10;
  // Taken after the compressed data is built, so that what it cost isn't counted against
  // unpacking.
  const long before = peak_kib();
  EXPECT_EQ(unpack_error(craft({bomb})), with_reason("entry \"bomb.sav\" has the wrong size"));
  // Far below the 3 GiB the content would need, with room for the copies `craft` makes of about 3
  // MB.
  EXPECT_LT(peak_kib() - before, 64L * 1024) << "KiB held while refusing it";
}

TEST(UnpackTest, DamagedEncryptedOrForeignArchivesAreInvalid) {
  struct Case {
    std::string zip;
    std::string reason;
  };
  std::string multi_disk = craft({});
  // With no entries the archive is the end record alone, and byte 4 is its disk number.
  multi_disk[4] = 1;
  std::string bad_method = craft({{"a.sav", "x"}});
  bad_method[8] = 12;
  // Back over the end record (22), the name "a.sav" (5) and the fixed part (46) to the directory
  // record, then 10 on to its method. The local header has the method at 8.
  bad_method[bad_method.size() - 22 - 46 - 5 + 10] = 12;
  const Case cases[] = {
      {"not a zip archive at all, just some text", "no end of central directory record"},
      {"", "no end of central directory record"},
      {multi_disk, "multi-disk archives are not supported"},
      {craft({{"a.sav", "x", 1}}), "encrypted entries are not supported"},
      {bad_method, "unsupported compression method 12"},
      {craft({{"a.sav", "x", 0, 20, 0, std::nullopt, 1234}}), "CRC-32 mismatch"},
  };
  // The reason doubles as the label, so a failure tells which case it was.
  for (const Case& c : cases) EXPECT_EQ(unpack_error(c.zip), with_reason(c.reason)) << c.reason;

  std::string cut = craft({{"a.sav", "x"}});
  // The offset field is the four bytes before the 2-byte comment length that closes the archive,
  // hence 6 from the end.
  patch32(cut, cut.size() - 6, 9999);  // the directory's offset points past the end
  EXPECT_EQ(unpack_error(cut), with_reason("bad central directory"));
}

}  // namespace
}  // namespace tarvel::saves
