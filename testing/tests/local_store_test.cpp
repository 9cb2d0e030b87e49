// The local store program as the launcher meets it: its answers over TLS on 127.0.0.1, checked with
// libcurl against the files it writes (authority, public keys) and with the launcher's own readers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tarvel/auth/id_token.hpp"
#include "tarvel/auth/records.hpp"
#include "tarvel/contracts/build_manifest.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/contracts/launcher_update.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/records/answers.hpp"
#include "tarvel/testing/fake_openid_provider.hpp"
#include "tarvel/testing/process.hpp"
#include "tarvel/testing/temp_dir.hpp"

#include "curl_call.hpp"

namespace tarvel::testing {
namespace {

using contracts::Purpose;

// Runs the local store program as a child process and judges it from outside, by its HTTPS answers
// and by the files in its folder. A starting Store collects the name=value lines the program
// prints until "ready", and the helpers find addresses, keys, state and log through those names.
// Where a test needs a user it signs in with the PKCE flow and sends the access token as a bearer
// header. Options given at start and gate files written while the program runs make it hold,
// stall, delay or fail chosen answers.
constexpr std::string_view kRedirect = "http%3A%2F%2F127.0.0.1%3A5000%2Fcallback";

/// One running store program and a client that trusts its authority.
class Store {
 public:
  explicit Store(std::vector<std::string> args = {}) {
    // The program gets a folder inside this object's own temporary directory, so stores running
    // side by side share no files.
    args.push_back("--folder=" + (folder_.path() / "store").string());
    auto child = ChildProcess::start({.program = TARVEL_LOCAL_STORE_PATH, .args = args});
    if (!child) ADD_FAILURE() << child.error();
    child_.emplace(std::move(*child));
    // Stops at "ready", or when no further line can be read; the 60 seconds apply to each line,
    // not to the whole start. Requests may be sent only after this loop, because the addresses
    // come from it.
    while (auto line = child_->read_line(std::chrono::seconds(60))) {
      if (*line == "ready") break;
      const auto eq = line->find('=');
      if (eq != std::string::npos) printed_[line->substr(0, eq)] = line->substr(eq + 1);
    }
  }
  ~Store() {
    // Stopping the program here, in the destructor body, comes before the members are destroyed,
    // so its folder is still there while it shuts down.
    if (child_) {
      EXPECT_EQ(child_->kill(SIGTERM).exit_code, 0);  // SIGTERM is a clean stop
    }
  }

  // A name that was not printed gives an empty string, so a bad start shows up as failing requests
  // and not as an exception from the map.
  std::string at(const std::string& name) const { return printed_.count(name) ? printed_.at(name) : ""; }
  std::string api(std::string_view path) const { return at("api") + std::string(path); }
  // Takes the printed name of a file, such as "state" or "log", not a path.
  std::optional<std::string> file(const std::string& name) const { return read_file(at(name)); }

  // A body that is set, even an empty one, makes this a POST; std::nullopt makes it a GET. Passing
  // `method` replaces the method word only.
  Reply call(const std::string& url, const std::optional<std::string>& body = std::nullopt,
             const std::vector<std::string>& headers = {}, const char* method = nullptr) const {
    return curl_call(url, at("ca"), body, headers, 20000L, method);
  }

  Reply authorize(std::string_view client, std::string_view state, std::string_view method = "S256") const {
    // Client, state and method go into the query unencoded, so they must be URL-safe. The
    // challenge belongs to kVerifier, which the token request has to send later.
    return call(at("issuer") + "/authorize?response_type=code&client_id=" + std::string(client) +
                "&redirect_uri=" + std::string(kRedirect) + "&state=" + std::string(state) +
                "&nonce=N1&code_challenge=" + std::string(kChallenge) +
                "&code_challenge_method=" + std::string(method));
  }

  /// Signs in as a launcher does (the client id from "/auth/desktop"); the token answer.
  auth::TokenResponse sign_in() const {
    const auto desktop = nlohmann::json::parse(call(at("api") + "/auth/desktop").body);
    EXPECT_EQ(desktop.at("issuer"), at("issuer"));
    const std::string client = desktop.at("clientId");
    // The code is bound to the client, redirect and challenge sent here; the token request below
    // repeats the first two and proves the third with the verifier.
    const auto approved = authorize(client, "S1");
    EXPECT_EQ(approved.status, 302) << approved.body;
    const auto fields = form_fields(approved.location.substr(approved.location.find('?') + 1));
    EXPECT_EQ(form_field(fields, "state"), "S1");
    const auto reply = call(at("issuer") + "/token",
                            "grant_type=authorization_code&code=" + form_field(fields, "code").value_or("") +
                                "&redirect_uri=" + std::string(kRedirect) + "&client_id=" + client +
                                "&code_verifier=" + std::string(kVerifier));
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto tokens = auth::read_token_response(reply.body);
    EXPECT_TRUE(tokens) << reply.body;
    // After a failed expectation the caller gets an empty answer and goes on, so tests assert the
    // optional tokens before they dereference them.
    return tokens ? *tokens : auth::TokenResponse{};
  }

