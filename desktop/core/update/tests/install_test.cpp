/*
 * Checks how a downloaded update becomes the installed launcher: which install method applies, the
 * second check of the file, the swap on disk and the helper that starts the new version. The tests
 * write real files into a temporary folder through downloaded_file, hand them to prepare with a
 * method and process facts, and compare the returned plan with what is left on disk. The bundle
 * tests build their archives in memory with tar_gz. The spawn test runs the helper as a real child
 * process and follows it through /proc, so it needs Linux.
 */
#include "tarvel/update/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/contracts/utf8.hpp"
#include "tarvel/testing/temp_dir.hpp"

// POSIX leaves this declaration to the program. The spawn test passes it on so that its sleep
// child gets this process's environment.
extern char** environ;

namespace tarvel::update {
namespace {

// The signed size and hash are computed from the very bytes written to `path`, so the record
// passes verification until a test changes the file, the path or the hash.
DownloadedUpdate downloaded_file(const std::filesystem::path& path, const std::string& bytes,
                                 contracts::LauncherPlatform platform = contracts::LauncherPlatform::Linux) {
  DownloadedUpdate d;
  d.signed_update.version = "1.2.0";
  d.signed_update.platform = platform;
  d.signed_update.size = bytes.size();
  d.signed_update.sha256 = contracts::encoding::sha256_hex(bytes);
  d.path = path;
  // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
  // before the record is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return d;
}

// The mask drops the file type and keeps the permissions with the setuid, setgid and sticky bits.
// If stat fails, the zeroed struct gives mode 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The iterator promises no order, hence the sort. Dot files are listed too, so a hidden staging
// copy left behind would make a comparison fail.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(InstallMethods, TheLinuxMethodFollowsTheAppImageVariableAndTheExecutable) {
  testing::TempDir dir;
  const auto image = dir.write("Launcher.AppImage", "img");
  const std::expected<std::filesystem::path, std::string> in_usr =
      std::filesystem::path("/usr/bin/tarvel-launcher");
  const std::expected<std::filesystem::path, std::string> in_home = dir / "tarvel-launcher";
  const std::expected<std::filesystem::path, std::string> unknown =
      std::unexpected(std::string("No such file"));
  // The variable holds an absolute path to an existing file, so it wins even though the executable
  // lies under /usr/bin.
  EXPECT_EQ(linux_install_method(image.string(), in_usr), InstallMethod::appimage(image));
  // A relative value, and a folder in the next line, don't count as an image. The executable's own
  // path then decides, and /usr/bin means a package.
  EXPECT_EQ(linux_install_method("Launcher.AppImage", in_usr), InstallMethod::package_manager());
  EXPECT_EQ(linux_install_method(dir.path().string(), in_usr), InstallMethod::package_manager());
  EXPECT_EQ(linux_install_method(std::nullopt, in_home),
            InstallMethod::unsupported("the launcher isn't running from an AppImage"));
  // Built and installed by its user, not by a package.
  const std::expected<std::filesystem::path, std::string> in_usr_local =
      std::filesystem::path("/usr/local/bin/tarvel-launcher");
  EXPECT_EQ(linux_install_method(std::nullopt, in_usr_local),
            InstallMethod::unsupported("the launcher isn't running from an AppImage"));
  EXPECT_EQ(linux_install_method(std::nullopt, unknown),
            InstallMethod::unsupported("can't find the launcher: No such file"));
  EXPECT_EQ(method_name(InstallMethod::macos_app("/A.app")), "macos-app");
  EXPECT_EQ(method_name(InstallMethod::windows_installer("C:/x.exe")), "windows-installer");
}

TEST(InstallPreparation, RefusesPackageAndUnsupportedMethodsBeforeReadingAnything) {
  // The path names no file, so reading it would give an Io error. The first two calls return their
  // method's own error instead, which shows the method is looked at first; the third has a usable
  // method, gets as far as the file and does fail with Io.
  DownloadedUpdate missing;
  missing.path = "/nonexistent/tarvel-launcher-1.2.0.AppImage";
  EXPECT_EQ(prepare(missing, InstallMethod::package_manager(), {}).error(), UpdateError::package_managed());
  EXPECT_EQ(prepare(missing, InstallMethod::unsupported("why not"), {}).error().message(),
            "self-update isn't possible here: why not");
  EXPECT_EQ(prepare(missing, InstallMethod::appimage("/opt/x.AppImage"), {}).error().kind,
            UpdateErrorKind::Io);
}

TEST(InstallPreparation, TheSecondCheckRefusesAFileChangedSinceItsDownload) {
  testing::TempDir dir;
  const std::string bytes(5000, 'q');
  auto d = downloaded_file(dir / "i.AppImage", bytes);
  EXPECT_TRUE(verify_download(d).has_value());
  const std::string changed_text = (dir / "i.AppImage").string() + " changed since it was downloaded";
  // The first variant is one byte longer. The second has one byte replaced and keeps the length
  // (2500 + 1 + 2499 = 5000), so only the hash can tell it from the original.
  for (const std::string& other : {bytes + "q", bytes.substr(0, 2500) + "r" + bytes.substr(2501)}) {
    std::ofstream(d.path, std::ios::binary) << other;
    EXPECT_EQ(verify_download(d).error(), UpdateError::mismatch(changed_text));
  }
  std::filesystem::remove(d.path);
  EXPECT_EQ(verify_download(d).error().kind, UpdateErrorKind::Io);
}

TEST(InstallPreparation, TheSecondCheckTakesOnlyARegularFileAtTheName) {
  testing::TempDir dir;
  const std::string bytes(5000, 'q');
  // The link's target holds exactly the signed bytes, so only the link itself can be refused.
  auto d = downloaded_file(dir / "elsewhere", bytes);
  // Only the path moves to the link; the signed size and hash still describe the target.
  d.path = dir / "i.AppImage";
  std::filesystem::create_symlink(dir / "elsewhere", d.path);
  const auto through_link = verify_download(d);
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().kind, UpdateErrorKind::Io);

