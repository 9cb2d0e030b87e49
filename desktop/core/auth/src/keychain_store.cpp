/*
 * Keeps the session in the system keyring through a backend, and chooses between that and the
 * encrypted files. Opening probes the keyring first; if that fails, the file store is used
 * instead, and if it works, a session left in files is moved over. Backend errors come back with a
 * "keychain: " prefix.
 */
#include "tarvel/auth/token_store.hpp"

namespace tarvel::auth {
namespace {

std::string keychain(std::string_view text) {
  return "keychain: " + std::string(text);
}

}  // namespace

std::expected<std::shared_ptr<KeychainStore>, std::string> KeychainStore::open(
    std::shared_ptr<const SecretBackend> backend, std::chrono::milliseconds probe_limit) {
  if (!backend) return std::unexpected(keychain("no keyring"));
  if (auto probed = backend->probe(probe_limit); !probed) return std::unexpected(keychain(probed.error()));
  return std::make_shared<KeychainStore>(std::move(backend));
}

// Success with an empty optional means nothing is stored; an error means the keyring couldn't be
// asked.
std::expected<std::optional<std::string>, std::string> KeychainStore::load() const {
  auto value = backend_->lookup();
  if (!value) return std::unexpected(keychain(value.error()));
  return std::move(*value);
}

std::expected<void, std::string> KeychainStore::save(std::string_view text) const {
  if (auto stored = backend_->store(text); !stored) return std::unexpected(keychain(stored.error()));
  return {};
}

std::expected<void, std::string> KeychainStore::clear() const {
  if (auto cleared = backend_->clear(); !cleared) return std::unexpected(keychain(cleared.error()));
  return {};
}

// Moves a session only into a keyring that could be read and is empty, so a stored one isn't
// overwritten. The files are cleared only after the save succeeds; until then they remain for the
// next try.
void migrate_session_to_keychain(const EncryptedFileStore& files, const KeychainStore& keychain_store) {
  const auto from_files = files.load();
  if (!from_files || !*from_files) return;
  const auto present = keychain_store.load();
  if (!present || *present) return;
  if (!keychain_store.save(**from_files)) return;
  (void)files.clear();  // the keyring holds it now; a leftover pair is only unused
}

std::shared_ptr<const TokenStore> open_token_store(std::shared_ptr<EncryptedFileStore> files,
                                                   std::shared_ptr<const SecretBackend> backend,
                                                   std::chrono::milliseconds probe_limit) {
  auto opened = KeychainStore::open(std::move(backend), probe_limit);
  // The reason is dropped: the caller just gets a store.
  if (!opened) return files;
  migrate_session_to_keychain(*files, **opened);
  return std::move(*opened);
}

}  // namespace tarvel::auth
