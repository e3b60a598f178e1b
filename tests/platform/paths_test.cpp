/*
 * Checks the path helpers against the running system. The executable path must match
 * /proc/self/exe fully resolved, and it must split into a folder and a name. The temporary folder
 * comes from TMPDIR under a length limit, and folders are created one level at a time inside a
 * scratch folder. The build version text must hold only digits and dots.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/build_version.h"
#include "support/scratch_folder.h"

namespace tovenmarsh::platform {
namespace {

TEST(Paths, ExecutableAndItsFolder) {
  const std::string exe = ExecutablePath();
  ASSERT_FALSE(exe.empty());
  // ExecutablePath must return the fully resolved path, because canonical follows every link in
  // /proc/self/exe before comparing.
  EXPECT_EQ(exe, std::filesystem::canonical("/proc/self/exe").string());
  const std::string folder = ExtractFilePath(exe);
  EXPECT_EQ(folder.back(), '/');
  // The folder keeps its trailing '/', so joining folder and name gives back the whole path; a
  // bare name has an empty folder and a path ending in '/' has an empty name.
  EXPECT_EQ(folder + ExtractFileName(exe), exe);
  EXPECT_EQ(ExtractFilePath("name"), "");
  EXPECT_EQ(ExtractFileName("/a/b/"), "");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a"), "/a/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a/"), "/a/");
  // An empty path stays empty rather than turning into the root '/'.
  EXPECT_EQ(IncludeTrailingPathDelimiter(""), "");
}

TEST(Paths, TemporaryFolderFromTmpdirWithinTheSystemLimit) {
  const char* old = std::getenv("TMPDIR");
  // TMPDIR is copied before the loop changes it, since the pointer from getenv may not survive
  // setenv; the copy is put back at the end so later tests see the original environment.
  const std::string saved = old ? old : "";
  struct Case { const char* tmpdir; std::string expected; };
  const std::string tooLong = "/" + std::string(126, 'x');  // with its "/" 128 characters
  // An unset or empty TMPDIR falls back to /tmp/, a set one gains a trailing '/' when it lacks
  // one, and one over the system limit yields an empty string.
  const Case cases[] = {{nullptr, "/tmp/"}, {"", "/tmp/"}, {"/var/tmp", "/var/tmp/"}, {"/t/", "/t/"},
                        {tooLong.c_str(), ""}};
  for (const Case& c : cases) {
    if (c.tmpdir) {
      setenv("TMPDIR", c.tmpdir, 1);
    } else {
      unsetenv("TMPDIR");
    }
    EXPECT_EQ(SystemTempFolder(), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(Paths, FoldersAreCreatedOneLevelAtATime) {
  const test_support::TScratchFolder scratch("paths");
  const std::string base = scratch.File("made");
  // scratch.File only names a path inside the scratch folder; nothing exists there yet.
  EXPECT_FALSE(DirectoryExists(base));
  EXPECT_FALSE(CreateDir(base + "/a/b"));  // the parent must exist
  EXPECT_TRUE(CreateDir(base));
  EXPECT_TRUE(DirectoryExists(base));
  EXPECT_FALSE(FileExists(base));
  EXPECT_FALSE(CreateDir(base));  // already there
}

TEST(BuildVersion, IsTheProjectVersion) {
  const std::string version = BuildVersionText();
  EXPECT_FALSE(version.empty());
  // The version must be digits and dots only, with no suffix of any other character.
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
}

}  // namespace
}  // namespace tovenmarsh::platform
