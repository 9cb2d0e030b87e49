// tarvel-library-bench [--runs N] [--pictures=one|each] [COUNT...]: the launcher's core path for one
// library command, from the store's answer to the page's text, with COUNT owned games (default 1,000,
// 10,000 and 100,000), beside baselines over the same text measured in the same run: a syntax pass of
// the one-pass reader that keeps no value, a parse into a JSON document, and the same request's transfer
// from a loopback store with nothing decoded. Each step is timed by the thread's CPU clock, the median of
// the runs, and printed as MB/s of the answer's text. `--pictures=each` gives every game its own
// pictures (a real store's library); `one` (the default) gives every other game the same capsule, as
// the local store does. Exits non-zero when a baseline or a step fails.

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvel/api/client.hpp"
#include "tarvel/api/endpoints.hpp"
#include "tarvel/api/request.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/json/text_reader.hpp"
#include "tarvel/net/worker_pool.hpp"
#include "tarvel/offline/account.hpp"
#include "tarvel/offline/cache.hpp"
#include "tarvel/offline/cached.hpp"
#include "tarvel/offline/cached_read.hpp"
#include "tarvel/offline/images.hpp"
#include "tarvel/records/answers.hpp"
#include "tarvel/records/library.hpp"
#include "tarvel/testing/http_server.hpp"
#include "tarvel/testing/recording_sink.hpp"
#include "tarvel/testing/temp_dir.hpp"
#include "tarvel/testing/test_clocks.hpp"

namespace {

using namespace tarvel;

class Person final : public offline::PersonSource {
 public:
  std::optional<offline::SignedInPerson> signed_in_person() override {
    return offline::SignedInPerson{"bench-person", "Bench"};
  }
};

class Token final : public api::TokenSource {
 public:
  std::expected<std::optional<std::string>, api::RequestError> access_token() override {
    return std::optional<std::string>("bench-token");
  }
  std::expected<std::optional<std::string>, api::RequestError> token_rejected(std::string_view) override {
    return std::optional<std::string>{};
  }
};

class NoWait final : public api::Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds) override {}
};

// As the local store makes its extra games: a few words and a number for a title, a grant, one build.
records::LibraryResponse make_library(std::size_t count, bool own_pictures, const std::string& media) {
  static constexpr std::array<std::string_view, 8> kFirst = {"Amber", "Brass", "Cinder", "Drift",
                                                             "Ember", "Frost", "Gale",   "Harbor"};
  static constexpr std::array<std::string_view, 6> kSecond = {"Keep", "Run", "Tide", "Forge", "Vale", "Watch"};
  records::LibraryResponse library;
  library.items.reserve(count);
  for (std::size_t n = 1; n <= count; ++n) {
    const std::string number = std::to_string(n);
    records::LibraryEntry entry;
    std::optional<std::string> icon;
    std::optional<std::string> capsule;
    if (own_pictures) {
      icon = media + "/icon-" + number + ".png";
      capsule = media + "/capsule-" + number + ".png";
    } else if (n % 2 == 0) {
      capsule = media + "/tidepool-capsule.png";
    }
    entry.game = {"extra-" + number, "extra-game-" + number,
                  std::string(kFirst[n % kFirst.size()]) + " " + std::string(kSecond[n / 8 % kSecond.size()]) +
                      " " + number,
                  icon, capsule};
    entry.ownership = records::Ownership{records::OwnershipSource::Grant, "2026-03-01T00:00:00Z", false};
    entry.channels["linux-x64"] = {{records::GameChannel::Stable, "extra-build-" + number, "1.0." + number}};
    if (n % 10 == 0) {
      entry.playtime.total_seconds = n * 60;
      entry.playtime.last_played_at = "2026-01-01T00:00:00Z";
    }
    library.items.push_back(std::move(entry));
  }
  return library;
}

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Step {
  std::string name;
  // Runs once; false when the step failed.
  std::function<bool()> run;
  std::vector<double> seconds{};
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "tarvel-library-bench: %s\n", why.c_str());
  std::exit(1);
}

