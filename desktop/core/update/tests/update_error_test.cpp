/*
 * Pins down the kind, code and message of update errors, one table row per factory call, so that a
 * change to any of them shows up as a failed comparison. A single loop checks the rows against
 * their position in the table and gathers the codes for a final count.
 */
#include "tarvel/update/update_error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tarvel::update {
namespace {

TEST(UpdateError, EveryKindHasItsCodeAndSentence) {
  struct Case {
    UpdateError error;
    std::string_view code;
    std::string_view message;
  };
  // Row order matters: the loop compares each row's index with the numeric value of its kind, so a
  // new kind needs its row at the matching position.
  const Case cases[] = {
      {UpdateError::untrusted("signature does not verify"), "untrusted",
       "the update isn't signed by a trusted key: signature does not verify"},
      {UpdateError::wrong_target("windows-x64", "linux-x64"), "wrong-target",
       "the update is for windows-x64, not this launcher (linux-x64)"},
      {UpdateError::not_newer("0.0.9", "0.1.0"), "not-newer",
       "the update (0.0.9) isn't newer than this launcher (0.1.0)"},
      {UpdateError::invalid("size 2147483649 is out of range"), "invalid",
       "the update is invalid: size 2147483649 is out of range"},
      {UpdateError::mismatch("999 bytes, signed 1000"), "mismatch",
       "the download doesn't match the signed update: 999 bytes, signed 1000"},
      {UpdateError::network("couldn't connect"), "network", "network: couldn't connect"},
      {UpdateError::server(503), "server", "the update server answered 503"},
      {UpdateError::io("No space left on device"), "io", "No space left on device"},
      {UpdateError::busy("a game is running"), "busy", "not now: a game is running"},
      {UpdateError::package_managed(), "package-managed",
       "this launcher was installed from a package; update it with your package manager"},
      {UpdateError::unsupported("the launcher isn't running from an AppImage"), "unsupported",
       "self-update isn't possible here: the launcher isn't running from an AppImage"},
      {UpdateError::nothing_to_install(), "nothing-to-install", "no update has been downloaded"},
      {UpdateError::already_downloading(), "already-downloading", "an update is already being downloaded"},
      {UpdateError::cancelled(), "cancelled", "the download was cancelled"},
  };
  std::set<std::string_view> codes;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // For example, the server(503) row is at index 6, so its kind must have the value 6.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind), i);
    EXPECT_EQ(cases[i].error.code(), cases[i].code);
    EXPECT_EQ(cases[i].error.message(), cases[i].message);
    codes.insert(cases[i].error.code());
  }
  // The set drops repeats, so two kinds sharing a code, or a kind added to the count without a row
  // here, leave it too small.
  EXPECT_EQ(codes.size(), kUpdateErrorKinds);
}

}  // namespace
}  // namespace tarvel::update