  std::filesystem::remove(d.path);
  ASSERT_EQ(::mkfifo(d.path.c_str(), 0600), 0);
  const auto pipe = verify_download(d);  // opening a pipe to read would wait for a writer
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error(), UpdateError::io(d.path.string() + " isn't a regular file"));
  std::filesystem::remove(d.path);
  // A folder at the name is the third kind of non-file tried; like the link and the pipe it is an
  // Io error, not a mismatch.
  std::filesystem::create_directory(d.path);
  EXPECT_EQ(verify_download(d).error().kind, UpdateErrorKind::Io);
}

TEST(AppImageSwap, TheNewImageTakesThePlaceAndModeOfTheOld) {
  // Two modes are needed: with 0755 alone, a swap that set a fixed mode instead of copying the old
  // one could pass.
  for (mode_t old_mode : {mode_t{0755}, mode_t{0750}}) {
    testing::TempDir dir;
    const auto image = dir.write("apps/Old.AppImage", "old");
    ::chmod(image.c_str(), old_mode);
    dir.make_dir("updates");
    auto d = downloaded_file(dir / "updates/tarvel-launcher-1.2.0.AppImage", "new image");
    // The process id 77 comes back as the script's first parameter, and the mount folder in APPDIR
    // decides what is taken out of PATH.
    const ProcessFacts process{
        77, {{"APPDIR", "/tmp/.mount_ab"}, {"PATH", "/tmp/.mount_ab/usr/bin:/usr/bin:/bin"}}};
    auto plan = prepare(d, InstallMethod::appimage(image), process);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(testing::read_file(image), "new image");
    EXPECT_EQ(mode_of(image), old_mode);
    // No temporary copy may stay beside the image, and the next line shows the download is used up
    // by a swap that worked.
    EXPECT_EQ(names_in(dir / "apps"), std::vector<std::string>{"Old.AppImage"});
    EXPECT_TRUE(names_in(dir / "updates").empty());
    // The script is compared with itself here, so this line checks the arguments around it; the
    // ShellRelaunch tests pin the script's text.
    EXPECT_EQ(plan->args, (std::vector<std::string>{"-c", plan->args[1], "sh", "77", image.string()}));
    EXPECT_EQ(plan->env, (std::vector<EnvChange>{{"APPDIR", std::nullopt}, {"PATH", "/usr/bin:/bin"}}));
  }
}