  // Reads the key file the program wrote and keeps the keys for one purpose. If the list can't be
  // read, the expectation fails and an empty list is used, so a later signature check has no key
  // to succeed with.
  contracts::TrustedKeyMap keys(Purpose purpose) const {
    const auto listed = contracts::read_trusted_keys_json(file("trusted-keys").value_or(""));
    EXPECT_TRUE(listed);
    return contracts::keys_for_purpose(listed.value_or(std::vector<contracts::TrustedKey>{}), purpose);
  }

  /// A libcurl handle for `url` that trusts the store's authority and gives up after `timeout_ms`.
  CURL* handle_for(const std::string& url, long timeout_ms) const {
    // The caller owns the handle and must clean it up.
    CURL* handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_CAINFO, at("ca").c_str());  // copied by libcurl
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
    return handle;
  }

  /// The first `limit` bytes of a download, taken without waiting for more.
  std::string fetch_prefix(const std::string& url, std::size_t limit) const {
    struct Sink {
      std::string bytes;
      std::size_t limit;
    } sink{{}, limit};
    CURL* handle = handle_for(url, 20000L);
    // The unary plus turns the lambda into a plain function pointer; curl_easy_setopt is variadic
    // and would otherwise be passed the closure object itself.
    curl_easy_setopt(
        handle, CURLOPT_WRITEFUNCTION,
        +[](char* data, std::size_t size, std::size_t count, void* to) -> std::size_t {
          auto& into = *static_cast<Sink*>(to);
          // The piece that reaches the limit is appended whole, so the result is exactly `limit`
          // long only when the server stops there.
          into.bytes.append(data, size * count);
          return into.bytes.size() >= into.limit ? 0 : size * count;  // 0 ends the transfer
        });
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    // Refusing the last piece makes libcurl end with a write error, so that code is the expected
    // outcome. A server that stalls before the limit gives a time-out instead and fails here.
    EXPECT_EQ(curl_easy_perform(handle), CURLE_WRITE_ERROR) << url;
    curl_easy_cleanup(handle);
    return sink.bytes;
  }

  /// The transfer's own outcome (a GET, or a POST of `form`), for the answers that never come.
  CURLcode transfer(const std::string& url, long timeout_ms,
                    const std::optional<std::string>& form = {}) const {
    CURL* handle = handle_for(url, timeout_ms);
    // libcurl keeps only the pointer to these bytes; the form outlives the transfer, which ends
    // before this method returns.
    if (form) curl_easy_setopt(handle, CURLOPT_POSTFIELDS, form->c_str());
    const CURLcode code = curl_easy_perform(handle);
    curl_easy_cleanup(handle);
    return code;
  }

  // The file is read anew on each call. If it can't be read, the result is JSON null, which makes
  // the comparisons fail without a parse error.
  nlohmann::json state() const { return nlohmann::json::parse(file("state").value_or("null")); }

  // One JSON object per line of the log file, oldest first as the file has them. It is read anew
  // on each call, so a test can poll it; an unreadable log gives an empty list.
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> lines;
    const std::string text = file("log").value_or("");
    std::size_t at = 0;
    while (at < text.size()) {
      const auto end = text.find('\n', at);
      lines.push_back(nlohmann::json::parse(text.substr(at, end - at)));
      at = end + 1;
    }
    return lines;
  }

 private:
  // Declared first and so destroyed last, after the child process object that works in it.
  TempDir folder_;
  std::optional<ChildProcess> child_;
  std::map<std::string, std::string> printed_;
};

std::string bearer(const auth::TokenResponse& tokens) {
  return "Authorization: Bearer " + tokens.access_token;
}

