#include "tarvel/folders/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tarvel/errors/io_error.hpp"
#include "tarvel/folders/unique_fd.hpp"

namespace tarvel::folders {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes) {
  // Whatever stands at a name may be a FIFO with no writer, or a device: the open must not wait for it,
  // and only a plain file is read.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(std::error_code(errno, std::system_category()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // A folder is told as the system tells it, as a read of it would have.
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(EISDIR, std::system_category()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(errors::IoFailure::NotAFile));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(make_error_code(errors::IoFailure::TooLarge));
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (got == 0) break;
    // A file that grows while it is read (or reports no size, as /proc's do) meets the limit here.
    if (content.size() + static_cast<std::size_t>(got) > max_bytes)
      return std::unexpected(make_error_code(errors::IoFailure::TooLarge));
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

}  // namespace tarvel::folders