TEST(AppImageSwap, ACopyThatDoesNotMatchTheSignedBytesIsNotPutInPlace) {
  testing::TempDir dir;
  const auto image = dir.write("Old.AppImage", "old");
  auto d = downloaded_file(dir / "dl.AppImage", "new image");
  // The signed size still fits the nine bytes on disk, so the mismatch can come only from the
  // hash.
  d.signed_update.sha256 = contracts::encoding::sha256_hex(std::string_view("other bytes"));
  EXPECT_EQ(prepare(d, InstallMethod::appimage(image), {1, {}}).error().kind, UpdateErrorKind::Mismatch);
  EXPECT_EQ(testing::read_file(image), "old");
  // After a refused copy the old image and the download both stay, and no temporary copy is left
  // beside them.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"Old.AppImage", "dl.AppImage"}));
}

TEST(ShellRelaunch, HandsThePathOverOnlyAsTheSecondParameter) {
  // With `sh -c`, the word after the script is $0, so the process id is $1 and the path $2. The
  // path never becomes part of the script's text, so spaces or quotes in it can't change what
  // runs. `kill -0` sends no signal and only tells whether the process still exists; once it
  // fails, exec replaces the shell with the new image.
  EXPECT_EQ(shell_relaunch(4242, "/opt/x.AppImage", false),
            (RelaunchPlan{"/bin/sh",
                          {"-c", "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; exec \"$2\"", "sh",
                           "4242", "/opt/x.AppImage"},
                          {}}));
  // A macOS bundle is a folder and can't be executed itself, so the flag switches the last command
  // to `open -n`, which starts a new instance.
  EXPECT_EQ(shell_relaunch(1, "/Applications/T.app", true).args[1],
            "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; exec open -n \"$2\"");
}

TEST(ShellRelaunch, TheAppImageMountLeavesTheEnvironment) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  // APPDIR names the mount folder, and path lists lose the entries below it. HOME is untouched and
  // so isn't among the changes, and the lower-case `appdir` shows that names are matched by exact
  // case.
  const Env mounted{{"HOME", "/home/u"},
                    {"PATH", "/tmp/.mount_ab/usr/bin:/usr/bin:/bin"},
                    {"LD_LIBRARY_PATH", "/tmp/.mount_ab/usr/lib"},
                    {"APPDIR", "/tmp/.mount_ab"},
                    {"XDG_DATA_DIRS", ":/tmp/.mount_ab/share"},
                    {"OWD", "/home/u"},
                    {"ARGV0", "t"},
                    {"APPIMAGE", "/home/u/T.AppImage"},
                    {"appdir", "x"}};
  // PATH keeps its other two entries in order. A list with nothing useful left is unset rather
  // than set to an empty text: XDG_DATA_DIRS held an empty entry and one from the mount, and both
  // go.
  EXPECT_EQ(appimage_environment(mounted), (std::vector<EnvChange>{{"PATH", "/usr/bin:/bin"},
                                                                   {"LD_LIBRARY_PATH", std::nullopt},
                                                                   {"APPDIR", std::nullopt},
                                                                   {"XDG_DATA_DIRS", std::nullopt},
                                                                   {"OWD", std::nullopt},
                                                                   {"ARGV0", std::nullopt},
                                                                   {"APPIMAGE", std::nullopt}}));
  // Without APPDIR, or with an empty one, there is no mount folder to compare with, so PATH must
  // stay as it is; an empty prefix would match every entry.
  for (const Env& plain : {Env{{"PATH", "/tmp/.mount_ab/usr/bin"}, {"OWD", "/"}},
                           Env{{"APPDIR", ""}, {"PATH", "/tmp/.mount_ab/usr/bin"}, {"OWD", "/"}}}) {
    auto changes = appimage_environment(plain);
    // These cases leave open whether APPDIR itself is reported as removed, so that change is
    // dropped before comparing.
    std::erase(changes, EnvChange{"APPDIR", std::nullopt});
    EXPECT_EQ(changes, (std::vector<EnvChange>{{"OWD", std::nullopt}}));
  }
}