TEST(LocalStore, SignsInOnlyWhatACarefulServiceWould) {
  Store store;
  // Refused before any code is handed out: another client, no state, a plain challenge.
  EXPECT_EQ(store.authorize("someone-else", "S").status, 400);
  // The client id is the valid one here and in the next request, so the empty state and then the
  // plain method are what gets refused.
  EXPECT_EQ(store.authorize("tarvel-local", "").status, 400);
  EXPECT_EQ(store.authorize("tarvel-local", "S", "plain").status, 400);

  const auto tokens = store.sign_in();
  // Guards the dereferences of both optional tokens below.
  ASSERT_TRUE(tokens.id_token && tokens.refresh_token);
  // The ID token verifies against the key set, which holds the one key made at start.
  const auto jwks = auth::read_jwks(store.call(store.at("issuer") + "/jwks").body);
  ASSERT_TRUE(jwks);
  EXPECT_EQ(jwks->keys.size(), 1u);
  auto parsed = auth::parse_id_token(*tokens.id_token);
  ASSERT_TRUE(parsed);
  // Has to be read before the next step, which moves the parsed token away.
  EXPECT_EQ(parsed->alg, auth::IdTokenAlgorithm::ES256);
  const auto claims = auth::verify_id_token_signature(std::move(*parsed), *jwks);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->string_claim("nonce"), "N1");

  // Refresh tokens rotate: the old one is spent.
  const std::string refresh =
      "grant_type=refresh_token&client_id=tarvel-local&refresh_token=" + *tokens.refresh_token;
  // The same form is sent again two lines further down; only the first use of the refresh token
  // may succeed.
  const auto renewed = store.call(store.at("issuer") + "/token", refresh);
  EXPECT_EQ(renewed.status, 200);
  EXPECT_EQ(store.call(store.at("issuer") + "/token", refresh).status, 400);

  // The person's routes want a token the service handed out.
  EXPECT_EQ(store.call(store.api("/api/v1/me")).status, 401);
  EXPECT_EQ(store.call(store.api("/api/v1/me"), std::nullopt, {"Authorization: Bearer forged"}).status, 401);
  const auto me = json::from_json_text<records::Me>(
      store.call(store.api("/api/v1/me"), std::nullopt, {bearer(tokens)}).body);
  ASSERT_TRUE(me);
  // The profile and the ID token must name the same person, since the access token came from the
  // same sign-in.
  EXPECT_EQ(me->sub, claims->string_claim("sub"));
}

