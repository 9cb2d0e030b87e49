#pragma once
// The page built from desktop/web, compressed and embedded at build time (target tarvel::app_config).

#include "tarvel/host/page.hpp"

namespace tarvel::app_config {

host::PageAssets embedded_page();

}  // namespace tarvel::app_config