// The children of `parent` (any of its threads), with their command lines (arguments joined by spaces).
std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> out;
  // Linux lists children under the thread that created them, so the list of each thread has to be
  // read.
  const auto tasks = std::filesystem::path("/proc") / std::to_string(parent) / "task";
  // With an error code, a process that is already gone gives an empty result instead of an
  // exception when its folder is opened.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream list(task.path() / "children");
    pid_t child = 0;
    while (list >> child) {
      std::ifstream cmd("/proc/" + std::to_string(child) + "/cmdline");
      std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
      // The kernel ends each argument with a NUL byte, the last one too, so the joined text
      // normally ends in a space; callers match with starts_with.
      std::replace(args.begin(), args.end(), '\0', ' ');
      out.emplace_back(child, args);
    }
  }
  return out;
}

template <class Pred>
bool eventually(Pred pred) {
  // Waits for another process to act; bounded so a broken helper fails the test instead of hanging it.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < bound) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last try after the bound, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// A sleep process plays the launcher. The helper gets its process id, must be seen waiting while
// it lives, and may start the new image only once it is gone; the image is a shell script that
// writes what it finds into a marker file.
TEST(HelperSpawn, TheNewImageStartsOnlyAfterTheLauncherEndsInACleanSessionAndEnvironment) {
  testing::TempDir dir;
  const auto marker = dir / "marker";
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // inheritable on purpose: the helper must not see it
  const auto image = dir.write("Old.AppImage", "old");
  ::chmod(image.c_str(), 0755);
  // The script reads its own output target first, because inside the braces file descriptor 1 is
  // already the .tmp file. The sixth field of its stat line is the session id, equal to its
  // process id only for a session leader. The final mv makes the marker appear complete, so
  // waiting for the name to exist is enough before reading it.
  const std::string new_image =
      "#!/bin/sh\no=$(readlink /proc/$$/fd/1)\n{ echo \"PATH=$PATH\"; echo \"APPDIR=${APPDIR-unset}\";"
      " [ -e /proc/$$/fd/" +
      std::to_string(leak[0]) +
      " ] && echo leaked;"
      " echo \"out=$o\";"
      " [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo own-session;"
      " } > '" +
      marker.string() + ".tmp'\nmv '" + marker.string() + ".tmp' '" + marker.string() + "'\n";
  auto d = downloaded_file(dir / "dl", new_image);

  // A real process is needed because the helper probes its id with `kill -0`.
  pid_t stand_in = 0;
  char sleep_arg0[] = "sleep";
  char sleep_arg1[] = "30";
  char* sleep_argv[] = {sleep_arg0, sleep_arg1, nullptr};
  ASSERT_EQ(::posix_spawnp(&stand_in, "sleep", nullptr, nullptr, sleep_argv, environ), 0);

  ::setenv("APPDIR", "/tmp/.mount_ab", 1);
  // APPDIR is set in this process's real environment as well as in these facts. The plan is worked
  // out from the facts, while the child would inherit the real variable, so "unset" in the marker
  // shows the change was applied.
  ProcessFacts process{static_cast<std::uint32_t>(stand_in),
                       {{"APPDIR", "/tmp/.mount_ab"}, {"PATH", "/tmp/.mount_ab/usr/bin:/usr/bin:/bin"}}};
  auto plan = prepare(d, InstallMethod::appimage(image), process);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  ASSERT_TRUE(spawn(*plan).has_value());
  ::unsetenv("APPDIR");
  ::close(leak[0]);
  ::close(leak[1]);

  // The helper has gone round its wait at least once while the stand-in still runs.
  pid_t helper = 0;
  // The helper is found by its command line among this process's children. Its own `sleep 0.2`
  // child runs only inside the loop, so seeing it proves that `kill -0` succeeded at least once.
  ASSERT_TRUE(eventually([&] {
    for (const auto& [pid, cmd] : children_of(::getpid())) {
      if (cmd.starts_with("/bin/sh -c while kill -0")) helper = pid;
    }
    if (helper == 0) return false;
    for (const auto& [pid, cmd] : children_of(helper)) {
      if (cmd.starts_with("sleep 0.2")) return true;
    }
    return false;
  }));
  EXPECT_FALSE(std::filesystem::exists(marker));

  ::kill(stand_in, SIGTERM);
  ::waitpid(stand_in, nullptr, 0);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  // There is no "leaked" line, so the pipe's read end didn't reach the new image.
  EXPECT_EQ(testing::read_file(marker), "PATH=/usr/bin:/bin\nAPPDIR=unset\nout=/dev/null\nown-session\n");
  ::waitpid(helper, nullptr, 0);
}

// The failure comes back from the call itself, so the launcher can learn that no helper is
// running.
TEST(HelperSpawn, AProgramThatCannotStartIsAnIoFailure) {
  EXPECT_EQ(spawn(RelaunchPlan{"/nonexistent/helper", {}, {}}).error().kind, UpdateErrorKind::Io);
}

TEST(WindowsHandOver, QuotesPathsAndEncodesTheScriptAsUtf16) {
  // Inside a single-quoted PowerShell string a quote is written twice; backslashes need nothing.
  EXPECT_EQ(quote_powershell("C:\\Games\\it's here\\launcher.exe"), "'C:\\Games\\it''s here\\launcher.exe'");
  // PowerShell also takes the curly quote U+2019 as a closing single quote, so it is doubled too.
  EXPECT_EQ(quote_powershell("C:\\A\xE2\x80\x99s B\\x.exe"), "'C:\\A\xE2\x80\x99\xE2\x80\x99s B\\x.exe'");
  // U+2018 and U+201B are single quotes to PowerShell and are doubled. U+201C is a double quote,
  // has no meaning inside single quotes and stays single.
  EXPECT_EQ(quote_powershell("\xE2\x80\x98\xE2\x80\x9B\xE2\x80\x9C"),
            "'\xE2\x80\x98\xE2\x80\x98\xE2\x80\x9B\xE2\x80\x9B\xE2\x80\x9C'");
  // A byte that isn't valid UTF-8 becomes U+FFFD.
  EXPECT_EQ(quote_powershell("bad\xFF"), "'bad\xEF\xBF\xBD'");

  const std::string script =
      windows_handover_script("C:\\U\\it's\\setup.exe", "C:\\P\\T\xF0\x9F\x8E\xAE.exe", 9001);
  // The order matters: the wait for the launcher ends after 300 seconds at the latest, the
  // installer runs to its end before its file is deleted, and the launcher starts last. With
  // 'Continue', an ordinary error in one step doesn't keep the later ones from running.
  EXPECT_EQ(script,
            "$ErrorActionPreference = 'Continue'\n"
            "Wait-Process -Id 9001 -Timeout 300 -ErrorAction SilentlyContinue\n"
            "Start-Process -FilePath 'C:\\U\\it''s\\setup.exe' -ArgumentList '/S' -Wait\n"
            "Remove-Item -LiteralPath 'C:\\U\\it''s\\setup.exe' -Force -ErrorAction SilentlyContinue\n"
            "Start-Process -FilePath 'C:\\P\\T\xF0\x9F\x8E\xAE.exe'\n");
  const auto plan = windows_handover("C:\\U\\it's\\setup.exe", "C:\\P\\T\xF0\x9F\x8E\xAE.exe", 9001);
  // An assertion, because args[5] is read below.
  ASSERT_EQ(plan.args.size(), 6U);
  EXPECT_EQ(plan.program, "powershell.exe");
  EXPECT_EQ(std::vector<std::string>(plan.args.begin(), plan.args.end() - 1),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                      "-EncodedCommand"}));
  EXPECT_TRUE(plan.env.empty());
  const auto bytes = contracts::encoding::decode_base64(plan.args[5]).value();
  // -EncodedCommand takes Base64 of little-endian UTF-16, so the byte count must be even and the
  // low byte of each unit comes first.
  ASSERT_EQ(bytes.size() % 2, 0U);
  std::u16string units;
  for (std::size_t i = 0; i < bytes.size(); i += 2)
    units += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
  // No byte-order mark; the game pad above U+FFFF as one surrogate pair.
  EXPECT_EQ(units.front(), u'$');
  // The game pad is U+1F3AE. Less 0x10000 that is 0xF3AE: the upper ten bits, 0x3C, give D83C and
  // the lower ten, 0x3AE, give DFAE.
  EXPECT_NE(units.find(u"T\xD83C\xDFAE.exe"), std::u16string::npos);
  std::string back;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    // Joins a surrogate pair again and steps over its second unit: 0x10000 + (0x3C << 10) + 0x3AE
    // = 0x1F3AE.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size())
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    contracts::append_utf8(back, c);
  }
  EXPECT_EQ(back, script);
}