TEST(LocalStore, ClaimInstallAndPlaytimeFollowTheLibrary) {
  Store store;
  const auto tokens = store.sign_in();
  const auto auth = std::vector<std::string>{bearer(tokens)};
  // Asks the service anew on each call, so the same lambda shows the library before the claim,
  // after it and after the playtime report. Entries are keyed by slug.
  const auto library = [&] {
    auto answer = json::from_json_text<records::LibraryResponse>(
        store.call(store.api("/api/v1/library"), std::nullopt, auth).body);
    EXPECT_TRUE(answer);
    std::map<std::string, records::LibraryEntry> by_slug;
    for (auto& entry : answer.value_or(records::LibraryResponse{}).items) by_slug[entry.game.slug] = entry;
    return by_slug;
  };
  EXPECT_EQ(library().size(), 1u);  // the gift

  // Not in the library yet: no build for it.
  const std::string current = "/api/v1/games/lantern-keep/builds/current?channel=stable&platform=linux-x64";
  // The same request succeeds after the claim below, so this refusal depends on ownership and not
  // on the address.
  EXPECT_EQ(store.call(store.api(current), std::nullopt, auth).status, 403);
  // The empty string as body makes this a POST; std::nullopt would send a GET.
  EXPECT_EQ(store.call(store.api("/api/v1/games/northwind-rally/claim"), "", auth).status, 403);  // not free
  const auto claimed = store.call(store.api("/api/v1/games/lantern-keep/claim"), "", auth);
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  EXPECT_TRUE(json::from_json_text<records::OwnershipResponse>(claimed.body));
  const auto entries = library();
  ASSERT_TRUE(entries.contains("lantern-keep"));
  ASSERT_EQ(entries.at("lantern-keep").channels.at("linux-x64").size(), 1u);

  // The build is signed by the key the store wrote out, and by no built-in one.
  const auto build = json::from_json_text<records::CurrentBuildResponse>(
      store.call(store.api(current), std::nullopt, auth).body);
  ASSERT_TRUE(build);
  // The library and the current-build route have to agree on which build the channel points to.
  EXPECT_EQ(build->build_id, entries.at("lantern-keep").channels.at("linux-x64")[0].build_id);
  const auto envelope = build->manifest.to_json_value();
  // The failure is the expected result: the built-in keys must not vouch for a build signed by a
  // store made for tests.
  EXPECT_FALSE(
      contracts::BuildManifest::verify_signed(contracts::trusted_keys_for(Purpose::BuildManifest), envelope));
  const auto manifest = contracts::BuildManifest::verify_signed(store.keys(Purpose::BuildManifest), envelope);
  ASSERT_TRUE(manifest) << manifest.error().fmt();
  // More than two chunks, so that the request for links below covers a real list.
  EXPECT_GT(manifest->chunk_count, 2u);

  // Chunk links: short-lived, signed, ranged; none for a chunk of another build.
  std::vector<std::string> shas;
  for (const auto& f : manifest->files) {
    for (const auto& c : f.chunks) shas.push_back(c.sha256);
  }
  nlohmann::json ask = {{"sha256s", shas}};
  // Has the shape of a SHA-256 in hex, 64 characters, but names no chunk of this build. The
  // request must still succeed and simply leave it out, which is why the number of links equals
  // the number of real hashes.
  ask["sha256s"].push_back(std::string(64, 'a'));
  const auto links = json::from_json_text<records::ChunkUrlsResponse>(
      store
          .call(store.api("/api/v1/builds/" + build->build_id + "/chunk-urls"), ask.dump(),
                {bearer(tokens), "Content-Type: application/json"})
          .body);
  ASSERT_TRUE(links);
  EXPECT_EQ(links->urls.size(), shas.size());
  std::string sha;  // the first chunk of the biggest file
  // Starting from 0 with a strict comparison skips empty files, so front() is never called on the
  // chunk list of a file of size 0.
  std::uint64_t biggest = 0;
  for (const auto& f : manifest->files) {
    if (f.size > biggest) {
      biggest = f.size;
      sha = f.chunks.front().sha256;
    }
  }
  // Sent without the bearer header: the signed link alone grants the download.
  const auto whole = store.call(links->urls.at(sha));
  EXPECT_EQ(contracts::encoding::sha256_hex(whole.body), sha);
  const auto tail = store.call(links->urls.at(sha), std::nullopt, {"Range: bytes=1000-"});
  EXPECT_EQ(tail.status, 206);
  // "bytes=1000-" leaves out the first 1000 bytes, numbered 0 to 999.
  EXPECT_EQ(tail.body, whole.body.substr(1000));
  std::string forged = links->urls.at(sha);
  // Changes just the last character and always to a different one, '0' to '1' and anything else to
  // '0', so the link keeps its length but no longer matches its signature.
  forged.back() = forged.back() == '0' ? '1' : '0';
  EXPECT_EQ(store.call(forged).status, 403);

  // A session reported twice counts once.
  const nlohmann::json report = {{"sessions",
                                  {{{"id", "s-1"},
                                    {"gameId", manifest->game_id},
                                    {"startedAt", "2026-03-05T10:00:00.000Z"},
                                    {"endedAt", "2026-03-05T10:01:30.500Z"},
                                    {"deviceId", "d-1"}}}}};
  // The identical report is posted twice; the session id is what lets the store accept 1 the first
  // time and 0 the second.
  for (const std::uint64_t accepted : {1u, 0u}) {
    const auto answer = store.call(store.api("/api/v1/playtime"), report.dump(),
                                   {bearer(tokens), "Content-Type: application/json"});
    EXPECT_EQ(json::from_json_text<records::PlaytimeResponse>(answer.body)
                  .value_or(records::PlaytimeResponse{})
                  .accepted,
              accepted);
  }
  // From 10:00:00.000 to 10:01:30.500 is 90.5 seconds, counted as 90 whole ones. Counting the
  // repeat too would have given about twice that. The end time loses its fraction as well.
  EXPECT_EQ(library().at("lantern-keep").playtime.total_seconds, 90u);
  EXPECT_EQ(library().at("lantern-keep").playtime.last_played_at, "2026-03-05T10:01:30Z");
  // ... and the folder shows that it was reported twice.
  EXPECT_EQ(store.state()["sessionReports"], (nlohmann::json{{"s-1", 2}}));
  // The folder's state is keyed by game id, unlike the library map above, which is keyed by slug.
  EXPECT_EQ(store.state()["playtime"][manifest->game_id]["totalSeconds"], 90);

  // The log shows the ranged storage request, sent without a token, and the API calls with one.
  bool ranged = false;
  bool library_with_token = false;
  int reports_naming_s1 = 0;
  for (const auto& line : store.log()) {
    // The comparison adds 1 for each playtime line whose list of sessions is exactly s-1. Both
    // posts count, although the second was not accepted.
    if (line["path"] == "/api/v1/playtime") reports_naming_s1 += line["sessions"] == nlohmann::json{"s-1"};
    // Only the request for the tail used this range, so its line has to show status 206 and no
    // bearer token.
    if (line["server"] == "storage" && line["range"] == "bytes=1000-")
      ranged = line["status"] == 206 && line["bearer"] == false;
    if (line["server"] == "api" && line["path"] == "/api/v1/library" && line["bearer"] == true)
      library_with_token = true;
  }
  EXPECT_TRUE(ranged);
  EXPECT_TRUE(library_with_token);
  EXPECT_EQ(reports_naming_s1, 2);
}

