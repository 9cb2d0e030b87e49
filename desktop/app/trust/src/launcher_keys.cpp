#include "tarvel/trust/launcher_keys.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarvel::trust {

bool test_keys_honoured() {
  // Set by the build for the test flavour only; the shipped flavour compiles this file without it.
#ifdef TARVEL_TEST_TRUST
  return true;
#else
  return false;
#endif
}

contracts::TrustedKeyMap launcher_keys(contracts::Purpose purpose, const EnvLookup& env) {
  contracts::TrustedKeyMap keys = contracts::trusted_keys_for(purpose);
  if (!test_keys_honoured()) return keys;
  const auto path = env(kTestKeysVariable);
  if (!path || path->empty()) return keys;
  std::ifstream file(*path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  if (!file) return keys;
  const auto listed = contracts::read_trusted_keys_json(text.str());
  if (!listed) return keys;
  // A built-in kid keeps its built-in key.
  for (auto& [kid, key] : contracts::keys_for_purpose(*listed, purpose)) keys.try_emplace(kid, key);
  return keys;
}

contracts::TrustedKeyMap launcher_keys(contracts::Purpose purpose) {
  return launcher_keys(purpose, [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace tarvel::trust
