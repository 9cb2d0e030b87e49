// The root folders from this process's environment and the password database.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "tarvel/saves/roots.hpp"

namespace tarvel::saves::roots {

// Supplies the real environment and password database to the overload that takes lookups, which
// decides between them.
std::optional<SaveRootFolders> documents_folder() {
  const EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  const PasswordHome password_home = []() -> std::optional<std::filesystem::path> {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system sets no limit, so a fixed size stands in.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with found left null when the user has no entry, so both are checked.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    // pw_dir points into buffer, which ends with this call, so the path takes its own copy.
    return std::filesystem::path(found->pw_dir);
  };
  return documents_folder(env, password_home);
}

}  // namespace tarvel::saves::roots
