#pragma once
// Internal pieces of the test kit: the byte streams under the test server's connections (plain or TLS)
// and the handling of set-up failures.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tarvel::testing {
class TestAuthority;
}

namespace tarvel::testing::detail {

/// One accepted connection's byte stream. The socket itself is owned (and closed) by the server.
class Stream {
 public:
  virtual ~Stream() = default;
  /// Completes any handshake; false when the peer went away or failed it.
  virtual bool start() { return true; }
  /// Reads up to `size` bytes; >0 bytes read, 0 at the end of the stream, <0 on error.
  virtual long read_some(char* data, std::size_t size) = 0;
  /// Writes everything; false when the peer went away.
  virtual bool write_all(std::string_view data) = 0;
  /// Writes `size` bytes of the open file `file` from `offset`; false when the peer went away or the file
  /// holds fewer bytes.
  virtual bool write_file(int file, std::uint64_t offset, std::size_t size);
  /// Ends the stream the orderly way (a TLS close_notify); nothing for plain sockets.
  virtual void finish() {}
};

std::unique_ptr<Stream> make_plain_stream(int fd);

/// Server-side TLS with the authority's server certificate; shared by the connections of one server.
class TlsContext {
 public:
  virtual ~TlsContext() = default;
  virtual std::unique_ptr<Stream> wrap(int fd) = 0;
};

std::unique_ptr<TlsContext> make_tls_context(const TestAuthority& authority);

/// Makes writing to a peer that went away an error instead of a fatal signal, for the whole process.
void ignore_sigpipe();

/// Writes a fatal test-setup failure to stderr and aborts.
[[noreturn]] void fatal(std::string_view what);

}  // namespace tarvel::testing::detail
