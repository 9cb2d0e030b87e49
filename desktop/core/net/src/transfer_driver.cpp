/*
 * Drives many HTTP GETs at once over one libcurl multi handle, with callbacks made from inside
 * `run_once`, which the owner must keep calling. `start` queues a request, libcurl feeds headers
 * and body into the two callbacks, and those pass a head, then body chunks, to the handler;
 * `run_once` reports the end. The flags in each transfer carry decisions from callbacks to the
 * loop. A handler must stay alive until `on_end`, until it stops the transfer itself, or until the
 * transfer is cancelled or the driver destroyed.
 */
#include "tarvel/net/transfer_driver.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>

namespace tarvel::net {
namespace {

using Clock = std::chrono::steady_clock;

// Runs global setup once per process even when several drivers are built on different threads;
// failure aborts, so later code can assume a working libcurl.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

struct Transfer {
  TransferDriver::Id id = 0;
  CURL* easy = nullptr;
  curl_slist* request_headers = nullptr;
  TransferHandler* handler = nullptr;
  std::vector<HttpHeader> headers;
  bool head_delivered = false;
  bool stopped = false;       // the handler or the owner ended it; no more calls
  bool paused = false;        // paused by its handler
  bool resume_asked = false;  // to unpause at the next run_once
  // Starts at creation, so time spent connecting or waiting for the first header counts as idle
  // time too.
  Clock::time_point last_activity = Clock::now();
  std::array<char, CURL_ERROR_SIZE> error{};

  ~Transfer() {
    if (request_headers != nullptr) curl_slist_free_all(request_headers);
  }

  // Called late, at the first body bytes or at completion, because until then a redirect or
  // interim answer may still replace the status and headers. A refusal from the handler marks the
  // transfer stopped, which suppresses `on_end`.
  bool deliver_head() {
    head_delivered = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (!handler->on_head(static_cast<std::uint16_t>(status), headers)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

std::size_t on_transfer_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = Clock::now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new answer (after a redirect or an interim answer)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  // Any other count would make libcurl fail the transfer, so lines without a colon are consumed as
  // well.
  return n;
}

std::size_t on_transfer_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = Clock::now();
  if (t->stopped) return 0;
  if (!t->head_delivered && !t->deliver_head()) return 0;
  switch (t->handler->on_body(std::string_view(data, n))) {
    case BodyAction::Accept:
      return n;
    case BodyAction::Pause:
      t->paused = true;
      // libcurl keeps these bytes and delivers them again after the unpause, so a handler that
      // answers Pause must not have consumed them.
      return CURL_WRITEFUNC_PAUSE;
    case BodyAction::Stop:
      t->stopped = true;
      return 0;
  }
  return 0;
}

}  // namespace

struct TransferDriver::Impl {
  TransferOptions options;
  CURLM* multi = nullptr;
  Id next_id = 1;
  std::map<Id, std::unique_ptr<Transfer>> transfers;

