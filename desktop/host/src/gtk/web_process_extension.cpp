// Loaded by the web engine into the page's process (never into the launcher's): frees the page's garbage
// once the page rests.
//
// The engine collects the page's garbage only while the page allocates. After a busy stretch it may keep
// to collections of young objects for good: every object that outlived one of those stays until a full
// collection, none comes, and the process grows with each round of use while what the page holds stays
// level. Nor does anything collect while the page is idle. So once the process has grown since its last
// full collection and then holds still, one full collection is made here, and its pages go back to the
// system.
//
// Built without sanitizers: the page's process is not instrumented, and a sanitizer's runtime cannot be
// loaded into it afterwards.

#include <dlfcn.h>
#include <unistd.h>

#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstdio>

#include "web_process_rest.hpp"

namespace {

using tarvel::host::detail::RestWatch;

// The engine's synchronous full collection. Its library exports it, though its public headers leave it
// out; the public JSGarbageCollect only brings the next collection forward, and none comes while the
// page is idle.
using Collect = void (*)(JSContextRef);

struct Extension {
  WebKitWebExtension* engine = nullptr;
  Collect collect = nullptr;
  RestWatch watch;
  guint64 page = 0;  // the last page created: every page of the process shares one script heap
};

Extension extension;

// The process's resident size, or -1.
std::int64_t resident_bytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "re");
  if (file == nullptr) return -1;
  long long size = 0;
  long long resident = 0;
  const int read = std::fscanf(file, "%lld %lld", &size, &resident);
  std::fclose(file);
  if (read != 2) return -1;
  return resident * sysconf(_SC_PAGESIZE);
}

void collect_now() {
  WebKitWebPage* page = webkit_web_extension_get_page(extension.engine, extension.page);
  if (page == nullptr) return;
  // Only the page's frame leads to its script context here; the engine's newer calls hand out a wrapper
  // that does not.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  JSGlobalContextRef context = frame != nullptr ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (context != nullptr) extension.collect(context);
}

gboolean sample(gpointer) {
  const std::int64_t resident = resident_bytes();
  if (resident >= 0 && extension.watch.sample(resident)) collect_now();
  return G_SOURCE_CONTINUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  extension.page = webkit_web_page_get_id(page);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* engine) {
  extension.engine = engine;
  extension.collect =
      reinterpret_cast<Collect>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
  if (extension.collect == nullptr) return;  // an engine without it: its own collections only
  g_signal_connect(engine, "page-created", G_CALLBACK(on_page_created), nullptr);
  // The size before any page: growth counts from there, however soon the page's first work comes.
  sample(nullptr);
  g_timeout_add_seconds(RestWatch::kSampleSeconds, sample, nullptr);
}
