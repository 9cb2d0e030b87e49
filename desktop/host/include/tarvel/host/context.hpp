#pragma once
// What the layer reads of the application's configuration.

#include <optional>
#include <string>

#include "tarvel/host/access.hpp"
#include "tarvel/host/icon.hpp"
#include "tarvel/host/page.hpp"

namespace tarvel::host {

struct Context {
  std::string product_name;
  std::string identifier;    // reverse-domain application identifier
  PageAssets pages;          // the embedded page
  CspPolicy policy;          // sent with every HTML answer, "script-src" extended by the page's hashes
  AccessList access;         // checked before every command
  std::optional<Icon> icon;  // default icon of every window
};

}  // namespace tarvel::host
