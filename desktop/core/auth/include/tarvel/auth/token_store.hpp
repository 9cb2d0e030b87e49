#pragma once
// Where the session text is kept: one entry of the desktop keyring, or an encrypted file pair in the
// data folder. The stores deal in the text only. Every operation blocks (disk, bus, random numbers):
// call them on a worker thread. A store must not run a save while another save or clear of the same
// store runs (the file pair shares one temporary file); the account service serialises them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::auth {

enum class TokenStoreKind : std::uint8_t { Keychain, EncryptedFile };

/// "keychain" or "encrypted-file".
std::string_view token_store_kind_text(TokenStoreKind kind);

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual TokenStoreKind kind() const = 0;
  /// The stored text; none when nothing is stored; an error text when the store cannot say.
  virtual std::expected<std::optional<std::string>, std::string> load() const = 0;
  virtual std::expected<void, std::string> save(std::string_view text) const = 0;
  /// Success also when nothing was stored.
  virtual std::expected<void, std::string> clear() const = 0;
};

/// The desktop keyring's one entry for the launcher (service: the application identifier, user
/// "tarvel-id"). Errors are the keyring's own texts; "no entry" is a value, not an error.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  /// Whether the keyring answers within `limit` and can hold the entry (unlocked, present).
  virtual std::expected<void, std::string> probe(std::chrono::milliseconds limit) const = 0;
  virtual std::expected<std::optional<std::string>, std::string> lookup() const = 0;
  virtual std::expected<void, std::string> store(std::string_view text) const = 0;
  /// Success also when there was no entry.
  virtual std::expected<void, std::string> clear() const = 0;
};

/// The keyring of the session bus (Secret Service). Its calls fail fast without a bus.
std::shared_ptr<const SecretBackend> secret_service_backend();

/// The keyring store. Every failure text starts with "keychain: ".
class KeychainStore final : public TokenStore {
 public:
  /// Probes the backend (cut off after `probe_limit`); fails with "keychain: " and its text.
  static std::expected<std::shared_ptr<KeychainStore>, std::string> open(
      std::shared_ptr<const SecretBackend> backend, std::chrono::milliseconds probe_limit);

  TokenStoreKind kind() const override { return TokenStoreKind::Keychain; }
  std::expected<std::optional<std::string>, std::string> load() const override;
  std::expected<void, std::string> save(std::string_view text) const override;
  std::expected<void, std::string> clear() const override;

  explicit KeychainStore(std::shared_ptr<const SecretBackend> backend) : backend_(std::move(backend)) {}

 private:
  std::shared_ptr<const SecretBackend> backend_;
};

/// "session.key" (32 random bytes) and "session.enc" (nonce, ChaCha20-Poly1305 ciphertext, tag) directly
/// in the data folder, sealed under HKDF-SHA256(key, salt = machine id). The folder is created 0700 and
/// both files 0600 through "session.tmp"; the text is never written unsealed.
class EncryptedFileStore final : public TokenStore {
 public:
  /// Reads the machine id (trimmed) from `machine_id_paths` in order; none readable gives an empty id.
  /// Reads nothing else and creates nothing.
  static std::shared_ptr<EncryptedFileStore> make(
      std::filesystem::path folder, std::initializer_list<std::filesystem::path> machine_id_paths = {
                                        "/etc/machine-id", "/var/lib/dbus/machine-id"});

  TokenStoreKind kind() const override { return TokenStoreKind::EncryptedFile; }
  /// Never an error: every unreadable state (missing or wrong-size key, short, tampered or non-UTF-8
  /// file, another machine id) reads as nothing stored. Never creates a key.
  std::expected<std::optional<std::string>, std::string> load() const override;
  std::expected<void, std::string> save(std::string_view text) const override;
  /// Deletes "session.enc", then "session.key"; missing files are skipped.
  std::expected<void, std::string> clear() const override;

  /// The cipher key; none when there is no 32-byte key file and `create` is false.
  std::expected<std::optional<std::string>, std::string> session_key(bool create) const;

  const std::filesystem::path& folder() const { return folder_; }

  EncryptedFileStore(std::filesystem::path folder, std::string machine_id)
      : folder_(std::move(folder)), machine_id_(std::move(machine_id)) {}

 private:
  std::filesystem::path folder_;
  std::string machine_id_;
};

/// Writes `bytes` to `path` through the same name with the extension "tmp": a leftover temporary file is
/// removed first, the new one is created exclusively (0600, never following a link), flushed to disk and
/// renamed over the target. Fails with the system's text, leaving the temporary file behind.
std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path,
                                                      std::string_view bytes);

/// Moves a session from the file pair into the keyring when the keyring holds none; reports nothing.
void migrate_session_to_keychain(const EncryptedFileStore& files, const KeychainStore& keychain);

/// The keyring store when it opens (after moving a file-stored session into it), else `files`.
std::shared_ptr<const TokenStore> open_token_store(std::shared_ptr<EncryptedFileStore> files,
                                                   std::shared_ptr<const SecretBackend> backend,
                                                   std::chrono::milliseconds probe_limit);

}  // namespace tarvel::auth