  void remove(std::map<Id, std::unique_ptr<Transfer>>::iterator it) {
    // The order matters: the easy handle leaves the multi handle before it is freed, and the
    // Transfer goes last because the handle points to its error buffer and header list.
    curl_multi_remove_handle(multi, it->second->easy);
    curl_easy_cleanup(it->second->easy);
    transfers.erase(it);
  }
};

TransferDriver::TransferDriver(TransferOptions options) : impl_(std::make_unique<Impl>()) {
  ensure_curl();
  impl_->options = std::move(options);
  impl_->multi = curl_multi_init();
  if (impl_->multi == nullptr) std::abort();
}

TransferDriver::~TransferDriver() {
  while (!impl_->transfers.empty()) impl_->remove(impl_->transfers.begin());
  curl_multi_cleanup(impl_->multi);
}

TransferDriver::Id TransferDriver::start(const std::string& url, std::vector<HttpHeader> headers,
                                         TransferHandler& handler) {
  auto t = std::make_unique<Transfer>();
  // Ids count up from 1, so a late `resume` or `cancel` for a finished transfer finds nothing and
  // does no harm.
  t->id = impl_->next_id++;
  t->handler = &handler;
  t->easy = curl_easy_init();
  if (t->easy == nullptr) std::abort();
  const auto& o = impl_->options;
  CURL* h = t->easy;
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // libcurl keeps this raw pointer, as it does the callback data below. The Transfer lives on the
  // heap, so its address stays the same when the `unique_ptr` moves into the map.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->error.data());
  curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, o.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
  if (o.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file->c_str());
  if (o.ca_dir) curl_easy_setopt(h, CURLOPT_CAPATH, o.ca_dir->c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_transfer_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_transfer_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 262144L);
  for (const auto& header : headers) {
    const std::string line = header.name + ": " + header.value;
    t->request_headers = curl_slist_append(t->request_headers, line.c_str());
  }
  // The list is not copied by libcurl, so the Transfer owns it and frees it in its destructor,
  // after the handle is gone.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->request_headers);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_multi_add_handle(impl_->multi, h);
  const Id id = t->id;
  impl_->transfers.emplace(id, std::move(t));
  return id;
}

// Only leaves a note for `run_once`, so no handler is called from inside this method.
void TransferDriver::resume(Id id) {
  if (const auto it = impl_->transfers.find(id); it != impl_->transfers.end())
    it->second->resume_asked = true;
}

// Drops the transfer without calling `on_end`; an unknown id is ignored.
void TransferDriver::cancel(Id id) {
  if (const auto it = impl_->transfers.find(id); it != impl_->transfers.end()) impl_->remove(it);
}

void TransferDriver::run_once(std::chrono::milliseconds max_wait) {
  auto& transfers = impl_->transfers;
  const auto now = Clock::now();
  for (auto it = transfers.begin(); it != transfers.end();) {
    Transfer& t = *it->second;
    if (t.resume_asked && t.paused) {
      t.resume_asked = false;
      t.paused = false;
      t.last_activity = now;
      // May hand the held bytes to the handler right here; the handler runs on this thread either way.
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    // A paused transfer is exempt, since its silence is the handler's choice; the resume step
    // above restarts its clock.
    if (!t.paused && !t.stopped && now - t.last_activity > impl_->options.idle_timeout) {
      t.stopped = true;
      TransferHandler* handler = t.handler;
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.last_activity);
      // The iterator moves on before the erase invalidates the old position, and `handler` and
      // `waited` were copied out because `t` dies here.
      impl_->remove(it++);
      handler->on_end(std::unexpected("no data received for " + std::to_string(waited.count()) + " ms"));
      continue;
    }
    ++it;
  }
  int running = 0;
  curl_multi_poll(impl_->multi, nullptr, 0, static_cast<int>(max_wait.count()), nullptr);
  curl_multi_perform(impl_->multi, &running);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = transfers.end();
    for (auto i = transfers.begin(); i != transfers.end(); ++i) {
      if (i->second->easy == msg->easy_handle) it = i;
    }
    if (it == transfers.end()) continue;
    Transfer& t = *it->second;
    // Copied now because removing the handle invalidates `msg`.
    const CURLcode code = msg->data.result;
    // The handler ended this one itself, so it gets no `on_end`.
    if (t.stopped) {
      impl_->remove(it);
      continue;
    }
    std::expected<void, std::string> result;
    if (code != CURLE_OK) {
      // An HTTP status such as 404 does not come here: it counts as a completed transfer, and the
      // handler learns of it through `on_head`.
      result = std::unexpected(t.error[0] != '\0' ? std::string(t.error.data())
                                                  : std::string(curl_easy_strerror(code)));
    } else if (!t.head_delivered && !t.deliver_head()) {
      impl_->remove(it);
      continue;
    }
    TransferHandler* handler = t.handler;
    impl_->remove(it);
    // Called after removal, so the handler already sees this transfer gone from `active()`.
    handler->on_end(std::move(result));
  }
}

std::size_t TransferDriver::active() const {
  return impl_->transfers.size();
}

// Counts transfers that can make progress: a paused one is included once its resume has been asked
// for, even before `run_once` acts on it.
std::size_t TransferDriver::flowing() const {
  std::size_t n = 0;
  for (const auto& [id, t] : impl_->transfers) n += (!t->paused || t->resume_asked) ? 1 : 0;
  return n;
}

}  // namespace tarvel::net