TEST(LocalStore, KeepsEveryCommittedSaveInItsFolder) {
  Store store;
  const auto tokens = store.sign_in();
  const std::vector<std::string> auth = {bearer(tokens), "Content-Type: application/json"};
  const std::string saves = store.api("/api/v1/games/tidepool/saves/default");
  // Announce, PUT and commit one archive; the commit's status.
  const auto upload = [&](const std::string& archive, const std::optional<std::string>& base) {
    // The announcement gives the revision this save builds on, the archive's hash and size, and
    // the device name. The answer holds the address for the bytes and the id to commit.
    const auto announced = json::from_json_text<records::SaveUploadResponse>(
        store
            .call(saves + "/uploads",
                  json::to_compact_text(records::SaveUploadRequest{
                      base, contracts::encoding::sha256_hex(archive), archive.size(), "desk"}),
                  auth)
            .body);
    EXPECT_TRUE(announced);
    // Status 0 can't be mistaken for an HTTP answer, so the checks on the returned status fail as
    // well.
    if (!announced) return std::pair<long, std::string>{0, ""};
    // Sent to the given address without the access token. The bytes are accepted even for the save
    // that is refused later, since the conflict is only decided at the commit.
    EXPECT_EQ(store.call(announced->put_url, archive, {}, "PUT").status, 200);
    return std::pair{store.call(saves + "/revisions/" + announced->revision_id + "/commit", "", auth).status,
                     announced->revision_id};
  };
  EXPECT_EQ(store.state()["revisions"], nlohmann::json::array());  // written at start already
  const auto [first_status, first] = upload(std::string("PK\x03\x04one", 7), std::nullopt);
  const auto [second_status, second] = upload("PK two", first);
  // Names the first revision as its base again, but the second has become the head by now, so the
  // commit must answer 409.
  const auto [stale_status, stale] = upload("PK stale", first);
  EXPECT_EQ(first_status, 200);
  EXPECT_EQ(second_status, 200);
  EXPECT_EQ(stale_status, 409);

  const auto state = store.state();
  // The refused commit leaves no trace in the state: two revisions, with the second as head.
  ASSERT_EQ(state["revisions"].size(), 2u) << state.dump();
  EXPECT_EQ(state["revisions"][0]["id"], first);
  EXPECT_EQ(state["revisions"][0]["game"], "tidepool");
  EXPECT_EQ(state["revisions"][1]["parentId"], first);
  EXPECT_EQ(state["revisions"][1]["deviceName"], "desk");
  EXPECT_EQ(state["heads"], (nlohmann::json{{"tidepool", {{"default", second}}}}));
  // Each committed revision is kept as <id>.zip and holds the uploaded bytes unchanged.
  EXPECT_EQ(read_file(std::filesystem::path(store.at("saves")) / (first + ".zip")),
            std::string("PK\x03\x04one", 7));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(store.at("saves")) / (stale + ".zip")));
}

TEST(LocalStore, AStalledChunkIsResumedFromWhereItStopped) {
  constexpr std::size_t kStall = 50000;  // off the TLS record size, so a missing stall shows
  Store store({"--stall-chunks=" + std::to_string(kStall)});
  const auto tokens = store.sign_in();
  const auto build = json::from_json_text<records::CurrentBuildResponse>(
      store
          .call(store.api("/api/v1/games/tidepool/builds/current?channel=stable&platform=linux-x64"),
                std::nullopt, {bearer(tokens)})
          .body);
  ASSERT_TRUE(build);
  const auto manifest = contracts::BuildManifest::verify_signed(store.keys(Purpose::BuildManifest),
                                                                build->manifest.to_json_value());
  ASSERT_TRUE(manifest);
  // Ordered by size, so the first entry is the smallest chunk and the last the biggest. Of chunks
  // with equal size the last one seen stays.
  std::map<std::uint64_t, std::string> by_size;  // chunk size -> sha
  for (const auto& f : manifest->files) {
    for (const auto& c : f.chunks) by_size[c.size] = c.sha256;
  }
  // The test needs one chunk longer than the stall and one shorter; these two checks stop it if
  // the game's content no longer offers both.
  ASSERT_GT(by_size.rbegin()->first, kStall);
  ASSERT_LT(by_size.begin()->first, kStall);
  const std::string big = by_size.rbegin()->second;
  const std::string small = by_size.begin()->second;
  const auto links = json::from_json_text<records::ChunkUrlsResponse>(
      store
          .call(store.api("/api/v1/builds/" + build->build_id + "/chunk-urls"),
                nlohmann::json{{"sha256s", {big, small}}}.dump(), {bearer(tokens)})
          .body);
  ASSERT_TRUE(links);

  // The first request of the long chunk stops after the stall's bytes; the next one, ranged from
  // there, brings the rest. The short chunk comes whole at once.
  const std::string head = store.fetch_prefix(links->urls.at(big), kStall);
  // fetch_prefix() keeps whole pieces, so a server that sent on past the stall would normally
  // overshoot 50000 and fail here.
  EXPECT_EQ(head.size(), kStall);
  const auto rest =
      store.call(links->urls.at(big), std::nullopt, {"Range: bytes=" + std::to_string(kStall) + "-"});
  EXPECT_EQ(rest.status, 206);
  // Hashing both parts joined shows that the resumed range starts exactly where the first stopped,
  // with no gap or overlap.
  EXPECT_EQ(contracts::encoding::sha256_hex(head + rest.body), big);
  EXPECT_EQ(contracts::encoding::sha256_hex(store.call(links->urls.at(small)).body), small);
}