int measure(std::size_t count, int runs, bool own_pictures) {
  testing::TempDir dir;
  testing::HttpServer server;
  const std::string text = json::to_compact_text(make_library(count, own_pictures, server.base_url() + "/media"));
  server.set_default("GET", "/api/v1/library", testing::Answer::json(text));
  server.set_fallback(testing::Answer::text("none", 404));

  api::ApiConfig config;
  config.base_url = server.base_url();
  config.allow_http_loopback = true;
  auto client = api::build_api_client(config, std::make_shared<Token>(), std::make_shared<NoWait>());
  if (!client) fail("no API client");
  auto account = std::make_shared<offline::OfflineAccount>(
      offline::OfflineAccountParts{.cache_folder = dir / "cache",
                                   .image_cache_mib = 200,
                                   .people = std::make_shared<Person>(),
                                   .api = *client,
                                   .events = std::make_shared<testing::RecordingSink>(),
                                   .clock = std::make_shared<testing::SetClock>(),
                                   // Pictures the store doesn't have: each is asked for once, in the
                                   // background, and then paused (the clock stands still).
                                   .workers = std::make_shared<net::WorkerPool>(1),
                                   .device_id = "bench",
                                   .offline_mode = false,
                                   .auth = nullptr,
                                   .settings_path = dir / "settings.json"});
  const std::string key = offline::cache::people_key("bench-person", "library");
  const api::ApiRequest request{.client = *client,
                                .method = "GET",
                                .url = api::api_endpoint_url(**client, {"library"}),
                                .retry = true,
                                .token = api::TokenUse::Required,
                                .max_answer_bytes = api::kMaxListAnswerBytes};

  // What each step hands the next, kept between steps so only the step itself is timed.
  std::optional<records::LibraryResponse> record;
  std::string reply;
  std::size_t pictures = 0;
  std::vector<Step> steps{
      {"baseline: syntax pass, no values kept",
       [&] {
         json::TextReader reader(text);
         return reader.skip_value() && reader.peek() == -1;
       }},
      {"baseline: parse into a JSON document",
       [&] {
         auto document = nlohmann::json::parse(text, nullptr, false);
         return !document.is_discarded();
       }},
      {"baseline: loopback transfer, not decoded",
       [&] {
         auto answer = api::send_api_request(request);
         return answer && answer->body.size() == text.size();
       }},
      {"baseline: the answer's text written atomically", [&] {
         return folders::write_file_atomic(dir / "plain.json", text).has_value();
       }},
      {"decode and check the record",
       [&] {
         auto decoded = api::decode_body<records::LibraryResponse>(text);
         if (!decoded) return false;
         record = std::move(*decoded);
         return record->items.size() == count;
       }},
      {"cache file written from the record", [&] {
         return account->cache()
             .write_with(key, "2026-12-15T00:00:00Z", [&](json::TextWriter& w) { json::write_value(w, *record); })
             .has_value();
       }},
      {"picture addresses looked up", [&] {
         auto urls = offline::images::collect_image_urls(*record);
         pictures = urls.size();
         offline::account::prefetch_image_urls(*account, std::move(urls));
         return pictures == (own_pictures ? 2 * count : (count > 1 ? 1U : 0U));
       }},
      {"page's text (re-encoded)", [&] {
         reply = json::to_compact_text(*record);
         return reply.size() >= text.size();
       }},
      {"whole command: fetch, decode, cache, page's text", [&] {
         auto answer = offline::account::library(*account);
         if (!answer) return false;
         const std::string page = offline::cached_json(*answer);
         return answer->data.items.size() == count && page.size() > text.size();
       }},
  };
  for (int run = 0; run < runs; ++run) {
    for (Step& step : steps) {
      const double start = thread_seconds();
      const bool ok = step.run();
      step.seconds.push_back(thread_seconds() - start);
      if (!ok) fail(std::to_string(count) + " games: \"" + step.name + "\" failed");
    }
  }
  const double megabytes = static_cast<double>(text.size()) / 1e6;
  std::printf("%zu games, %.2f MB answer, %s pictures, median of %d runs (thread CPU)\n", count, megabytes,
              own_pictures ? "own" : "shared", runs);
  for (Step& step : steps) {
    std::sort(step.seconds.begin(), step.seconds.end());
    const double median = step.seconds[step.seconds.size() / 2];
    std::printf("  %-52s %9.1f ms %9.1f MB/s\n", step.name.c_str(), median * 1e3,
                median > 0 ? megabytes / median : 0.0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool own_pictures = false;
  std::vector<std::size_t> counts;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--pictures=each") {
      own_pictures = true;
    } else if (arg == "--pictures=one") {
      own_pictures = false;
    } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string_view::npos) {
      counts.push_back(std::strtoull(argv[i], nullptr, 10));
    } else {
      fail("usage: tarvel-library-bench [--runs N] [--pictures=one|each] [COUNT...]");
    }
  }
  if (counts.empty()) counts = {1000, 10000, 100000};
  for (const std::size_t count : counts) measure(std::max<std::size_t>(count, 1), runs, own_pictures);
  return 0;
}