// A gzip-compressed tar made in the test. `type` 0 is a file.
struct Entry {
  std::string path;
  mode_t type = AE_IFREG;
  std::string body{};
  mode_t perm = 0644;
  // The target of a symbolic link. On a regular file a non-empty value makes the entry a hard link
  // to that path, with no data of its own.
  std::string link{};
};

// Paths and link targets are passed on as given, which is how the tests make archives that point
// outside their folder.
std::string tar_gz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buffer, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    archive_entry_set_mtime(entry, 1'700'000'000, 0);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (!e.link.empty() && e.type == AE_IFREG) archive_entry_set_hardlink(entry, e.link.c_str());
    // The header carries the size, so it must be set before the header is written; only a regular
    // file that isn't a hard link has data.
    archive_entry_set_size(entry,
                           e.type == AE_IFREG && e.link.empty() ? static_cast<la_int64_t>(e.body.size()) : 0);
    archive_write_header(a, entry);
    if (!e.body.empty()) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(entry);
  }
  // Closing flushes the last compressed block through the callback into `out`, so it has to come
  // before the return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Every test starts with an installed bundle whose program reads "old", and an empty download
// folder. swap packs the entries, writes them as the download and runs prepare as process 55; it
// may be called repeatedly, since each call writes the archive again.
class BundleSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("Apps/Tarvel.app/Contents/MacOS/tarvel", "old");
    dir.make_dir("dl");
  }
  std::expected<RelaunchPlan, UpdateError> swap(const std::vector<Entry>& entries) {
    auto d = downloaded_file(dir / "dl/tarvel-launcher-1.2.0.app.tar.gz", tar_gz(entries),
                             contracts::LauncherPlatform::Macos);
    return prepare(d, InstallMethod::macos_app(dir / "Apps/Tarvel.app"), {55, {}});
  }
  testing::TempDir dir;
};

