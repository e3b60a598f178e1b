/*
 * Checks TSystemParameters against its public calls. It covers the folders and file paths derived
 * from a program path, the ordered list of defaults, and how Load merges a configuration file of
 * CR LF lines with those defaults for the typed getters. It also covers how Save and
 * SaveWhenMissing write that file, the connection and thread counters, and the rebuild argument.
 * Tests that touch files point the program path into their own TempFolder, so the configuration
 * file is that folder's "tovenmarsh.cfg". A new object answers from the defaults, and values from
 * the file appear only after Load.
 */
#include "core/system_parameters.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/paths.h"
#include "platform/stream.h"
#include "support/temp_folder.h"

namespace tovenmarsh::core {
namespace {

using testing::TempFolder;

// Each folder is the program's folder plus a fixed name and a trailing slash, and the log and
// configuration paths append ".log" and ".cfg" to the program path: "/srv/tm/tovenmarsh" gives
// "/srv/tm/tovenmarsh.cfg".
TEST(SystemParameters, FoldersDeriveFromTheProgramPath) {
  TSystemParameters p("/srv/tm/tovenmarsh");
  EXPECT_EQ(p.ProductName(), "tovenmarsh");
  EXPECT_EQ(p.ProgramPath(), "/srv/tm/tovenmarsh");
  EXPECT_EQ(p.ProgramFolder(), "/srv/tm/");
  EXPECT_EQ(p.DatabaseFolder(), "/srv/tm/db/");
  EXPECT_EQ(p.MailFolder(), "/srv/tm/mail/");
  EXPECT_EQ(p.QueueFolder(), "/srv/tm/queue/");
  EXPECT_EQ(p.DocumentFolder(), "/srv/tm/document/");
  EXPECT_EQ(p.WebFolder(), "/srv/tm/webroot/");
  EXPECT_EQ(p.TemplateFolder(), "/srv/tm/webroot/template/");
  EXPECT_EQ(p.FileRootFolder(), "/srv/tm/fileroot/");
  EXPECT_EQ(p.LogPath(), "/srv/tm/tovenmarsh.log");
  EXPECT_EQ(p.ConfigPath(), "/srv/tm/tovenmarsh.cfg");
  EXPECT_FALSE(p.TempFolder().empty());
  EXPECT_EQ(p.TempFolder().back(), '/');
  EXPECT_FALSE(p.Running());
  EXPECT_FALSE(p.Rebuild());
  EXPECT_NEAR(p.StartTime(), platform::Now(), 1.0 / 24);
}

// With TMPDIR set to this long path, the temporary folder becomes "temp/" beside the program. The
// old value is put back, or the variable removed, so that later tests see the same environment.
TEST(SystemParameters, TemporaryFolderFallsBackBesideTheProgram) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", ("/" + std::string(200, 'x')).c_str(), 1);
  TSystemParameters p("/srv/tm/tovenmarsh");
  EXPECT_EQ(p.TempFolder(), "/srv/tm/temp/");
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(SystemParameters, DefaultsHoldAllKeysInOrder) {
  TSystemParameters p("/x/tovenmarsh");
  const platform::TStringList& d = p.Defaults();
  // The count and the indexes 0, 27 and 28 pin the order of the defaults, so a key added anywhere
  // but the end moves these entries.
  ASSERT_EQ(d.Count(), 29);
  EXPECT_EQ(d[0], "WebServer=");
  EXPECT_EQ(d[27], "DocumentPoolMax=10");
  // Only loopback clients may relay unless the configuration says otherwise.
  EXPECT_EQ(d[28], "RelayNetworks=127.0.0.0/8 ::1/128");
  EXPECT_EQ(p.GetInt("RelayRetries"), 5);
  EXPECT_EQ(p.GetInt("RelayMin"), 30);
  EXPECT_EQ(p.GetInt("SessionTimeout"), 10);
  EXPECT_EQ(p.GetInt("AdminLevel"), 10);
  EXPECT_EQ(p.GetInt("MailboxPoolMax"), 10);
  EXPECT_EQ(p.GetString("SecurityOn"), "No");
  EXPECT_FALSE(p.GetBool("SecurityOn"));
  // An unknown key gives an empty string and 0 rather than raising.
  EXPECT_EQ(p.GetString("Unknown"), "");
  EXPECT_EQ(p.GetInt("Unknown"), 0);
}

// Keys match without regard to case, as "relayretries" shows. A zero, a non-number or an absent
// key gets the default, while a non-zero number, negative ones like -2 included, is kept.
TEST(SystemParameters, LoadedValuesFallBackToDefaultsOnlyWhereTheRulesSay) {
  TempFolder folder;
  folder.Write("tovenmarsh.cfg",
               "relayretries=0\r\nRelayMin=abc\r\nRelayServer=\r\nMaxTCPCon=3\r\nUserLevel=-2\r\n"
               "comment line\r\nWebServer=www.example.org\r\nWebServer=ignored\r\n");
  TSystemParameters p(folder.Path() + "tovenmarsh");
  p.Load();
  struct IntCase { const char* key; int value; };
  const IntCase ints[] = {
      {"RelayRetries", 5},    // a configured 0 never overrides a non-zero default
      {"RelayMin", 30},       // not a number
      {"MaillistMaxDepth", 1},  // absent from the file
      {"MaxTCPCon", 3},
      {"UserLevel", -2},
      {"AccountPoolMax", 10},
  };
  // Streaming the key into the message names the case that failed.
  for (const IntCase& c : ints) EXPECT_EQ(p.GetInt(c.key), c.value) << c.key;
  EXPECT_EQ(p.GetString("RelayServer"), "");  // empty value: the default, also empty
  EXPECT_EQ(p.GetString("WEBSERVER"), "www.example.org");  // first match, any case
  EXPECT_EQ(p.GetString("AdminLevel"), "10");
  // The list holds all 8 file lines as written, the line without "=" and the duplicate WebServer
  // included.
  EXPECT_EQ(p.Configuration().Count(), 8);  // loading replaced the list
}

// Going by the cases, "0" and "1" both read as true, and only the empty value and values starting
// with F or N in either case read as false. Each case gets a new folder so that Load sees a file
// of one line.
TEST(SystemParameters, GetBoolIsFalseOnlyForEmptyOrFAndN) {
  struct Case { const char* value; bool flag; };
  const Case cases[] = {{"yes", true},    {"Y", true},  {"1", true}, {"0", true}, {"true", true},
                        {"no", false}, {"False", false}, {"n", false}, {"", false}};
  for (const Case& c : cases) {
    TempFolder folder;
    folder.Write("tovenmarsh.cfg", std::string("SecurityOn=") + c.value + "\r\n");
    TSystemParameters p(folder.Path() + "tovenmarsh");
    p.Load();
    EXPECT_EQ(p.GetBool("SecurityOn"), c.flag) << c.value;
  }
  TempFolder folder;
  folder.Write("tovenmarsh.cfg", "UserLevel=2\r\n");
  TSystemParameters p(folder.Path() + "tovenmarsh");
  p.Load();
  EXPECT_FALSE(p.GetBool("SecurityOn"));  // missing: false, with no look at the defaults
}

TEST(SystemParameters, MissingFileKeepsDefaultsAndSaveSortsWhatIsPresent) {
  TempFolder folder;
  TSystemParameters p(folder.Path() + "tovenmarsh");
  // No file: the configuration is a copy of the defaults.
  p.Load();
  EXPECT_EQ(p.Configuration(), p.Defaults());

  folder.Write("tovenmarsh.cfg", "UserLevel=2\r\nRelayServer=smtp.example.org\r\n");
  p.Load();
  p.SetString("AdminLevel", "7");
  p.SetBool("SecurityOn", true);
  // A key in another case replaces the existing entry and takes the new spelling, which Save sorts
  // without regard to case, between AdminLevel and SecurityOn. SetBool(true) is saved as "Yes".
  p.SetString("relayserver", "relay.example.org");
  p.Save();
  EXPECT_EQ(folder.Read("tovenmarsh.cfg"),
            "AdminLevel=7\r\nrelayserver=relay.example.org\r\nSecurityOn=Yes\r\nUserLevel=2\r\n");
  // The list stays sorted after saving, and a new start reads the same values back.
  EXPECT_EQ(p.Configuration()[0], "AdminLevel=7");
  TSystemParameters again(folder.Path() + "tovenmarsh");
  again.Load();
  EXPECT_TRUE(again.GetBool("SecurityOn"));
  EXPECT_EQ(again.GetString("RelayServer"), "relay.example.org");
  EXPECT_EQ(again.GetInt("AdminLevel"), 7);
  // RelayRetries is not in the saved file, so the new object still reads its default.
  EXPECT_EQ(again.GetInt("RelayRetries"), 5);
}

TEST(SystemParameters, SaveReplacesTheFileWholeAndNeverRewritesItInPlace) {
  // A save that truncated the file and then wrote it would leave a cut configuration behind
  // after a crash or on a full disk; the old file must stay whole until the new one is.
  TempFolder folder;
  folder.Write("tovenmarsh.cfg", "UserLevel=2\r\n");
  // The hard link shares the file's content, so a rewrite in place would show through
  // "before.cfg", while a replaced file leaves it with the old text.
  ASSERT_EQ(link((folder.Path() + "tovenmarsh.cfg").c_str(), (folder.Path() + "before.cfg").c_str()), 0);
  TSystemParameters p(folder.Path() + "tovenmarsh");
  p.Load();
  p.SetString("AdminLevel", "7");
  p.Save();
  EXPECT_EQ(folder.Read("before.cfg"), "UserLevel=2\r\n") << "the old file was rewritten in place";
  EXPECT_EQ(folder.Read("tovenmarsh.cfg"), "AdminLevel=7\r\nUserLevel=2\r\n");
  EXPECT_FALSE(platform::FileExists(folder.Path() + "tovenmarsh.cfg.new"));

  // A folder that cannot take the file: Save raises and the configuration file is unchanged.
  ASSERT_EQ(mkdir((folder.Path() + "tovenmarsh.cfg.new").c_str(), 0755), 0);
  p.SetString("AdminLevel", "8");
  EXPECT_THROW(p.Save(), platform::EFCreateError);
  EXPECT_EQ(folder.Read("tovenmarsh.cfg"), "AdminLevel=7\r\nUserLevel=2\r\n");
}

TEST(SystemParameters, AFirstStartWritesTheDefaultFileAndNeverOverwritesOne) {
  TempFolder folder;
  TSystemParameters p(folder.Path() + "tovenmarsh");
  p.Load();
  // True means no file was there and the defaults were written, one line per key, as the count of
  // '\n' below checks.
  EXPECT_TRUE(p.SaveWhenMissing());
  const std::string written = folder.Read("tovenmarsh.cfg");
  // Every key, sorted, at its default; readable by the owner only.
  EXPECT_NE(written.find("AdminLevel=10\r\n"), std::string::npos) << written;
  EXPECT_NE(written.find("SessionTimeout=10\r\n"), std::string::npos);
  EXPECT_NE(written.find("SecurityOn=No\r\n"), std::string::npos);
  EXPECT_EQ(static_cast<size_t>(std::count(written.begin(), written.end(), '\n')),
            p.Defaults().Count());
  struct stat info {};
  ASSERT_EQ(stat((folder.Path() + "tovenmarsh.cfg").c_str(), &info), 0);
  // The mask 0077 keeps the group and other permission bits, which must all be clear.
  EXPECT_EQ(info.st_mode & 0077, 0u);
  TSystemParameters again(folder.Path() + "tovenmarsh");
  again.Load();
  EXPECT_EQ(again.GetString("RelayRetries"), "5");
  // A file the user wrote stays as it is.
  folder.Write("tovenmarsh.cfg", "UserLevel=2\r\n");
  TSystemParameters user(folder.Path() + "tovenmarsh");
  user.Load();
  // False when a file exists, and its text stays byte for byte.
  EXPECT_FALSE(user.SaveWhenMissing());
  EXPECT_EQ(folder.Read("tovenmarsh.cfg"), "UserLevel=2\r\n");
}

TEST(SystemParameters, CountersKeepPeaksAndIgnoreUnknownKinds) {
  TSystemParameters p("/x/tovenmarsh");
  // SMTP goes up, up, down: count 1, peak 2. Threads follow the same rule.
  p.CountConnection(true, ckSMTP);
  p.CountConnection(true, ckSMTP);
  p.CountConnection(false, ckSMTP);
  p.CountConnection(true, ckNone);
  // 6, -1 and ckNone change nothing, and asking for kind 6 gives 0.
  p.CountConnection(true, 6);
  p.CountConnection(true, -1);
  p.CountThread(true);
  p.CountThread(true);
  p.CountThread(false);
  EXPECT_EQ(p.ConnectionCount(ckSMTP), 1);
  EXPECT_EQ(p.ConnectionPeak(ckSMTP), 2);
  EXPECT_EQ(p.ConnectionCount(ckHTTP), 0);
  EXPECT_EQ(p.ConnectionCount(6), 0);
  EXPECT_EQ(p.ThreadCount(), 1);
  EXPECT_EQ(p.ThreadPeak(), 2);
}

TEST(SystemParameters, RebuildArgument) {
  struct Case { const char* argument; bool rebuild; };
  // Only "rebuild" and "r" in either case count; a leading "-" does not.
  const Case cases[] = {{"rebuild", true}, {"R", true}, {"r", true}, {"-r", false}, {"", false}, {"x", false}};
  for (const Case& c : cases) EXPECT_EQ(IsRebuildArgument(c.argument), c.rebuild) << c.argument;
}

}  // namespace
}  // namespace tovenmarsh::core
