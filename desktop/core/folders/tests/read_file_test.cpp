#include "tarvel/folders/read_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/unique_fd.hpp"
#include "tarvel/folders/write_all.hpp"
#include "tarvel/testing/odd_files.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::folders {
namespace {

namespace fs = std::filesystem;
using errors::IoFailure;

// Whatever stands at a name the launcher reads: a plain file (or a link to one) is read whole; anything
// else is refused at once, without waiting for a writer and without reading.
TEST(ReadFile, OnlyAPlainFileIsReadAndNothingElseIsWaitedOn) {
  for (const auto kind : {testing::OddFile::Fifo, testing::OddFile::DevZero}) {
    SCOPED_TRACE(testing::odd_file_name(kind));
    const testing::TempDir dir;
    const auto at = dir / "queue.json";
    testing::plant_odd_file(at, kind);
    std::expected<std::string, std::error_code> read;
    EXPECT_TRUE(testing::ends_without_waiting_on([&] { read = read_file(at); }, at));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), make_error_code(IoFailure::NotAFile));
    EXPECT_EQ(errors::io_error_text(read.error()), "not a plain file");
  }

  const testing::TempDir dir;
  const auto socket_path = dir / "socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A socket can't be opened at all: the system's own refusal.
  EXPECT_EQ(read_file(socket_path).error(), std::errc::no_such_device_or_address);
  ::close(listener);

  dir.write("plain", "bytes");
  fs::create_symlink(dir / "plain", dir / "link");
  EXPECT_EQ(read_file(dir / "link").value(), "bytes");
  EXPECT_EQ(read_file(dir / "missing").error(), std::errc::no_such_file_or_directory);
}

// Each kind of file has its limit: a file past it is refused before a byte is read, one at it is read.
// A file that reports no size (as /proc's do) meets the limit while it is read.
TEST(ReadFile, AFileLargerThanItsKindsLimitIsRefused) {
  const testing::TempDir dir;
  const auto huge = dir / "huge";
  std::ofstream(huge) << "";
  fs::resize_file(huge, (8ULL << 30) + 1);  // sparse: nothing is written
  EXPECT_EQ(read_file(huge).error(), make_error_code(IoFailure::TooLarge));
  EXPECT_EQ(read_file(huge, 8ULL << 30).error(), make_error_code(IoFailure::TooLarge));

  dir.write("ten", "0123456789");
  EXPECT_EQ(read_file(dir / "ten", 10).value(), "0123456789");
  EXPECT_EQ(read_file(dir / "ten", 9).error(), make_error_code(IoFailure::TooLarge));
  const auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(read_file("/proc/self/status", 10).error(), make_error_code(IoFailure::TooLarge));
}

// A read at an offset gets all it asks for, or what the file holds up to its end, and leaves the
// descriptor where it was; a descriptor that can't be read gives the system's error.
TEST(ReadAllAt, ReadsUpToTheEndOfTheFileAndLeavesThePositionAlone) {
  const testing::TempDir dir;
  dir.write("archive", "0123456789");
  const UniqueFd fd(::open((dir / "archive").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.ok());
  std::string out(8, '-');
  EXPECT_EQ(read_all_at(fd.get(), out.data(), 4, 3).value(), 4U);
  EXPECT_EQ(out, "3456----");
  EXPECT_EQ(read_all_at(fd.get(), out.data(), 8, 6).value(), 4U);
  EXPECT_EQ(out.substr(0, 4), "6789");
  EXPECT_EQ(read_all_at(fd.get(), out.data(), 8, 10).value(), 0U);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);

  const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(read_all_at(folder.get(), out.data(), 4, 0).error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace tarvel::folders