/// The game as a launcher installs it: its script, and where (below $HOME) its cloud-save rules look.
struct FetchedGame {
  std::string script;
  // Relative to the home directory, without a leading slash, so that it can be joined to any home.
  std::string save_folder;
};

// Signs in by itself and returns an empty game after a failed step. The ASSERT macros can't be
// used in a function that returns a value, hence each EXPECT followed by a check and an early
// return.
FetchedGame fetch_game(const Store& store) {
  const auto tokens = store.sign_in();
  const auto auth = std::vector<std::string>{bearer(tokens)};
  const auto detail =
      json::from_json_text<records::GameDetail>(store.call(store.api("/api/v1/games/tidepool")).body);
  EXPECT_TRUE(detail);
  if (!detail) return {};
  const std::string root = detail->cloud_saves.platforms.at("linux-x64").root;
  EXPECT_TRUE(root.starts_with("{home}/"));

  const auto build = json::from_json_text<records::CurrentBuildResponse>(
      store
          .call(store.api("/api/v1/games/tidepool/builds/current?channel=stable&platform=linux-x64"),
                std::nullopt, auth)
          .body);
  EXPECT_TRUE(build);
  if (!build) return {};
  const auto manifest = contracts::BuildManifest::verify_signed(store.keys(Purpose::BuildManifest),
                                                                build->manifest.to_json_value());
  EXPECT_TRUE(manifest);
  if (!manifest) return {};
  const std::string exe = manifest->launch.exe;
  // "{home}/" is 7 characters long, so "{home}/a/b" becomes "a/b".
  FetchedGame game{{}, root.substr(7)};
  for (const auto& f : manifest->files) {
    // Only the file that the manifest launches is downloaded; other files of the build are passed
    // over.
    if (f.path != exe) continue;
    EXPECT_TRUE(f.executable);
    std::vector<std::string> shas;
    for (const auto& c : f.chunks) shas.push_back(c.sha256);
    const auto links = json::from_json_text<records::ChunkUrlsResponse>(
        store
            .call(store.api("/api/v1/builds/" + build->build_id + "/chunk-urls"),
                  nlohmann::json{{"sha256s", shas}}.dump(), auth)
            .body);
    EXPECT_TRUE(links);
    if (!links) return {};
    // The links are looked up by hash, so the pieces have to be joined in the manifest's chunk
    // order, which `shas` preserves.
    for (const auto& sha : shas) game.script += store.call(links->urls.at(sha)).body;
  }
  // Also catches a manifest whose launch file is missing from its file list, as the loop then adds
  // nothing.
  EXPECT_FALSE(game.script.empty());
  return game;
}

/// The game's script written into `home`, runnable; its path.
std::filesystem::path install_game(const TempDir& home, const FetchedGame& game) {
  // A newly written file normally lacks the execute permission, so it is added before the path is
  // returned to be run.
  const auto file = home.write("game.sh", game.script);
  ::chmod(file.c_str(), 0755);
  return file;
}

TEST(LocalStore, TheGameRunsAndSavesWhereItsRulesLook) {
  Store store({"--game-seconds=1"});
  const auto fetched = fetch_game(store);
  TempDir home;
  const auto game = install_game(home, fetched);
  // With HOME set to the temporary directory, the script's save lands there and not in the home of
  // whoever runs the tests.
  const auto ran = run_process({.program = game.string(), .env = {{"HOME", home.path().string()}}});
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->exited_ok()) << ran->err;
  // The path comes from the cloud-save rules in the store's answer, while the file comes from the
  // script, so finding it shows that the two agree.
  const auto save = read_file(home / fetched.save_folder / "progress.sav");
  ASSERT_TRUE(save);
  EXPECT_TRUE(save->starts_with("played ")) << *save;
}

