// The desktop keyring through libsecret (the Secret Service on the session bus). GLib stays in here.
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tarvel/auth/token_store.hpp"
#include "tarvel/folders/data_folders.hpp"

namespace tarvel::auth {
namespace {

// The flag leaves the schema name out of matching, so entries are found by the service and user
// attributes alone; changing either value would leave stored entries unfound. The null name ends
// the attribute list.
const SecretSchema* schema() {
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    s.name = "com.tarvel.launcher.Session";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &kSchema;
}

const std::string& service_name() {
  static const std::string kService(folders::kAppIdentifier);
  return kService;
}
constexpr const char* kUser = "tarvel-id";

// Takes over the error and frees it, so the caller's pointer must not be used again. A null error
// gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Cancels `cancellable` when `limit` passes, unless stopped first; joined on destruction.
class Deadline {
 public:
  Deadline(GCancellable* cancellable, std::chrono::milliseconds limit)
      : thread_([this, cancellable, limit](std::stop_token stop) {
          std::unique_lock lock(mu_);
          // The predicate is always false, so a spurious wake-up goes on waiting, and the wait
          // returns false for a time-out and a stop alike; stop_requested tells the two apart.
          if (!cv_.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) {
            g_cancellable_cancel(cancellable);
          }
        }) {}
  ~Deadline() { thread_.request_stop(); }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Declared last so that the thread starts after mu_ and cv_ exist and is joined before they are
  // destroyed.
  std::jthread thread_;
};

class SecretServiceBackend final : public SecretBackend {
 public:
  // One limit covers all the calls together. The keyring passes if the service answers, its
  // default collection exists and is unlocked, and a lookup of the sign-in entry works; finding no
  // entry is not a failure.
  std::expected<void, std::string> probe(std::chrono::milliseconds limit) const override {
    GCancellable* cancellable = g_cancellable_new();
    std::expected<void, std::string> result;
    {
      const Deadline deadline(cancellable, limit);
      GError* error = nullptr;
      // These calls never prompt: a locked or missing collection is refused instead of waited for.
      SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error);
      if (!service) {
        result = std::unexpected(take_error(error));
      } else {
        SecretCollection* collection = secret_collection_for_alias_sync(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error);
        if (!collection) {
          result = std::unexpected(error ? take_error(error) : std::string("no default collection"));
        } else {
          if (secret_collection_get_locked(collection))
            result = std::unexpected(std::string("the keyring is locked"));
          g_object_unref(collection);
        }
        g_object_unref(service);
      }
      // error is still null here: the branches that handed it to take_error also made result a
      // failure, which skips this lookup.
      if (result) {
        gchar* value = secret_password_lookup_sync(schema(), cancellable, &error, "service",
                                                   service_name().c_str(), "user", kUser, nullptr);
        if (error) result = std::unexpected(take_error(error));
        secret_password_free(value);
      }
    }
    // The block above has ended, so the Deadline thread is joined and can no longer use
    // cancellable.
    g_object_unref(cancellable);
    return result;
  }

  // nullopt means that no entry is stored, which callers can tell from a failed lookup. No
  // cancellable is passed, so unlike probe this call has no time limit of its own.
  std::expected<std::optional<std::string>, std::string> lookup() const override {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_name().c_str(),
                                               "user", kUser, nullptr);
    if (error) return std::unexpected(take_error(error));
    if (!value) return std::nullopt;
    std::string text(value);
    secret_password_free(value);
    return text;
  }

  std::expected<void, std::string> store(std::string_view text) const override {
    GError* error = nullptr;
    // The C function needs a null-terminated string, which a string_view does not promise.
    const std::string value(text);
    const gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "Tarvel Launcher sign-in", value.c_str(), nullptr, &error,
        "service", service_name().c_str(), "user", kUser, nullptr);
    if (!stored || error) return std::unexpected(take_error(error));
    return {};
  }

  std::expected<void, std::string> clear() const override {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service_name().c_str(), "user", kUser,
                               nullptr);
    // The call's return value is left aside because it is also false when nothing matched;
    // clearing an absent entry counts as success.
    if (error) return std::unexpected(take_error(error));
    return {};
  }
};

}  // namespace

std::shared_ptr<const SecretBackend> secret_service_backend() {
  return std::make_shared<SecretServiceBackend>();
}

}  // namespace tarvel::auth