TEST_F(BundleSwap, TheUnpackedBundleReplacesTheOldOneWithItsModes) {
  // This is the staging name for process 55, as an earlier process with the same id would have
  // left it. The swap must clear it, or the stale file could end up in the new bundle.
  dir.write("Apps/.Tarvel.app.update-55/stale", "left over");
  // The archive calls the bundle New.app, yet it must land under the installed name. It has no
  // entries for Contents or Contents/MacOS, so unpacking has to create those folders.
  auto plan = swap({{"New.app", AE_IFDIR, "", 0755},
                    {"New.app/Contents/MacOS/tarvel", AE_IFREG, "new", 04755},
                    {"New.app/Contents/Current", AE_IFLNK, "", 0777, "MacOS"}});
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->args[1], "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; exec open -n \"$2\"");
  EXPECT_EQ(plan->args[4], (dir / "Apps/Tarvel.app").string());
  EXPECT_EQ(dir.read("Apps/Tarvel.app/Contents/MacOS/tarvel"), "new");
  // The mask leaves the setuid bit of 04755 out of the comparison; only the ordinary permissions
  // are pinned here.
  EXPECT_EQ(mode_of(dir / "Apps/Tarvel.app/Contents/MacOS/tarvel") & 0777, 0755U);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "Apps/Tarvel.app/Contents/Current"));
  EXPECT_EQ(names_in(dir / "Apps"), std::vector<std::string>{"Tarvel.app"});
  EXPECT_TRUE(names_in(dir / "dl").empty());
}