// A test acts while a held game runs and a waiting answer is unsent, however slow the machine, then lets
// each go.
TEST(LocalStore, AHeldGameEndsAndAWaitingAnswerGoesOnlyWhenTheTestLetsThem) {
  Store store({"--hold-games"});
  const auto fetched = fetch_game(store);
  TempDir home;
  auto game = ChildProcess::start(
      {.program = install_game(home, fetched).string(), .env = {{"HOME", home.path().string()}}});
  ASSERT_TRUE(game) << game.error();
  // Waiting for this line makes sure the game has started before the test checks that no save
  // exists yet.
  EXPECT_EQ(game->read_line(), "Tidepool is running");
  const auto save = home / fetched.save_folder / "progress.sav";
  EXPECT_FALSE(std::filesystem::exists(save));

  // Meanwhile a request the gate makes wait: logged, unanswered while other requests are answered.
  const std::filesystem::path folder = store.at("folder");
  // The unnamed stream is closed at the end of the statement, so the rule is in the file before
  // the request is sent.
  std::ofstream(folder / "gate") << "wait /api/v1/games/tidepool\n";
  // Written by the asking thread and read by this one, hence atomic; 0 means that no answer has
  // come yet.
  std::atomic<long> waited{0};
  // The call blocks until the gate opens, so it needs its own thread. Its 20-second time-out
  // limits how long the steps before the removal may take.
  std::thread asking([&] { waited = store.call(store.api("/api/v1/games/tidepool")).status; });
  // A request is logged when it arrives, not when it is answered, so this shows that the waiting
  // one has reached the store.
  const auto logged = [&] {
    for (const auto& line : store.log())
      if (line["path"] == "/api/v1/games/tidepool") return true;
    return false;
  };
  while (!logged()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(store.call(store.api("/api/v1/games")).status, 200);
  // Checked after another request was answered in full, so the store was free to reply and still
  // held this one back.
  EXPECT_EQ(waited.load(), 0);
  // Removing the file releases the waiting request; the join after it makes sure that its status
  // is stored before it is read.
  std::filesystem::remove(folder / "gate");
  asking.join();
  EXPECT_EQ(waited.load(), 200);

  // The file's existence is the signal, so it is created empty.
  std::ofstream{folder / "end-game"};
  const auto ended = game->wait();
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(folder / "end-game"));  // the next game waits again
  // The save that was absent while the game was held has to be there once it has ended.
  const auto saved = read_file(save);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->starts_with("played ")) << *saved;
}

TEST(LocalStore, ListsPageAndTheUpdateIsOfferedOnlyWhenAsked) {
  Store plain;
  // `next` is the cursor for the following page, empty on the last one. Three games come as 2 and
  // 1, so the cursor after the first page is "2". The news starts with 2 items, and its page at
  // cursor 4 holds just 1.
  const struct {
    std::string path;
    long status;
    std::size_t items;
    std::optional<std::string> next;
  } pages[] = {
      {"/api/v1/games", 200, 2, "2"},
      {"/api/v1/games?cursor=2", 200, 1, std::nullopt},
      {"/api/v1/games?cursor=9", 400, 0, std::nullopt},
      {"/api/v1/games/lantern-keep/news", 200, 2, "2"},
      {"/api/v1/games/lantern-keep/news?cursor=4", 200, 1, std::nullopt},
      {"/api/v1/games/nowhere/news", 404, 0, std::nullopt},
  };
  for (const auto& page : pages) {
    const auto reply = plain.call(plain.api(page.path));
    EXPECT_EQ(reply.status, page.status) << page.path;
    // Only a 200 carries a list; the refused cursor and the unknown game end here.
    if (reply.status != 200) continue;
    const auto value = nlohmann::json::parse(reply.body);
    EXPECT_EQ(value["items"].size(), page.items) << page.path;
    // A JSON null marks the last page and is turned into std::nullopt to compare with the table.
    EXPECT_EQ(value["nextCursor"].is_null() ? std::nullopt : std::optional<std::string>(value["nextCursor"]),
              page.next);
  }
  const std::string check = "/api/v1/launcher/update?platform=linux&arch=x64&current=0.1.0&channel=stable";
  // 204 means that there is nothing to offer; the identical query gets 200 from the store started
  // with an update.
  EXPECT_EQ(plain.call(plain.api(check)).status, 204);

  Store offering({"--offer-update=0.3.0"});
  const auto offered = offering.call(offering.api(check));
  ASSERT_EQ(offered.status, 200);
  // Checked with the key listed for launcher updates, a different purpose from the key for build
  // manifests.
  const auto update = contracts::LauncherUpdate::verify_signed(offering.keys(Purpose::LauncherUpdate),
                                                               nlohmann::json::parse(offered.body));
  ASSERT_TRUE(update) << update.error().fmt();
  EXPECT_EQ(update->version, "0.3.0");
  const auto installer = offering.call(update->url);
  // The signed record states the size and hash, so the downloaded installer is measured against
  // both.
  EXPECT_EQ(installer.body.size(), update->size);
  EXPECT_EQ(contracts::encoding::sha256_hex(installer.body), update->sha256);
  EXPECT_EQ(offering
                .call(offering.api(
                    "/api/v1/launcher/update?platform=windows&arch=x64&current=0.1.0&channel=stable"))
                .status,
            204);
  // A launcher already at 0.3.0 is not offered the same version again.
  EXPECT_EQ(
      offering
          .call(offering.api("/api/v1/launcher/update?platform=linux&arch=x64&current=0.3.0&channel=stable"))
          .status,
      204);
}

