#pragma once
// This computer's identity: a random id kept in the data folder and a human-readable name.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tarvel::device {

/// The name of the file that holds the device id, directly in the launcher data folder.
inline constexpr std::string_view kDeviceIdFileName = "device-id";

/// A new random UUID of version 4 as 36 lower-case characters (8-4-4-4-12). The bytes come from the
/// operating system's random generator; when that fails the process stops with
/// "the OS has random numbers".
std::string new_uuid_v4();

/// The device id kept in `folder`/"device-id". A file holding a canonical lower-case UUID (surrounding
/// white space ignored) is kept as it is; anything else (no file, unreadable, not UTF-8, another text)
/// is replaced by a new id written through the atomic writer, creating the folder when needed. Fails only
/// with the system's error of that folder creation or write; the new id is then discarded. One caller at a
/// time per folder.
std::expected<std::string, std::error_code> device_id(const std::filesystem::path& folder);

/// This computer's name: "COMPUTERNAME" when it gives one, else the host name, else "This computer".
/// Never empty, at most 100 characters, no control characters. Cannot fail.
std::string device_name();

/// The naming rule of `device_name` over given candidates: the first that, once it is valid UTF-8,
/// trimmed of white space, stripped of control characters (U+0000-U+001F, U+007F-U+009F) and cut to 100
/// characters, is not empty; "This computer" when none is.
std::string device_name_from(const std::optional<std::string>& computer_name,
                             const std::optional<std::string>& host_name);

}  // namespace tarvel::device
