#pragma once
// The desktop's own idea of the user's folders, for when the environment names none.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvel::host {

/// The desktop's per-user data folder (from the environment, else the user's home in the account
/// database, + ".local/share") joined with `identifier`; none when neither gives a folder.
std::optional<std::filesystem::path> local_data_folder(std::string_view identifier);

}  // namespace tarvel::host
