/*
 * Keeps one session text on disk, sealed with ChaCha20-Poly1305 in session.enc, under a key
 * derived by HKDF from the random bytes in session.key and a machine id. Saving makes the folder,
 * reads or creates the key, seals under a new nonce and replaces the file; loading runs the same
 * steps backwards and reports no session when one fails. The key must reach the disk before
 * anything is sealed with it, and both files are replaced by rename, so a reader finds old or new
 * contents, not a mixture.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "tarvel/auth/token_store.hpp"
#include "tarvel/contracts/utf8.hpp"
#include "tarvel/folders/write_all.hpp"

namespace tarvel::auth {
namespace {

// Names the session format and its version: the HKDF info and the AEAD's associated data.
constexpr std::string_view kContextLabel = "tarvel-launcher-session-v1";
// The label goes into both key derivation and authentication: changing a byte makes saved sessions
// unreadable.
static_assert(kContextLabel.size() == 26);

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

// A plain file's bytes; whatever else stands at the name (a pipe no one writes to) is not waited on.
std::optional<std::string> read_all(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path; O_NONBLOCK lets a pipe
  // without a writer open at once, so fstat can then turn it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from what is filled. On false, the buffer may be partly filled and must not be used.
bool random_bytes(std::string& out, std::size_t size) {
  out.assign(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::getrandom(out.data() + filled, size - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> hkdf(std::string_view key_material, std::string_view salt) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the KDF, so ours can go now; freeing null does nothing.
  EVP_KDF_free(kdf);
  if (!ctx) return std::nullopt;
  // A writable array, because the OSSL_PARAM constructor takes a non-const char pointer; the
  // length 0 below makes it use strlen.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key_material.data()),
                                        key_material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kContextLabel.data()),
                                        kContextLabel.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(kKeySize, '\0');
  const bool ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// seal: nonce is given; out = ciphertext || tag. open: in = ciphertext || tag.
std::optional<std::string> aead(bool seal, std::string_view key, std::string_view nonce,
                                std::string_view input) {
  // Without this, the subtraction of the tag size below would wrap around for a short input.
  if (!seal && input.size() < kTagSize) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  const std::string_view body = seal ? input : input.substr(0, input.size() - kTagSize);
  // Room for body and tag in both directions; opening cuts the spare 16 bytes off at the end.
  std::string out(body.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The order matters: choose the cipher, set the nonce length, and only then give key and nonce.
  // The update with a null output feeds the label as associated data, which is authenticated but
  // not written out, and has to come before the body.
  bool ok = EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, seal ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, k, iv, seal ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kContextLabel.data()),
                             static_cast<int>(kContextLabel.size())) == 1 &&
            EVP_CipherUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(body.data()),
                             static_cast<int>(body.size())) == 1;
  // The expected tag must be set before the final call, which is where it is compared; until that
  // succeeds, the decrypted bytes are unproven.
  if (ok && !seal) {
    std::string tag(input.substr(input.size() - kTagSize));
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
  }
  int final_len = 0;
  ok = ok && EVP_CipherFinal_ex(ctx, o + len, &final_len) == 1;
  if (ok && seal) {
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), o + body.size()) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  // The buffer may hold plaintext whose tag did not match, so it is wiped and not returned.
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  // Sealing 100 bytes returns 116; opening those 116 returns 100.
  out.resize(seal ? body.size() + kTagSize : body.size());
  return out;
}

// Drops the newline that usually ends an id file, so that it doesn't become part of the salt.
// Space inside the text stays, and text of nothing but space becomes empty.
std::string trim_ascii_space(std::string text) {
  constexpr std::string_view kSpace = " \t\n\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Creates missing folders 0700; an existing folder keeps its mode.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
  // Walks the path from its root: "/a/b" tries "/", "/a", then "/a/b". EEXIST also comes back when
  // a plain file has the name, hence the check of the finished path below.
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  struct stat info {};
  // stat follows links, so a link to a folder is accepted.
  if (::stat(folder.c_str(), &info) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(errno_text(ENOTDIR));
  return {};
}

std::expected<void, std::string> remove_if_present(const std::filesystem::path& path) {
  // A file that is already gone counts as removed, so clearing twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace

std::string_view token_store_kind_text(TokenStoreKind kind) {
  return kind == TokenStoreKind::Keychain ? "keychain" : "encrypted-file";
}

// Writes a neighbouring .tmp file, flushes it, then renames it over the target, so an interrupted
// write leaves the old file whole. The extension is replaced, not added: session.key and
// session.enc both go through session.tmp, so two writes in one folder must not overlap.
std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path,
                                                      std::string_view bytes) {
  std::filesystem::path temporary = path;
  temporary.replace_extension("tmp");
  ::unlink(temporary.c_str());  // a leftover from an interrupted write; failures show up below
  // O_EXCL insists on a new file, so the mode 0600 holds from its first byte.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  if (auto wrote = folders::write_all(fd, bytes); !wrote) {
    ::close(fd);
    return std::unexpected(wrote.error().message());
  }
  if (::fsync(fd) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(errno_text(error));
  }
  // A failed close may mean lost data, so it stops the rename.
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// The first readable path wins, even if its text trims to nothing; later paths are not tried. If
// none can be read, the store is still made, with an empty id.
std::shared_ptr<EncryptedFileStore> EncryptedFileStore::make(
    std::filesystem::path folder, std::initializer_list<std::filesystem::path> machine_id_paths) {
  std::string machine_id;
  for (const auto& path : machine_id_paths) {
    if (auto bytes = read_all(path)) {
      machine_id = trim_ascii_space(std::move(*bytes));
      break;
    }
  }
  return std::make_shared<EncryptedFileStore>(std::move(folder), std::move(machine_id));
}

// Has three outcomes: an error, no value when there is no usable key and `create` is false, or the
// derived key. The raw bytes in the file are HKDF input, not the cipher key itself.
std::expected<std::optional<std::string>, std::string> EncryptedFileStore::session_key(bool create) const {
  const auto key_path = folder_ / "session.key";
  auto material = read_all(key_path);
  // A key file of the wrong size is treated like a missing one. Replacing it makes an older
  // session.enc unreadable, which suits save(), as it writes a new one next.
  if (!material || material->size() != kKeySize) {
    if (!create) return std::nullopt;
    std::string fresh;
    if (!random_bytes(fresh, kKeySize)) return std::unexpected(std::string("no random numbers"));
    if (auto written = write_file_replacing(key_path, fresh); !written)
      return std::unexpected(written.error());
    material = std::move(fresh);
  }
  auto key = hkdf(*material, machine_id_);
  OPENSSL_cleanse(material->data(), material->size());
  if (!key) return std::unexpected(std::string("encryption failed"));
  return key;
}

// Missing, short, altered or non-UTF-8 data, and a key that can't be had, all read as no session;
// none is reported as an error.
std::expected<std::optional<std::string>, std::string> EncryptedFileStore::load() const {
  const auto sealed = read_all(folder_ / "session.enc");
  if (!sealed) return std::nullopt;
  const auto key = session_key(false);
  if (!key || !*key) return std::nullopt;
  // The nonce and tag alone take 12 + 16 = 28 bytes, the size of a sealed empty text.
  if (sealed->size() < kNonceSize + kTagSize) return std::nullopt;
  const std::string_view bytes(*sealed);
  auto text = aead(false, **key, bytes.substr(0, kNonceSize), bytes.substr(kNonceSize));
  if (!text || !contracts::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::expected<void, std::string> EncryptedFileStore::save(std::string_view text) const {
  if (auto made = make_private_folder(folder_); !made) return made;
  const auto key = session_key(true);
  if (!key) return std::unexpected(key.error());
  std::string nonce;
  // The key stays the same between saves, so each needs its own nonce: repeating one under the
  // same key breaks the cipher's secrecy and its authentication.
  if (!random_bytes(nonce, kNonceSize)) return std::unexpected(std::string("no random numbers"));
  const auto sealed = aead(true, **key, nonce, text);
  if (!sealed) return std::unexpected(std::string("encryption failed"));
  // Layout is nonce, ciphertext, tag: a text of 100 bytes makes a file of 128.
  return write_file_replacing(folder_ / "session.enc", nonce + *sealed);
}

// The session goes first: if that fails, the key is left too and the pair can still be read.
std::expected<void, std::string> EncryptedFileStore::clear() const {
  if (auto removed = remove_if_present(folder_ / "session.enc"); !removed) return removed;
  return remove_if_present(folder_ / "session.key");
}

}  // namespace tarvel::auth
