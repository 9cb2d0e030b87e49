/*
 * Checks the desktop entry that registers link schemes, its writing to disk, and which launches
 * count as opening a link. The entry tests compare whole texts, so a change in key order or
 * escaping shows up as a failure.
 */
#include "tarvel/host/deep_link.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace tarvel::host {
namespace {

TEST(DeepLinkTest, ExecQuotesThePathByTheDesktopEntryRules) {
  struct Case {
    std::string_view path;
    std::string_view exec;
  };
  // A backslash in the path is first escaped to two, then each of those is doubled, giving four. A
  // percent sign is doubled so that it isn't read as a field code like %u, and a real newline
  // becomes a backslash and the letter n.
  const Case cases[] = {
      {"/usr/bin/tarvel-launcher", R"("/usr/bin/tarvel-launcher" %u)"},
      {"/opt/Tarvel Launcher/run", R"("/opt/Tarvel Launcher/run" %u)"},
      // '$', '`' and '"' get one backslash; the string escapes then double every backslash.
      {"/a$b`c\"d", R"("/a\\$b\\`c\\"d" %u)"},
      {"/a\\b", R"("/a\\\\b" %u)"},
      {"/100%/x", R"("/100%%/x" %u)"},
      {"/a\nb", R"("/a\nb" %u)"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_value(std::string(c.path)), c.exec) << c.path;
}

TEST(DeepLinkTest, DesktopEntryNamesTheSchemesAsHandlerTypes) {
  const auto entry = desktop_entry("com.tarvel.launcher", "Tarvel Launcher", "/usr/bin/tarvel-launcher",
                                   {"tarvel-launcher"});
  EXPECT_EQ(entry.file_name, "com.tarvel.launcher-handler.desktop");
  EXPECT_EQ(entry.text,
            "[Desktop Entry]\nType=Application\nName=Tarvel Launcher\nExec=\"/usr/bin/tarvel-launcher\" %u\n"
            "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/tarvel-launcher;\n");
}

TEST(DeepLinkTest, RegistrationWritesTheEntryAndReportsAFolderItCannotUse) {
  // mkdtemp writes the chosen name over the X characters, so it needs a writable string, and each
  // run gets its own folder.
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvel-links-XXXXXX").string();
  const std::filesystem::path root = ::mkdtemp(pattern.data());
  const auto entry = desktop_entry("com.tarvel.launcher", "Tarvel Launcher", "/x", {"tarvel-launcher"});
  // The applications folder does not exist yet, so registration has to create it.
  ASSERT_TRUE(register_desktop_entry(root / "applications", entry).has_value());
  std::ifstream in(root / "applications" / entry.file_name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), entry.text);

  // A regular file stands where a parent folder is needed, which makes creating the folder fail
  // whatever the user's rights.
  std::ofstream(root / "file") << "x";
  EXPECT_FALSE(register_desktop_entry(root / "file" / "applications", entry).has_value());
  std::filesystem::remove_all(root);
}

TEST(DeepLinkTest, OnlyALaunchWithOneLinkArgumentIsAnnounced) {
  DeepLinks links({"com.tarvel.launcher", "Tarvel Launcher", {"tarvel-launcher"}});
  std::vector<std::string> heard;
  links.subscribe([&](const std::string& payload) { heard.push_back(payload); });
  // Four launches that must be ignored: no argument, two links, a scheme that isn't registered,
  // and text that is no URL.
  links.handle_arguments({"/bin/t"});
  links.handle_arguments({"/bin/t", "tarvel-launcher://a", "tarvel-launcher://b"});
  links.handle_arguments({"/bin/t", "https://tarvel.games/"});
  links.handle_arguments({"/bin/t", "no url"});
  EXPECT_TRUE(heard.empty());
  EXPECT_FALSE(links.current().has_value());
  // The scheme is lowercased and the quotes become %22. Subscribers get a JSON array holding the
  // one link, while current() returns the bare link.
  links.handle_arguments({"/bin/t", "Tarvel-Launcher://open/\"x\""});
  EXPECT_EQ(heard, std::vector<std::string>{R"(["tarvel-launcher://open/%22x%22"])"});
  EXPECT_EQ(links.current(), "tarvel-launcher://open/%22x%22");
}

}  // namespace
}  // namespace tarvel::host
