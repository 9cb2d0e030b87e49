#pragma once
// A certificate authority made at test time, with one server certificate for 127.0.0.1 and localhost.
// Keys live only in memory; the CA certificate (public) is written to a temporary PEM file so a client
// can trust it (CURLOPT_CAINFO, SSL_CERT_FILE).

#include <filesystem>
#include <memory>
#include <string>

namespace tarvel::testing {

namespace detail {
struct AuthorityAccess;
}

class TestAuthority {
 public:
  /// Generates a fresh EC P-256 authority and server certificate (valid from a day ago for ten days).
  /// Aborts with a message on stderr if OpenSSL fails, which a sane environment never does.
  TestAuthority();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  /// One authority shared by the whole test process, made on first use.
  static const TestAuthority& shared();

  /// The PEM file holding the authority's certificate; removed with the authority.
  [[nodiscard]] const std::filesystem::path& ca_file() const;
  [[nodiscard]] const std::string& ca_pem() const;
  /// The server certificate (subjectAltName IP 127.0.0.1 and DNS localhost), PEM.
  [[nodiscard]] const std::string& server_certificate_pem() const;

 private:
  friend struct detail::AuthorityAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::testing
