/*
 * Builds a throwaway certificate authority and a localhost server certificate signed by it, and
 * serves TLS with them. The constructor makes keys, certificates and PEM texts in order of
 * dependence; `make_tls_context` loads the server pair into a `ServerTls`, whose `wrap` gives one
 * `TlsStream` per connection. Clients trust the server through `ca_file` or `ca_pem`. Set-up
 * failures abort the process, while connection failures come back as return values.
 */
#include "tarvel/testing/test_authority.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>

#include "stream.hpp"
#include "tarvel/testing/temp_dir.hpp"

namespace tarvel::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Reports the oldest entry in OpenSSL's error queue, usually the root cause. Does not return on
// failure, so callers go on without handling errors.
void check(bool ok, const char* what) {
  if (!ok) {
    char detail[256];
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    // Name lookup before `::` skips variables, so `detail::` still means the namespace despite the
    // local array.
    detail::fatal(std::string("test authority: ") + what + ": " + detail);
  }
}

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC P-256 key generation");
  return key;
}

void add_extension(X509* cert, X509V3_CTX& ctx, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  check(extension != nullptr, "certificate extension");
  check(X509_add_ext(cert, extension, -1) == 1, "certificate extension");
  // `X509_add_ext` stores a copy, so the original is freed here.
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (self-signed when `issuer` is null).
CertPtr make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                         bool authority) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  check(X509_set_version(cert.get(), 2) == 1, "certificate version");

  unsigned char serial_bytes[16];
  check(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "serial number");
  // Clears the top bit, for example 0x9c becomes 0x1c, so the DER integer needs no extra leading
  // zero byte to stay positive.
  serial_bytes[0] &= 0x7f;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  check(serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr,
        "serial number");
  BN_free(serial);

  // Valid from a day ago so a clock a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 24 * 3600);
  check(X509_set_pubkey(cert.get(), key) == 1, "certificate key");

  // Points into the certificate, so the entries added below change its subject directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tarvel tests"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  // Copies the name, so for a self-signed certificate this must come after the entries are added.
  check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer name");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Tells the extension code where to find key identifiers. The issuer must already carry its
  // subject key identifier, since "keyid:always" below reads it from there.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  // Hashes the public key, which therefore has to be set first.
  add_extension(cert.get(), ctx, NID_subject_key_identifier, "hash");
  if (authority) {
    add_extension(cert.get(), ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), ctx, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), ctx, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), ctx, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Must stay last: the signature covers everything set above. Success is the signature's length,
  // hence `> 0`.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "certificate signature");
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM encoding");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's buffer, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

// A server-side TLS connection over a socket it does not own: `SSL_set_fd` leaves the descriptor
// open when the SSL object is freed. `start` has to succeed before data flows. Files go through
// the inherited `write_file`, since their bytes must be encrypted here.
class TlsStream final : public detail::Stream {
 public:
  TlsStream(SSL_CTX* context, int fd) : ssl_(SSL_new(context)) {
    check(ssl_ != nullptr, "SSL_new");
    SSL_set_fd(ssl_, fd);
  }
  ~TlsStream() override { SSL_free(ssl_); }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  bool start() override {
    // The error queue belongs to the thread, and `SSL_get_error` consults it. An old entry from
    // another connection would make a clean result look like a failure, so it is emptied before
    // each operation.
    ERR_clear_error();
    return SSL_accept(ssl_) == 1;
  }

  long read_some(char* data, std::size_t size) override {
    ERR_clear_error();
    const int got = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    if (got > 0) return got;
    // 0 means the peer closed with a close_notify; a connection that just drops gives -1, so a
    // cut-off stream can be told from a finished one.
    return SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }

  bool write_all(std::string_view data) override {
    while (!data.empty()) {
      ERR_clear_error();
      const int sent =
          SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  void finish() override {
    ERR_clear_error();
    // Called once, so it sends our close_notify without waiting for the peer's.
    SSL_shutdown(ssl_);
  }

 private:
  SSL* ssl_;
};

// Holds the context shared by a server's connections. OpenSSL counts references: the context keeps
// the certificate and key alive, and each SSL object keeps the context alive, so streams may
// outlive this object.
class ServerTls final : public detail::TlsContext {
 public:
  ServerTls(X509* cert, EVP_PKEY* key) : context_(SSL_CTX_new(TLS_server_method())) {
    check(context_ != nullptr, "SSL_CTX_new");
    check(SSL_CTX_use_certificate(context_, cert) == 1, "server certificate");
    check(SSL_CTX_use_PrivateKey(context_, key) == 1, "server key");
    check(SSL_CTX_check_private_key(context_) == 1, "server key check");
  }
  ~ServerTls() override { SSL_CTX_free(context_); }
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;

  std::unique_ptr<detail::Stream> wrap(int fd) override { return std::make_unique<TlsStream>(context_, fd); }

 private:
  SSL_CTX* context_;
};

}  // namespace

// `folder` deletes its content on destruction, so `ca_file` names an existing file just as long as
// the authority lives.
struct TestAuthority::Impl {
  KeyPtr ca_key;
  CertPtr ca_cert;
  KeyPtr server_key;
  CertPtr server_cert;
  std::string ca_pem;
  std::string server_pem;
  TempDir folder;
  std::filesystem::path ca_file;
};

namespace detail {
struct AuthorityAccess {
  static const TestAuthority::Impl& of(const TestAuthority& authority) { return *authority.impl_; }
};

std::unique_ptr<TlsContext> make_tls_context(const TestAuthority& authority) {
  const auto& impl = AuthorityAccess::of(authority);
  return std::make_unique<ServerTls>(impl.server_cert.get(), impl.server_key.get());
}
}  // namespace detail

TestAuthority::TestAuthority() : impl_(std::make_unique<Impl>()) {
  impl_->ca_key = make_key();
  impl_->ca_cert =
      make_certificate(impl_->ca_key.get(), "Tarvel test authority", nullptr, impl_->ca_key.get(), true);
  // The server gets a key of its own; the authority's key signs its certificate, so the authority
  // has to be complete by now.
  impl_->server_key = make_key();
  impl_->server_cert = make_certificate(impl_->server_key.get(), "localhost", impl_->ca_cert.get(),
                                        impl_->ca_key.get(), false);
  impl_->ca_pem = to_pem(impl_->ca_cert.get());
  impl_->server_pem = to_pem(impl_->server_cert.get());
  // Written out for clients that take their trusted authority as a file path.
  impl_->ca_file = impl_->folder.write("ca.pem", impl_->ca_pem);
}

TestAuthority::~TestAuthority() = default;

// Built on first use and kept until the process exits, so keys are generated once for its users.
// Initialisation of a local static is thread-safe.
const TestAuthority& TestAuthority::shared() {
  static const TestAuthority authority;
  return authority;
}

const std::filesystem::path& TestAuthority::ca_file() const {
  return impl_->ca_file;
}

const std::string& TestAuthority::ca_pem() const {
  return impl_->ca_pem;
}

const std::string& TestAuthority::server_certificate_pem() const {
  return impl_->server_pem;
}

}  // namespace tarvel::testing
