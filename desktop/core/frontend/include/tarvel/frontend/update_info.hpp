#pragma once
// An offered launcher update, as the update commands show it.

#include <cstdint>
#include <string>

#include "tarvel/json/record.hpp"

namespace tarvel::frontend {

struct UpdateInfo {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::uint64_t size = 0;
  std::string channel;
  bool mandatory = false;
  std::string method;  ///< how this launcher installs updates
  bool ready = false;  ///< already downloaded
  bool operator==(const UpdateInfo&) const = default;
};

constexpr auto describe(json::Tag<UpdateInfo>) {
  return json::record<UpdateInfo>(
      "UpdateInfo", json::field<&UpdateInfo::version>("version"), json::field<&UpdateInfo::notes>("notes"),
      json::field<&UpdateInfo::pub_date>("pubDate"), json::field<&UpdateInfo::size>("size"),
      json::field<&UpdateInfo::channel>("channel"), json::field<&UpdateInfo::mandatory>("mandatory"),
      json::field<&UpdateInfo::method>("method"), json::field<&UpdateInfo::ready>("ready"));
}

}  // namespace tarvel::frontend