TEST_F(BundleSwap, AnArchiveWithoutExactlyOneAppFolderOrLeavingTheStagingFolderIsRefused) {
  const std::string one_app = "the update is invalid: the update archive must hold exactly one .app";
  struct Case {
    std::vector<Entry> entries;
    std::string message;  // a prefix
  };
  // The first four archives hold the wrong thing at the top: a second name, a file, a suffix in
  // capitals and a link. The other four must fail while unpacking: a parent path, an absolute
  // path, a write through a link the archive itself made, and a hard link to a target outside.
  const Case cases[] = {
      {{{"New.app", AE_IFDIR, "", 0755}, {".hidden", AE_IFREG, "x"}}, one_app},
      {{{"New.app", AE_IFREG, "not a folder"}}, one_app},
      {{{"New.APP", AE_IFDIR, "", 0755}}, one_app},
      {{{"New.app", AE_IFLNK, "", 0777, "/tmp"}}, one_app},
      {{{"../escaped", AE_IFREG, "x"}}, "the update is invalid: the update archive didn't unpack: "},
      {{{"/abs-escaped", AE_IFREG, "x"}}, "the update is invalid: the update archive didn't unpack: "},
      {{{"New.app", AE_IFDIR, "", 0755},
        {"New.app/out", AE_IFLNK, "", 0777, ".."},
        {"New.app/out/escaped", AE_IFREG, "x"}},
       "the update is invalid: the update archive didn't unpack: "},
      {{{"New.app", AE_IFDIR, "", 0755}, {"New.app/hard", AE_IFREG, "", 0644, "../../escaped"}},
       "the update is invalid: the update archive didn't unpack: "},
  };
  // The cases share one fixture, so each also starts from what the refused one before it left.
  for (const auto& c : cases) {
    auto refused = swap(c.entries);
    ASSERT_FALSE(refused.has_value()) << c.entries.back().path;
    EXPECT_TRUE(refused.error().message().starts_with(c.message)) << refused.error().message();
    EXPECT_EQ(dir.read("Apps/Tarvel.app/Contents/MacOS/tarvel"), "old");
    EXPECT_EQ(names_in(dir / "Apps"), std::vector<std::string>{"Tarvel.app"});
    // The staging folder lies in Apps, so one ".." would land there and show in the listing above;
    // this line covers two levels up.
    EXPECT_FALSE(dir.exists("escaped"));
    EXPECT_FALSE(std::filesystem::exists("/abs-escaped"));
    EXPECT_EQ(names_in(dir / "dl").size(), 1U);  // kept until the next start
  }
}

}  // namespace
}  // namespace tarvel::update