TEST(LocalStore, HoldsOnlyTheNamedPartsUnanswered) {
  Store store({"--hold=library,identity"});
  // A held request is read and never answered: the client gives up, and the log says nothing was sent.
  const auto unanswered = [&](const std::string& url) {
    // Running into the one-second limit is the expected result here; any answer at all would make
    // this false.
    return store.transfer(url, 1000L) == CURLE_OPERATION_TIMEDOUT;
  };
  EXPECT_TRUE(unanswered(store.api("/api/v1/library")));
  EXPECT_TRUE(unanswered(store.at("issuer") + "/.well-known/openid-configuration"));
  // Holding the library must not hold the rest of the API, so other paths on the same server are
  // still answered.
  EXPECT_EQ(store.call(store.api("/api/v1/games")).status, 200);
  EXPECT_EQ(store.call(store.api("/auth/desktop")).status, 200);
  // Keyed by server name and path, for example "api /api/v1/games"; a later request for the same
  // path would replace the earlier status.
  std::map<std::string, int> status;
  for (const auto& line : store.log())
    status[line["server"].get<std::string>() + " " + line["path"].get<std::string>()] = line["status"];
  EXPECT_EQ(status["api /api/v1/library"], 0);
  EXPECT_EQ(status["id /.well-known/openid-configuration"], 0);
  EXPECT_EQ(status["api /api/v1/games"], 200);

  TempDir folder;
  auto unknown =
      ChildProcess::start({.program = TARVEL_LOCAL_STORE_PATH,
                           .args = {"--folder=" + folder.path().string(), "--hold=api,everything"}});
  ASSERT_TRUE(unknown) << unknown.error();
  // The program has to refuse the list of parts and exit by itself; this wait would not return if
  // it started serving.
  EXPECT_EQ(unknown->wait().exit_code, 2);
}

TEST(LocalStore, TheIdentityGateFailsWhatItsFileNames) {
  Store store;
  // Signing in comes before any gate is set, since it needs /token itself. It also accounts for
  // the first of the token requests counted at the end.
  const auto tokens = store.sign_in();
  ASSERT_TRUE(tokens.refresh_token);
  const std::string token_url = store.at("issuer") + "/token";
  const std::string discovery_url = store.at("issuer") + "/.well-known/openid-configuration";
  const std::string refresh =
      "grant_type=refresh_token&client_id=tarvel-local&refresh_token=" + *tokens.refresh_token;
  // Opening the stream truncates the file, so each rule replaces the one before, and closing it at
  // once puts the rule in place for the next request.
  const auto gate = [&](const std::string& rule) {
    std::ofstream(std::filesystem::path(store.at("folder")) / "id-gate") << rule << "\n";
  };

  struct Case {
    std::string mode;
    long status;
    std::string error;
  };
  for (const Case& c : {Case{"503", 503, "temporarily_unavailable"}, Case{"400", 400, "invalid_grant"}}) {
    SCOPED_TRACE(c.mode);
    gate(c.mode + " /token");
    // Sends the same refresh token each time. A refusal made by the gate must not spend it,
    // because the renewal at the end still needs it.
    const auto refused = store.call(token_url, refresh);
    EXPECT_EQ(refused.status, c.status);
    const auto record = auth::read_token_error(refused.body);
    ASSERT_TRUE(record) << refused.body;
    EXPECT_EQ(record->error, c.error);
    // Only the paths named are gated.
    EXPECT_EQ(store.call(discovery_url).status, 200);
  }
  gate("reset /token");
  // libcurl reports this code when the connection ends without a single byte of response.
  EXPECT_EQ(store.transfer(token_url, 20000L, refresh), CURLE_GOT_NOTHING);
  gate("hold /token");
  EXPECT_EQ(store.transfer(token_url, 1000L, refresh), CURLE_OPERATION_TIMEDOUT);

  // A delay answers the service's own answer late: the refresh token, never spent by the faults above,
  // is renewed.
  gate("delay=1200 /token");
  // A steady clock can't be set back or forward, so the measured wait holds even if the system
  // time changes.
  const auto sent = std::chrono::steady_clock::now();
  const auto renewed = store.call(token_url, refresh);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1200));
  EXPECT_EQ(renewed.status, 200) << renewed.body;

  // The sign-in, the two refusals, the reset, the hold and the late renewal.
  const auto logged = std::ranges::count_if(store.log(), [](const nlohmann::json& line) {
    return line["server"] == "id" && line["path"] == "/token";
  });
  // 1 + 2 + 1 + 1 + 1 = 6: requests that were cut off or never answered are logged too.
  EXPECT_EQ(logged, 6);
}

}  // namespace
}  // namespace tarvel::testing
