/*
 * Exercises the update client against a local test server: how the API base is chosen, how an
 * answer is fetched and accepted, how installer files are named and how a download reaches the
 * disk. Queued answers are consumed in order, so the order of the calls in a test decides which
 * answer each one meets. The download tests share a fixture with a server and a temporary folder,
 * and judge the result by the files left there as well as by the returned value.
 */
#include "tarvel/update/http.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "update_fixture.hpp"

namespace tarvel::update {
namespace {

using test::installer_bytes;
using test::linux_config;
using test::UpdateServer;
using testing::Answer;

// The lookup owns its map, so it may outlive the caller's. std::less<> lets find take the
// string_view without building a string.
EnvLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(UpdateApiBase, TakesOnlyALowerCaseHttpSchemeAndDropsEveryTrailingSlash) {
  const std::string builtin(kBuiltinApiBase);
  // An unset variable, an empty one, a scheme in capitals, another scheme and a byte that isn't
  // valid UTF-8 all fall back to the built-in base. A usable value loses its trailing slashes, all
  // three of them in the "v1///" row.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, builtin},
      {"", builtin},
      {"HTTPS://updates.example/api/v1", builtin},
      {"Http://updates.example", builtin},
      {"ftp://updates.example", builtin},
      {std::string("https://updates.example/\xff"), builtin},
      {"https://updates.example/api/v1///", "https://updates.example/api/v1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
  };
  for (const auto& [value, expected] : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    // The first case leaves the variable out of the map altogether, which is not the same as
    // setting it to an empty string.
    if (value) vars["TARVEL_LAUNCHER_API"] = *value;
    EXPECT_EQ(api_base(env_of(vars)), expected) << value.value_or("(unset)");
  }
}

TEST(UpdateCheck, AsksWithTheQueryAndAgentOnlyAndReadsTheAnswerByStatus) {
  UpdateServer s;
  const auto client = s.client();
  s.server.enqueue("GET", "/api/v1/launcher/update", Answer{.status = 204});
  s.server.enqueue("GET", "/api/v1/launcher/update", Answer::json("null"));
  s.server.enqueue("GET", "/api/v1/launcher/update", Answer{.status = 404});
  // The body is as long as the one in the next answer, yet the expected error is the status: a bad
  // status decides before the length of the body does.
  s.server.enqueue("GET", "/api/v1/launcher/update", Answer{.status = 500, .body = std::string(70'000, 'x')});
  // Valid JSON of 1 + 69,998 + 1 = 70,000 bytes, so only its length can be the reason for the
  // refusal, which is expected as a network error and not as a parse error.
  s.server.enqueue("GET", "/api/v1/launcher/update", Answer::json("[" + std::string(69'998, ' ') + "]"));
  s.server.enqueue("GET", "/api/v1/launcher/update", Answer::text("<html>"));

  auto none = fetch_update(client, linux_config());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // A 204 gives no value at all, while the JSON text null gives a value that is null. The second
  // still goes on to acceptance, where the table further down expects it to be refused as a
  // malformed envelope.
  auto null = fetch_update(client, linux_config());
  ASSERT_TRUE(null.has_value() && null->has_value());
  EXPECT_TRUE((*null)->is_null());
  EXPECT_EQ(fetch_update(client, linux_config()).error(), UpdateError::server(404));
  EXPECT_EQ(fetch_update(client, linux_config()).error(), UpdateError::server(500));
  const auto long_answer = fetch_update(client, linux_config()).error();
  EXPECT_EQ(long_answer.kind, UpdateErrorKind::Network);
  const auto not_json = fetch_update(client, linux_config()).error();
  EXPECT_EQ(not_json.kind, UpdateErrorKind::Untrusted);
  EXPECT_TRUE(not_json.message().starts_with("the update isn't signed by a trusted key: not JSON: "))
      << not_json.message();

  const auto sent = s.server.requests().front();
  // The whole target is compared, so any query parameter added to the request fails here.
  EXPECT_EQ(sent.target, "/api/v1/launcher/update?platform=linux&arch=x64&current=0.1.0&channel=stable");
  EXPECT_EQ(sent.header("User-Agent"), "tarvel-launcher/0.1.0");
  EXPECT_FALSE(sent.headers.has("Authorization"));
}

TEST(UpdateCheck, AnAnswerThatNeverComesIsANetworkFailureAfterTheHeadTimeOut) {
  UpdateServer s;
  // The answer is held back without end, so the test finishes only because the client's 150 ms
  // limit expires.
  s.server.enqueue("GET", "/api/v1/launcher/update", Answer{.status = 204, .delay = testing::kForever});
  const auto error = fetch_update(s.client(std::chrono::milliseconds(150)), linux_config()).error();
  EXPECT_EQ(error.kind, UpdateErrorKind::Network);
}

TEST(UpdateCheck, AnEnvelopeMemberGivenTwiceIsRefusedWhicheverComesLast) {
  UpdateServer s;
  const std::string good = s.signed_text(s.manifest("1.2.0", installer_bytes(10)));
  // The splices below cut off the opening brace and put a member in front of "kid"; they rely on
  // the envelope starting this way.
  ASSERT_TRUE(good.starts_with(R"({"kid")"));
  // A reader that keeps the first member sees a bad signature, one that keeps the last a good one.
  const std::string bad_sig = R"("sig":")" + std::string(86, 'A') + R"(",)";
  // Gives {"sig":"AAA…","kid":…} with the real signature following later in the same object. The
  // unchanged envelope is served first and must be accepted, which shows that the repeated member
  // alone causes the two refusals.
  const std::string twice = "{" + bad_sig + good.substr(1);
  const std::string kid_twice = R"({"kid":"build-2026-1",)" + good.substr(1);
  for (const std::string& body : {good, twice, kid_twice}) {
    s.server.enqueue("GET", "/api/v1/launcher/update", Answer::json(body));
  }
  const auto fetched = fetch_update(s.client(), linux_config());
  ASSERT_TRUE(fetched.has_value() && fetched->has_value());
  EXPECT_TRUE(accept_update(s.keys, **fetched, linux_config()).has_value());
  for (const char* member : {"sig", "kid"}) {
    const auto refused = fetch_update(s.client(), linux_config());
    ASSERT_FALSE(refused.has_value()) << member;
    EXPECT_EQ(refused.error(),
              UpdateError::untrusted("not JSON: duplicate field `" + std::string(member) + "`"));
  }
}

TEST(UpdateAcceptance, AppliesTheRulesInOrder) {
  UpdateServer s;
  const std::string bytes = installer_bytes(10);
  // The change is made before signing, so each payload carries a good signature and the refusal
  // comes from the rule under test.
  auto with = [&](std::function<void(nlohmann::json&)> change) {
    auto payload = s.manifest("1.2.0", bytes);
    change(payload);
    return nlohmann::json::parse(s.signed_text(payload));
  };
  struct Case {
    nlohmann::json answer;
    settings::Channel channel;
    std::string message;  // empty: accepted
  };
  // A stable launcher refuses a beta update, while a beta launcher takes both channels. An equal
  // version isn't newer. The largest size allowed is 2,147,483,648 bytes, and one byte more is
  // refused as invalid. A size of 0 or a capital letter in the hash already fails when the payload
  // is read, hence the "untrusted" wording.
  const Case cases[] = {
      {nlohmann::json(nullptr), settings::Channel::Stable,
       "the update isn't signed by a trusted key: envelope is malformed"},
      {with([](auto& p) { p["platform"] = "windows", p["arch"] = "arm64"; }), settings::Channel::Stable,
       "the update is for windows-arm64, not this launcher (linux-x64)"},
      {with([](auto& p) { p["channel"] = "beta"; }), settings::Channel::Stable,
       "the update is for beta, not this launcher (stable)"},
      {with([](auto& p) { p["channel"] = "beta"; }), settings::Channel::Beta, ""},
      {with([](auto&) {}), settings::Channel::Beta, ""},
      {with([](auto& p) { p["version"] = "0.1.0"; }), settings::Channel::Stable,
       "the update (0.1.0) isn't newer than this launcher (0.1.0)"},
      {with([](auto& p) { p["size"] = 2'147'483'648ULL; }), settings::Channel::Stable, ""},
      {with([](auto& p) { p["size"] = 2'147'483'649ULL; }), settings::Channel::Stable,
       "the update is invalid: size 2147483649 is out of range"},
      {with([](auto& p) { p["size"] = 0; }), settings::Channel::Stable,
       "the update isn't signed by a trusted key: invalid-size at size"},
      {with([](auto& p) { p["sha256"] = "A" + p["sha256"].template get<std::string>().substr(1); }),
       settings::Channel::Stable, "the update isn't signed by a trusted key: invalid-sha256 at sha256"},
  };
  for (const auto& c : cases) {
    auto accepted = accept_update(s.keys, c.answer, linux_config(c.channel));
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() isn't called on
      // an accepted update.
      EXPECT_TRUE(accepted.has_value()) << accepted.error().message();
    } else {
      ASSERT_FALSE(accepted.has_value()) << c.message;
      EXPECT_EQ(accepted.error().message(), c.message);
    }
  }
}

TEST(InstallerNames, KeepSafeCharactersAndFollowThePlatform) {
  // Replacement goes by character, not by byte: in the last row the backslash and the two-byte é
  // give one underscore each, two in all between 3 and x.
  const std::pair<std::string, std::string> versions[] = {
      {"1.2.0-beta.1+build.5", "1.2.0-beta.1_build.5"},
      {"1.2.0+build.7", "1.2.0_build.7"},
      {"1 2/3\\\xc3\xa9x", "1_2_3__x"},
  };
  for (const auto& [in, out] : versions) EXPECT_EQ(file_name_version(in), out) << in;
  contracts::LauncherUpdate update;
  update.version = "1.2.0+build.7";
  update.platform = contracts::LauncherPlatform::Windows;
  EXPECT_EQ(installer_file_name(update), "tarvel-launcher-1.2.0_build.7-setup.exe");
  // The partial name takes .part in place of .exe here, and in place of .AppImage for Linux below,
  // so an unfinished file never bears the installer's name.
  EXPECT_EQ(partial_file_name(update), "tarvel-launcher-1.2.0_build.7-setup.part");
  update.platform = contracts::LauncherPlatform::Macos;
  EXPECT_EQ(partial_file_name(update), "tarvel-launcher-1.2.0_build.7.app.tar.part");
  update.platform = contracts::LauncherPlatform::Linux;
  EXPECT_EQ(installer_file_name(update), "tarvel-launcher-1.2.0_build.7.AppImage");
  EXPECT_EQ(partial_file_name(update), "tarvel-launcher-1.2.0_build.7.part");
}

class InstallerDownload : public ::testing::Test {
 protected:
  // Validates the bare manifest without an envelope or signature, as download takes an update that
  // was already accepted. EXPECT is used because ASSERT can't stand in a function that returns a
  // value.
  contracts::LauncherUpdate signed_for(const std::string& bytes) {
    auto update = contracts::LauncherUpdate::validate(s.manifest("1.2.0", bytes));
    EXPECT_TRUE(update.has_value());
    return *update;
  }
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    // With the error code a missing folder reads as an empty list, so an empty result covers both
    // a folder that was never made and one that was tidied up.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir / "updates", ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  UpdateServer s;
  testing::TempDir dir;
};

TEST_F(InstallerDownload, TheExactBodyBecomesTheInstallerWithALastProgressOfTheWholeSize) {
  const std::string bytes = installer_bytes(1000);
  // Ten chunks of 100 bytes. The last progress call must report 1000 of 1000, and the folder must
  // hold the installer alone, with no partial file beside it.
  s.server.set_default("GET", "/dl/1.2.0", Answer{.body = bytes, .chunked = true, .chunk_size = 100});
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  auto done = download(s.client(), signed_for(bytes), dir / "updates",
                       [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); });
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->path, dir / "updates" / "tarvel-launcher-1.2.0.AppImage");
  EXPECT_EQ(testing::read_file(done->path), bytes);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{1000}, std::uint64_t{1000}));
  EXPECT_EQ(folder(), std::vector<std::string>{"tarvel-launcher-1.2.0.AppImage"});
  EXPECT_FALSE(s.server.requests_to("/dl/1.2.0").front().headers.has("Authorization"));
}

TEST_F(InstallerDownload, ABodyThatDiffersFromTheSignedOneLeavesNothing) {
  const std::string bytes = installer_bytes(1000);
  std::string flipped = bytes;
  // One flipped bit keeps the length at 1000, so only the hash can tell this body from the signed
  // one.
  flipped[500] = static_cast<char>(flipped[500] ^ 0x01);
  struct Case {
    Answer answer;
    std::string message;
  };
  const std::string prefix = "the download doesn't match the signed update: ";
  // One byte too many, one too few, the right length with the wrong content, and two statuses. The
  // 206 carries the complete correct body and is refused all the same.
  const Case cases[] = {
      {Answer{.body = bytes + "z"}, prefix + "more than the signed 1000 bytes"},
      {Answer{.body = bytes.substr(0, 999)}, prefix + "999 bytes, signed 1000"},
      {Answer{.body = flipped}, prefix + "sha256 " + contracts::encoding::sha256_hex(flipped) + ", signed " +
                                    contracts::encoding::sha256_hex(bytes)},
      {Answer{.status = 404, .body = "gone"}, "the update server answered 404"},
      {Answer{.status = 206, .body = bytes}, "the update server answered 206"},
  };
  for (const auto& c : cases) {
    s.server.enqueue("GET", "/dl/1.2.0", c.answer);
    std::uint64_t largest_file = 0;
    auto failed = download(s.client(), signed_for(bytes), dir / "updates", [&](std::uint64_t, std::uint64_t) {
      struct stat st {};
      // Looks at the partial file during the transfer. In the 1001-byte case its size must never
      // be seen above 1000, so the surplus isn't merely removed afterwards.
      if (::stat((dir / "updates" / "tarvel-launcher-1.2.0.part").c_str(), &st) == 0) {
        largest_file = std::max<std::uint64_t>(largest_file, static_cast<std::uint64_t>(st.st_size));
      }
    });
    ASSERT_FALSE(failed.has_value()) << c.message;
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_LE(largest_file, 1000U);
    EXPECT_TRUE(folder().empty()) << c.message;
  }
}

TEST_F(InstallerDownload, LinksPlantedAtThePartialOrFinalNameAreReplacedNotWrittenThrough) {
  const std::string bytes = installer_bytes(1000);
  s.server.set_default("GET", "/dl/1.2.0", Answer{.body = bytes});
  const auto victim = dir.write("victim", "precious");
  const auto partial = dir / "updates" / "tarvel-launcher-1.2.0.part";
  const auto installer = dir / "updates" / "tarvel-launcher-1.2.0.AppImage";
  // Each round plants one link to the victim file, first at the partial name and then at the final
  // one. The download must succeed both times and leave the victim's content alone.
  for (const auto& planted : {partial, installer}) {
    std::filesystem::create_directories(dir / "updates");
    std::filesystem::create_symlink(victim, planted);
    auto done = download(s.client(), signed_for(bytes), dir / "updates", {});
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(testing::read_file(victim), "precious") << planted;
    // symlink_status doesn't follow links; a link left at the installer's name would otherwise
    // pass as the regular file it points to.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(installer))) << planted;
    EXPECT_EQ(testing::read_file(installer), bytes);
    EXPECT_EQ(folder(), std::vector<std::string>{"tarvel-launcher-1.2.0.AppImage"});
    // The next round needs the name free, as create_symlink fails where a file already exists.
    std::filesystem::remove_all(dir / "updates");
  }
}

TEST_F(InstallerDownload, TheUpdatesFolderIsTheOwnersAlone) {
  const std::string bytes = installer_bytes(10);
  s.server.set_default("GET", "/dl/1.2.0", Answer{.body = bytes});
  ASSERT_TRUE(download(s.client(), signed_for(bytes), dir / "updates", {}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "updates").c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so the mode must be exactly 0700. The
  // download made this folder itself.
  EXPECT_EQ(st.st_mode & 07777, 0700U);
}

TEST_F(InstallerDownload, ARedirectIsFollowedAndABodyCutShortIsANetworkFailure) {
  const std::string bytes = installer_bytes(4000);
  s.server.enqueue("GET", "/dl/1.2.0", Answer::redirect("/storage/x"));
  s.server.enqueue("GET", "/storage/x", Answer{.body = bytes});
  auto done = download(s.client(), signed_for(bytes), dir / "updates", {});
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // Clears the first installer, so the empty folder expected at the end speaks for the cut
  // transfer.
  std::filesystem::remove(done->path);

  // The connection closes after 2000 of 4000 bytes. That is a network failure, unlike the complete
  // 999-byte answer above, which counts as a mismatch with the signed size.
  s.server.enqueue("GET", "/dl/1.2.0", Answer{.body = bytes, .close_after_bytes = 2000});
  auto cut = download(s.client(), signed_for(bytes), dir / "updates", {});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, UpdateErrorKind::Network);
  EXPECT_TRUE(folder().empty());
}

}  // namespace
}  // namespace tarvel::update
