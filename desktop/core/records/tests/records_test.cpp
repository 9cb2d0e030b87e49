// Every record of the store's API: the object form, the positional form, a missing required member with
// its exact text and place, and write-then-read round trips through all three writers.

#include <gtest/gtest.h>

#include <string>

#include "tarvel/records/answers.hpp"

namespace tarvel::records {
namespace {

using json::from_json_text;

// One record type's test data. The samples are brace-initialised in this order, so moving a member
// here would silently swap texts of the same type in every test below.
template <class T>
struct Sample {
  T value;
  std::string object;      // reads as `value`, members out of declaration order
  std::string positional;  // reads as `value`
  std::string missing;     // lacks a required member
  std::string missing_error;
};

// Reads the two hand-written forms and compares them with the value, then checks the exact error
// for the incomplete text. The hand-written texts matter because a JSON name misspelled in
// describe would be wrong in reader and writer alike, and a round trip alone would still pass.
template <class T>
void check(const char* name, const Sample<T>& s) {
  // Adds the record's name to each failure below; otherwise they would all point at the same lines
  // of this template.
  SCOPED_TRACE(name);
  auto object = from_json_text<T>(s.object);
  ASSERT_TRUE(object) << object.error().text();
  EXPECT_EQ(*object, s.value);
  auto positional = from_json_text<T>(s.positional);
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(*positional, s.value);
  auto missing = from_json_text<T>(s.missing);
  // Must stop here on success, since the next line asks for an error that would not exist.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), s.missing_error);

  // The three writers are the compact text, the indented text and the JSON value turned into text.
  // Each is judged only by whether it reads back as an equal value, so member order and spacing
  // may differ between them without failing.
  for (const std::string& written : {json::to_compact_text(s.value), json::to_indented_text(s.value),
                                     json::value_to_text(json::to_json_value(s.value))}) {
    auto back = from_json_text<T>(written);
    ASSERT_TRUE(back) << written << ": " << back.error().text();
    EXPECT_EQ(*back, s.value) << written;
  }
}

// Shared pieces of texts and values.
const Price kPrice{PriceModel::TestPaid, "9 coins"};
// The object texts list their members in an order other than the declared one, which shows that
// names and not places decide where a value goes.
const char kPriceText[] = R"({"display":"9 coins","model":"test-paid"})";
const Requirements kMin{"Linux", "x86-64", 4096, "any", 2048};
// The quotes inside the gpu text make the writers escape them; in the raw string below, the
// backslashes belong to the JSON.
const Requirements kRec{"Linux 6", "8 cores", 16384, "\"big\"", 4096};
const char kMinText[] = R"({"storageMb":2048,"gpu":"any","memoryMb":4096,"cpu":"x86-64","os":"Linux"})";
const char kRecPositional[] = R"(["Linux 6","8 cores",16384,"\"big\"",4096])";
const SaveLocation kLocation{"{home}/.acme", {"*.sav", "slot?/**"}, {"*.tmp"}};
const char kLocationText[] = R"({"exclude":["*.tmp"],"include":["*.sav","slot?/**"],"root":"{home}/.acme"})";
// std::string(64, 'a') has the length of a SHA-256 digest in hex. The text below is built with the
// same call, so the two cannot differ in length.
const SaveRevision kRevision{"r2", "main", "r1", std::string(64, 'a'), 1234, "PC", "2026-01-02T03:04:05Z"};
const std::string kRevisionText =
    R"({"createdAt":"2026-01-02T03:04:05Z","deviceName":"PC","size":1234,"sha256":")" + std::string(64, 'a') +
    R"(","parentId":"r1","slot":"main","id":"r2"})";
// The icon address is none and kGameText leaves iconUrl out altogether, so each use of the pair
// also checks that an object may omit an optional member.
const LibraryGame kGame{"g1", "star-fox", "Star Fox", std::nullopt, "https://img/c.png"};
const char kGameText[] =
    R"({"title":"Star Fox","capsuleUrl":"https://img/c.png","slug":"star-fox","id":"g1"})";

// Goes from the small records to GameDetail, which is built from them. An error about a missing
// member carries the column of the closing brace, because only there is it certain that the member
// will not come: {"model":"free"} is 16 characters long, so the column is 16.
TEST(Records, GameDetailAndItsParts) {
  check("Price", Sample<Price>{kPrice, kPriceText, R"(["test-paid","9 coins"])", R"({"model":"free"})",
                               "missing field `display` at line 1 column 16"});
  // The incomplete text lacks both altText and captionsUrl, but only altText is reported, as
  // captionsUrl is optional.
  check(
      "Media",
      Sample<Media>{
          {"m1", MediaKind::Trailer, "https://t/v.mp4", "alt", "https://t/c.vtt"},
          R"({"captionsUrl":"https://t/c.vtt","altText":"alt","url":"https://t/v.mp4","kind":"trailer","id":"m1"})",
          R"(["m1","trailer","https://t/v.mp4","alt","https://t/c.vtt"])",
          R"({"id":"m1","kind":"icon","url":"u"})",
          "missing field `altText` at line 1 column 35"});
  check("AgeRating",
        Sample<AgeRating>{{"PEGI", 12, {"violence", "in-game-purchases"}},
                          R"({"descriptors":["violence","in-game-purchases"],"rating":12,"system":"PEGI"})",
                          R"(["PEGI",12,["violence","in-game-purchases"]])",
                          R"({"system":"PEGI","rating":12})",
                          "missing field `descriptors` at line 1 column 29"});
  check("Requirements", Sample<Requirements>{kMin, kMinText, R"(["Linux","x86-64",4096,"any",2048])",
                                             R"({"os":"Linux","cpu":"x86-64","gpu":"any","storageMb":2048})",
                                             "missing field `memoryMb` at line 1 column 58"});
  // The object text gives one tier as an array and the other as an object, since each nested
  // record may choose its own form. Column 86 of the incomplete text is 11 characters up to the
  // minimum, 74 of kMinText and the closing brace.
  check("PlatformRequirements",
        Sample<PlatformRequirements>{
            {kMin, kRec},
            std::string(R"({"recommended":)") + kRecPositional + R"(,"minimum":)" + kMinText + "}",
            std::string("[") + kMinText + "," + kRecPositional + "]",
            std::string(R"({"minimum":)") + kMinText + "}",
            "missing field `recommended` at line 1 column 86"});
  check("UnityNames", Sample<UnityNames>{{"Acme", "Game"},
                                         R"({"product":"Game","company":"Acme"})",
                                         R"(["Acme","Game"])",
                                         R"({"product":"Game"})",
                                         "missing field `company` at line 1 column 18"});
  check("SaveLocation",
        Sample<SaveLocation>{kLocation, kLocationText, R"(["{home}/.acme",["*.sav","slot?/**"],["*.tmp"]])",
                             R"({"root":"r","include":[]})", "missing field `exclude` at line 1 column 25"});
  // The Windows entry is an all-default SaveLocation. It is still written in full, with an empty
  // root and two empty lists, because none of its members may be missing when it is read back.
  const CloudSaves saves{true, UnityNames{"Acme", "Game"}, {{"linux-x64", kLocation}, {"windows-x64", {}}}};
  check("CloudSaves",
        Sample<CloudSaves>{
            saves,
            std::string(R"({"platforms":{"windows-x64":["",[],[]],"linux-x64":)") + kLocationText +
                R"(},"unity":{"company":"Acme","product":"Game"},"enabled":true})",
            std::string(R"([true,["Acme","Game"],{"linux-x64":)") + kLocationText +
                R"(,"windows-x64":{"root":"","include":[],"exclude":[]}}])",
            R"({"unity":null,"platforms":{}})", "missing field `enabled` at line 1 column 29"});

  // The second picture's kind is Other because the object text calls it "hologram", while the
  // positional text says "other"; both must give the same value. The release time is none, which
  // the object text omits and the positional text writes as null.
  const GameDetail detail{"g1",
                          "star-fox",
                          "Star Fox",
                          "A fox.",
                          "# Fox\nin *space*",
                          {{"m1", MediaKind::Screenshot, "https://img/1.png", "", std::nullopt},
                           {"m2", MediaKind::Other, "https://img/2.png", "two", std::nullopt}},
                          {"ESRB", 10, {}},
                          {{"linux-x64", {kMin, kRec}}},
                          {"linux-x64", "windows-x64"},
                          kPrice,
                          std::nullopt,
                          {false, std::nullopt, {}}};
  const std::string requirements = std::string(R"({"linux-x64":[)") + kMinText + "," + kRecPositional + "]}";
  // The object text also holds a member "rating" that GameDetail does not have, with an array and
  // an object nested in it: the reader must skip the whole value and carry on after it. The media
  // items mix both forms, some as four-element arrays without captionsUrl. In the last text, empty
  // strings, lists and maps count as present, so only cloudSaves is missing; releasedAt is absent
  // as well but optional.
  check(
      "GameDetail",
      Sample<GameDetail>{
          detail,
          R"({"cloudSaves":{"enabled":false,"platforms":{}},"rating":{"x":[1,{"y":null}]},"price":)" +
              std::string(kPriceText) + R"(,"platforms":["linux-x64","windows-x64"],"systemRequirements":)" +
              requirements +
              R"(,"ageRating":{"system":"ESRB","rating":10,"descriptors":[]},"media":[["m1","screenshot","https://img/1.png",""],{"id":"m2","kind":"hologram","url":"https://img/2.png","altText":"two"}],"descriptionMd":"# Fox\nin *space*","short":"A fox.","title":"Star Fox","slug":"star-fox","id":"g1"})",
          R"(["g1","star-fox","Star Fox","A fox.","# Fox\nin *space*",[["m1","screenshot","https://img/1.png","",null],["m2","other","https://img/2.png","two"]],["ESRB",10,[]],)" +
              requirements + R"(,["linux-x64","windows-x64"],["test-paid","9 coins"],null,[false,null,{}]])",
          R"({"id":"g1","slug":"s","title":"t","short":"","descriptionMd":"","media":[],"ageRating":["E",0,[]],"systemRequirements":{},"platforms":[],"price":["free",""]})",
          "missing field `cloudSaves` at line 1 column 157"});
}

// Covers the Page template with two item types. Each Page sample nests the item text checked just
// before it, so a fault in an item shows up first under the item's own name.
TEST(Records, PagesNewsStoreAndProfile) {
  const NewsPost post{"n1", "g1", "Patch 2", "**Fixed**", "2026-02-03T04:05:06Z"};
  const char kPostText[] =
      R"({"publishedAt":"2026-02-03T04:05:06Z","bodyMd":"**Fixed**","title":"Patch 2","gameId":"g1","id":"n1"})";
  check("NewsPost",
        Sample<NewsPost>{post, kPostText, R"(["n1","g1","Patch 2","**Fixed**","2026-02-03T04:05:06Z"])",
                         R"({"id":"n1","gameId":"g1","title":"t","publishedAt":null})",
                         "missing field `bodyMd` at line 1 column 56"});
  // The second post has no publishedAt: left out in the object text, null in the array. An empty
  // object is refused at column 2, so a page without items is an error and does not pass for an
  // empty last page.
  check("Page<NewsPost>",
        Sample<Page<NewsPost>>{{{post, {"n2", "g1", "", "", std::nullopt}}, "c2"},
                               std::string(R"({"nextCursor":"c2","items":[)") + kPostText +
                                   R"(,{"id":"n2","gameId":"g1","title":"","bodyMd":""}]})",
                               std::string("[[") + kPostText + R"(,["n2","g1","","",null]],"c2"])",
                               "{}",
                               "missing field `items` at line 1 column 2"});

  // "plan9" is not one of the contract's platforms and must be kept, as this list holds plain
  // texts. The release date has no time part, which is accepted because the text is not parsed.
  const GameSummary summary{
      "g1",   "star-fox",  "Star Fox", "A fox.", std::nullopt, "https://img/i.png", {"linux-x64", "plan9"},
      kPrice, "2025-12-01"};
  const std::string summary_text =
      std::string(R"({"releasedAt":"2025-12-01","price":)") + kPriceText +
      R"(,"platforms":["linux-x64","plan9"],"iconUrl":"https://img/i.png","short":"A fox.","title":"Star Fox","slug":"star-fox","id":"g1"})";
  check(
      "GameSummary",
      Sample<GameSummary>{
          summary, summary_text,
          R"(["g1","star-fox","Star Fox","A fox.",null,"https://img/i.png",["linux-x64","plan9"],{"model":"test-paid","display":"9 coins"},"2025-12-01"])",
          R"({"id":"g","slug":"s","title":"t","short":"","platforms":[]})",
          "missing field `price` at line 1 column 59"});
  check("Page<GameSummary>",
        Sample<Page<GameSummary>>{{{summary}, std::nullopt},
                                  R"({"items":[)" + summary_text + R"(],"nextCursor":null})",
                                  "[[" + summary_text + "],null]",
                                  R"({"nextCursor":null})",
                                  "missing field `items` at line 1 column 19"});

  check("PublisherOrg", Sample<PublisherOrg>{{"o1", "Acme", "owner"},
                                             R"({"role":"owner","name":"Acme","id":"o1"})",
                                             R"(["o1","Acme","owner"])",
                                             R"({"id":"o1","name":"Acme"})",
                                             "missing field `role` at line 1 column 25"});
  // publisherOrgs may be empty but not absent, so in the last text its [] is accepted and email is
  // the one member reported.
  check(
      "Me",
      Sample<Me>{
          {"sub-1", "Ann", "ann@example.org", {{"o1", "Acme", "owner"}}},
          R"({"publisherOrgs":[["o1","Acme","owner"]],"email":"ann@example.org","name":"Ann","sub":"sub-1"})",
          R"(["sub-1","Ann","ann@example.org",[{"id":"o1","name":"Acme","role":"owner"}]])",
          R"({"sub":"s","name":"n","publisherOrgs":[]})",
          "missing field `email` at line 1 column 41"});
}

// Builds the library from its parts up to the whole answer, then the claim's answer. Several
// samples use values that differ from a struct's defaults, such as a beta access of true, so that
// a member the reader failed to fill would show as a difference.
TEST(Records, LibraryAndClaims) {
  check("LibraryGame",
        Sample<LibraryGame>{kGame, kGameText, R"(["g1","star-fox","Star Fox",null,"https://img/c.png"])",
                            R"({"id":"g1","title":"t","iconUrl":null})",
                            "missing field `slug` at line 1 column 38"});
  const Ownership ownership{OwnershipSource::Key, "2026-01-01T00:00:00Z", true};
  check("Ownership",
        Sample<Ownership>{
            ownership, R"({"betaAccess":true,"acquiredAt":"2026-01-01T00:00:00Z","source":"key"})",
            R"(["key","2026-01-01T00:00:00Z",true])", R"({"source":"claim","betaAccess":false})",
            "missing field `acquiredAt` at line 1 column 37"});
  // The positional text names its channel as {"beta":null}, so the object form of an enumeration
  // is also checked as a member of a record.
  check("ChannelBuild", Sample<ChannelBuild>{{GameChannel::Beta, "b7", "1.2.0-beta.1"},
                                             R"({"version":"1.2.0-beta.1","buildId":"b7","channel":"beta"})",
                                             R"([{"beta":null},"b7","1.2.0-beta.1"])",
                                             R"({"channel":"stable","version":"1"})",
                                             "missing field `buildId` at line 1 column 34"});
  // Named records: built inside the sample's braces, GCC 12 at -O2 takes their optional and string
  // members for uninitialised.
  const Playtime playtime{3600, "2026-03-01T10:00:00Z"};
  check("Playtime",
        Sample<Playtime>{playtime, R"({"lastPlayedAt":"2026-03-01T10:00:00Z","totalSeconds":3600})",
                         R"([3600,"2026-03-01T10:00:00Z"])", R"({"lastPlayedAt":null})",
                         "missing field `totalSeconds` at line 1 column 21"});
  // Two builds share the stable channel and have to come back in this order, and the Windows list
  // is empty but must remain as a key.
  const LibraryEntry entry{
      kGame,
      ownership,
      {{"linux-x64", {{GameChannel::Stable, "b1", "1.0"}, {GameChannel::Stable, "b0", "0.9"}}},
       {"windows-x64", {}}},
      {0, std::nullopt},
      true};
  // Windows comes before Linux in this text, yet the result equals the entry above because a
  // std::map orders its keys by itself. The two builds are given one as an array and one as an
  // object.
  const std::string entry_text =
      std::string(
          R"({"cloudSaves":true,"playtime":{"totalSeconds":0},"channels":{"windows-x64":[],"linux-x64":[["stable","b1","1.0"],{"channel":"stable","buildId":"b0","version":"0.9"}]},"ownership":["key","2026-01-01T00:00:00Z",true],"game":)") +
      kGameText + "}";
  // The incomplete text lacks ownership and channels, and only channels is reported, since
  // ownership is optional. Its column is 8 characters before the game, 81 of kGameText, 20 for
  // playtime, 19 for cloudSaves and the closing brace, 129 in all.
  check(
      "LibraryEntry",
      Sample<LibraryEntry>{
          entry, entry_text,
          std::string("[") + kGameText +
              R"(,{"source":"key","acquiredAt":"2026-01-01T00:00:00Z","betaAccess":true},{"linux-x64":[["stable","b1","1.0"],["stable","b0","0.9"]],"windows-x64":[]},[0,null],true])",
          std::string(R"({"game":)") + kGameText + R"(,"playtime":[0,null],"cloudSaves":false})",
          "missing field `channels` at line 1 column 129"});
  // "item" is an unknown name and is skipped without complaint; the error comes from "items" not
  // being there when the object closes at column 11.
  check("LibraryResponse", Sample<LibraryResponse>{{{entry, entry}},
                                                   "{\"items\":[" + entry_text + "," + entry_text + "]}",
                                                   "[[" + entry_text + "," + entry_text + "]]",
                                                   R"({"item":[]})",
                                                   "missing field `items` at line 1 column 11"});
  check("GameRef", Sample<GameRef>{{"g1", "star-fox", "Star Fox"},
                                   R"({"title":"Star Fox","slug":"star-fox","id":"g1"})",
                                   R"(["g1","star-fox","Star Fox"])",
                                   R"({"id":"g1","slug":"star-fox"})",
                                   "missing field `title` at line 1 column 29"});
  // "gift" is unknown and reads as Other, the same value the positional text gets from "other".
  // The round trip then passes with "other", not with the name first received.
  const OwnershipResponse claimed{{"g1", "s", "T"}, OwnershipSource::Other, "2026-01-01T00:00:00Z"};
  check("OwnershipResponse",
        Sample<OwnershipResponse>{
            claimed, R"({"acquiredAt":"2026-01-01T00:00:00Z","source":"gift","game":["g1","s","T"]})",
            R"([{"id":"g1","slug":"s","title":"T"},"other","2026-01-01T00:00:00Z"])",
            R"({"game":["g1","s","T"],"acquiredAt":""})", "missing field `source` at line 1 column 39"});
}

// Member names match by exact case: "Slots" and "URL" in the incomplete texts below are skipped as
// unknown, so slots and url are reported as missing.
TEST(Records, SavesErrorsPlaytimeAndBuilds) {
  // The incomplete text also omits parentId, which is optional, so the message names deviceName.
  check("SaveRevision", Sample<SaveRevision>{kRevision, kRevisionText,
                                             R"(["r2","main","r1",")" + std::string(64, 'a') +
                                                 R"(",1234,"PC","2026-01-02T03:04:05Z"])",
                                             R"({"id":"r","slot":"s","sha256":"x","size":0,"createdAt":"t"})",
                                             "missing field `deviceName` at line 1 column 59"});
  check("SaveSlot", Sample<SaveSlot>{{"main", kRevision},
                                     R"({"head":)" + kRevisionText + R"(,"slot":"main"})",
                                     R"(["main",)" + kRevisionText + "]",
                                     R"({"head":null})",
                                     "missing field `slot` at line 1 column 13"});
  // The second slot holds no revision. The object text omits its head and the positional text
  // gives null, and both must read as none.
  check("SaveSlotsResponse",
        Sample<SaveSlotsResponse>{
            {{{"main", kRevision}, {"extra", std::nullopt}}},
            R"({"slots":[{"slot":"main","head":)" + kRevisionText + R"(},{"slot":"extra"}]})",
            R"([[["main",)" + kRevisionText + R"(],["extra",null]]])",
            R"({"Slots":[]})",
            "missing field `slots` at line 1 column 12"});
  check("SaveRevisionUrlResponse", Sample<SaveRevisionUrlResponse>{
                                       {"https://store/r2.zip", "2026-01-02T04:00:00Z"},
                                       R"({"expiresAt":"2026-01-02T04:00:00Z","url":"https://store/r2.zip"})",
                                       R"(["https://store/r2.zip","2026-01-02T04:00:00Z"])",
                                       R"({"URL":"https://store/r2.zip","expiresAt":""})",
                                       "missing field `url` at line 1 column 45"});
  check("SaveUploadResponse",
        Sample<SaveUploadResponse>{
            {"r3", "https://store/put", "2026-01-02T04:00:00Z"},
            R"({"expiresAt":"2026-01-02T04:00:00Z","putUrl":"https://store/put","revisionId":"r3"})",
            R"(["r3","https://store/put","2026-01-02T04:00:00Z"])",
            R"({"revisionId":"r3","expiresAt":"t"})",
            "missing field `putUrl` at line 1 column 35"});
  check("ApiErrorBody", Sample<ApiErrorBody>{{"not-found", "No such game."},
                                             R"({"message":"No such game.","code":"not-found","detail":{}})",
                                             R"(["not-found","No such game."])",
                                             R"({"code":"x"})",
                                             "missing field `message` at line 1 column 12"});
  // The inner record reports its own error: {"code":"x"} ends at column 21, one before the outer
  // brace. The object text's requestId is unknown to this record and is skipped.
  check("ApiError",
        Sample<ApiError>{{{"not-found", "No such game."}},
                         R"({"error":{"message":"No such game.","code":"not-found"},"requestId":"q"})",
                         R"([["not-found","No such game."]])",
                         R"({"error":{"code":"x"}})",
                         "missing field `message` at line 1 column 21"});
  // Unlike the head of a SaveSlot, the head of a conflict is required, so an empty object is an
  // error here.
  check("SaveConflictHead", Sample<SaveConflictHead>{{kRevision},
                                                     R"({"head":)" + kRevisionText + "}",
                                                     "[" + kRevisionText + "]",
                                                     "{}",
                                                     "missing field `head` at line 1 column 2"});
  check("SaveConflict",
        Sample<SaveConflict>{{{"save-conflict", "Changed."}, {kRevision}},
                             R"({"conflict":{"head":)" + kRevisionText +
                                 R"(},"error":{"code":"save-conflict","message":"Changed."}})",
                             R"([["save-conflict","Changed."],[)" + kRevisionText + "]]",
                             R"({"conflict":{}})",
                             "missing field `head` at line 1 column 14"});
  check("PlaytimeResponse",
        Sample<PlaytimeResponse>{
            {3}, R"({"accepted":3})", "[3]", "{}", "missing field `accepted` at line 1 column 2"});
  // The key "aa" appears twice and the later address wins, because keys of a map are data; a
  // member repeated in a record is refused instead. answered_at is not described, so it stays none
  // through reading and writing and the array form has only two elements.
  check(
      "ChunkUrlsResponse",
      Sample<ChunkUrlsResponse>{
          {{{"aa", "https://cdn/aa"}, {"bb", "https://cdn/bb"}}, "2026-01-01T01:00:00Z"},
          R"({"urls":{"bb":"https://cdn/bb","aa":"https://cdn/x","aa":"https://cdn/aa"},"expiresAt":"2026-01-01T01:00:00Z"})",
          R"([{"aa":"https://cdn/aa","bb":"https://cdn/bb"},"2026-01-01T01:00:00Z"])",
          R"({"urls":{}})",
          "missing field `expiresAt` at line 1 column 11"});

  // The envelope's texts are only carried here, as reading does not check the signature. The
  // object text writes v as 1.0, which must be accepted as the whole number 1.
  const contracts::Envelope envelope{1, "build-2026-1", "build-manifest", "eyJhIjoxfQ", "c2ln"};
  check(
      "CurrentBuildResponse",
      Sample<CurrentBuildResponse>{
          {"b7", "1.2.0", envelope},
          R"({"manifest":{"sig":"c2ln","payload":"eyJhIjoxfQ","purpose":"build-manifest","kid":"build-2026-1","v":1.0},"version":"1.2.0","buildId":"b7"})",
          R"(["b7","1.2.0",[1,"build-2026-1","build-manifest","eyJhIjoxfQ","c2ln"]])",
          R"({"buildId":"b7","version":"1.2.0"})",
          "missing field `manifest` at line 1 column 34"});
}

// These records are sent to the store, yet they are read here as well, so the same check covers
// both directions.
TEST(Records, RequestBodiesAndQueries) {
  check("ChunkUrlsRequest", Sample<ChunkUrlsRequest>{{{"aa", "bb"}},
                                                     R"({"sha256s":["aa","bb"]})",
                                                     R"([["aa","bb"]])",
                                                     "{}",
                                                     "missing field `sha256s` at line 1 column 2"});
  const ReportedSession session{"s1", "g1", "2026-01-01T00:00:00.000Z", "2026-01-01T01:00:00.000Z", "d1"};
  // The missing deviceId is found when the session closes at column 68, before the list and the
  // report around it are finished.
  check(
      "PlaytimeReport",
      Sample<PlaytimeReport>{
          {{session}},
          R"({"sessions":[{"deviceId":"d1","endedAt":"2026-01-01T01:00:00.000Z","gameId":"g1","id":"s1","startedAt":"2026-01-01T00:00:00.000Z"}]})",
          R"([[["s1","g1","2026-01-01T00:00:00.000Z","2026-01-01T01:00:00.000Z","d1"]]])",
          R"({"sessions":[{"id":"s1","gameId":"g1","startedAt":"a","endedAt":"b"}]})",
          "missing field `deviceId` at line 1 column 68"});
  // No base revision is an explicit null in both texts. The size of 0 in the incomplete text
  // counts as present, so deviceName is what it lacks.
  check("SaveUploadRequest",
        Sample<SaveUploadRequest>{{std::nullopt, "ab", 0, "PC"},
                                  R"({"baseRevisionId":null,"deviceName":"PC","sha256":"ab","size":0})",
                                  R"([null,"ab",0,"PC"])",
                                  R"({"sha256":"ab","size":0})",
                                  "missing field `deviceName` at line 1 column 24"});
  // Neither value is a default of the struct (linux-x64 and stable), so a member left unread would
  // show. The array starts with the platform, following describe, although the object text starts
  // with the channel.
  check("CurrentBuildQuery",
        Sample<CurrentBuildQuery>{{contracts::Platform::WindowsX64, GameChannel::Internal},
                                  R"({"channel":"internal","platform":"windows-x64"})",
                                  R"(["windows-x64","internal"])",
                                  R"({"channel":"beta"})",
                                  "missing field `platform` at line 1 column 18"});
}

// GameChannel has no catch-all variant, so the error passes up through the build, the list, the
// map and the entry, and no partial library is returned. Column 97 is the closing quote of
// "nightly", well before the rest of the entry is read.
TEST(Records, OneUnknownChannelFailsTheWholeLibrary) {
  const auto library = from_json_text<LibraryResponse>(
      R"({"items":[{"game":{"id":"g","slug":"s","title":"t"},"channels":{"linux-x64":[{"channel":"nightly","buildId":"b","version":"1"}]},"playtime":{"totalSeconds":0},"cloudSaves":false}]})");
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().text(),
            "unknown variant `nightly`, expected one of `stable`, `beta`, `internal` at line 1 column 97");
}

// Gives each record type a plain function of the same signature, so that one table can hold
// readers of different types as pointers. Success is returned as "ok", which lets the table expect
// it like a message.
template <class T>
std::string read_error(std::string_view text) {
  auto result = from_json_text<T>(text);
  return result ? "ok" : result.error().text();
}

// Only captionsUrl and unity may be left off the positional form; every other optional member still
// needs its element, so an array that stops before it is too short.
TEST(Records, ShortPositionalFormsCountLeftOffMembers) {
  // The length in a message is the place at which a needed element was not found. GameSummary
  // stops after eight elements, so its ninth, releasedAt, is missing although it is optional. For
  // CloudSaves, [true] gives 2 and not 1, because the absent unity is counted before platforms is
  // found missing. Media is refused with three elements and accepted with four, where only
  // captionsUrl is absent. The column is that of the closing bracket.
  const struct {
    std::string (*read)(std::string_view);
    const char* text;
    const char* expected;
  } cases[] = {
      {&read_error<CloudSaves>, "[true]",
       "invalid length 2, expected struct CloudSaves with 3 elements at line 1 column 6"},
      {&read_error<Media>, R"(["m","icon","u"])",
       "invalid length 3, expected struct Media with 5 elements at line 1 column 16"},
      {&read_error<Media>, R"(["m","icon","u","a"])", "ok"},
      {&read_error<Page<NewsPost>>, "[[]]",
       "invalid length 1, expected struct Page with 2 elements at line 1 column 4"},
      {&read_error<GameSummary>, R"(["i","s","t","x",null,null,[],["free",""]])",
       "invalid length 8, expected struct GameSummary with 9 elements at line 1 column 42"},
      {&read_error<SaveSlot>, R"(["main"])",
       "invalid length 1, expected struct SaveSlot with 2 elements at line 1 column 8"},
      {&read_error<SaveSlotsResponse>, "[]",
       "invalid length 0, expected struct SaveSlotsResponse with 1 element at line 1 column 2"},
      {&read_error<GameDetail>, R"(["i","s","t","x","d",[],["E",0,[]],{},[],["free",""]])",
       "invalid length 10, expected struct GameDetail with 12 elements at line 1 column 53"},
      {&read_error<LibraryGame>, R"(["g","s","t"])",
       "invalid length 3, expected struct LibraryGame with 5 elements at line 1 column 13"},
      {&read_error<LibraryEntry>, R"([["g","s","t",null,null]])",
       "invalid length 1, expected struct LibraryEntry with 5 elements at line 1 column 25"},
      {&read_error<Playtime>, "[0]",
       "invalid length 1, expected struct Playtime with 2 elements at line 1 column 3"},
      {&read_error<NewsPost>, R"(["n","g","t","b"])",
       "invalid length 4, expected struct NewsPost with 5 elements at line 1 column 17"},
      {&read_error<SaveRevision>, R"(["r","s",null,"x",0,"PC"])",
       "invalid length 6, expected struct SaveRevision with 7 elements at line 1 column 25"},
      {&read_error<UnityNames>, R"(["Acme"])",
       "invalid length 1, expected struct UnityNames with 2 elements at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

// Errors arise in the order of the text, and reading stops at the first one. In the first row
// error is missing too, but the empty conflict closes at column 14, before the outer object does.
// In the second the null for error fails at column 13, before conflict is reached. In the last
// both members are missing and error, the first of the two, is named.
TEST(Records, NestedErrorsComeBeforeTheEnclosingRecordsOwn) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"({"conflict":{}})", "missing field `head` at line 1 column 14"},
      {R"({"error":null,"conflict":{}})",
       "invalid type: null, expected struct ApiErrorBody at line 1 column 13"},
      {"{}", "missing field `error` at line 1 column 2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(from_json_text<SaveConflict>(c.text).error().text(), c.expected) << c.text;
  // Null stands for none only where a member is optional. A required record refuses it, and below
  // a list does too, so null is not read as an empty list.
  EXPECT_EQ(from_json_text<OwnershipResponse>(R"({"game":null})").error().text(),
            "invalid type: null, expected struct GameRef at line 1 column 12");
  EXPECT_EQ(from_json_text<SaveSlotsResponse>(R"({"slots":null})").error().text(),
            "invalid type: null, expected a sequence at line 1 column 13");
  // The second name is refused as soon as it ends, at column 29, before its value is read. The
  // first value was null, so having seen a member is tracked apart from whether it holds anything.
  EXPECT_EQ(from_json_text<LibraryEntry>(R"({"ownership":null,"ownership":null})").error().text(),
            "duplicate field `ownership` at line 1 column 29");
}

// Other records skip names they do not know; the envelope refuses them. The unknown name fails at
// once, before its value, and the message lists the names that are allowed. The upper limit in the
// message for v, 2^53 - 1, is the largest whole number up to which a double holds each one
// exactly.
TEST(Records, TheManifestIsReadStrictly) {
  const struct {
    const char* manifest;
    const char* expected;
  } cases[] = {
      {R"({"v":1,"kid":"k","purpose":"p","payload":"x","sig":"s","extra":1})",
       "unknown field `extra`, expected one of `v`, `kid`, `purpose`, `payload`, `sig` at line 1 column 102"},
      {R"({"v":1,"kid":"k","purpose":"p","payload":"x"})", "missing field `sig` at line 1 column 85"},
      {R"({"v":-1,"kid":"k","purpose":"p","payload":"x","sig":"s"})", "negative number at line 1 column 47"},
      {R"({"v":"1","kid":"k","purpose":"p","payload":"x","sig":"s"})",
       "invalid type: string \"1\", expected a whole number from 0 to 2^53 - 1 at line 1 column 48"},
      {R"([1,"k","p"])", "invalid length 3, expected struct Envelope with 5 elements at line 1 column 51"},
  };
  for (const auto& c : cases) {
    // The text before the manifest is 40 characters long, so each expected column is 40 plus the
    // place within the manifest: -1 ends at character 7, giving 47, and the three-element array
    // closes at 11, giving 51. Changing this prefix shifts every column in the table.
    const std::string text = std::string(R"({"buildId":"b","version":"1","manifest":)") + c.manifest + "}";
    EXPECT_EQ(from_json_text<CurrentBuildResponse>(text).error().text(), c.expected) << text;
  }
}

}  // namespace
}  // namespace tarvel::records
