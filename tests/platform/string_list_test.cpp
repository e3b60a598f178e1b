/*
 * Checks the string list. Name=value lookups ignore case and take the first match, and lines can
 * be set or removed by name. Text splits on any line end but writes CR LF, and sorting ignores
 * case. Files round-trip and raise typed errors when they cannot be opened or created.
 */
#include "platform/string_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/stream.h"
#include "support/scratch_folder.h"

namespace tovenmarsh::platform {
namespace {

TEST(StringList, NamesMatchWithoutCaseAndTheFirstMatchWins) {
  TStringList list;
  list.SetText("novalue\r\nKey=first\r\nkey=second\r\n=empty name\r\nOther=a=b\r\n");
  EXPECT_EQ(list.Count(), 5);
  // Both the Key and key lines match, and the lower index, 1, wins.
  EXPECT_EQ(list.IndexOfName("KEY"), 1);
  EXPECT_EQ(list.Values("kEy"), "first");
  EXPECT_EQ(list.Values("other"), "a=b");  // the value runs from the first "="
  EXPECT_EQ(list.Values("novalue"), "");   // a line without "=" never matches
  EXPECT_EQ(list.IndexOfName("novalue"), -1);
  // The line "=empty name" has an empty name, so looking up the empty name finds it at index 3.
  EXPECT_EQ(list.IndexOfName(""), 3);
  EXPECT_EQ(list.Names(4), "Other");
  // A line without '=' has an empty value.
  EXPECT_EQ(list.ValueFromIndex(0), "");

  list.SetValues("KEY", "changed");  // replaces the first match, keeps the given spelling
  EXPECT_EQ(list[1], "KEY=changed");
  EXPECT_EQ(list[2], "key=second");
  list.SetValues("New", "x");
  EXPECT_EQ(list[list.Count() - 1], "New=x");
  list.SetValues("key", "");  // an empty value removes the line, as the class library does
  // Removing the first key line leaves the second, so the lookup now finds "second".
  EXPECT_EQ(list.Values("key"), "second");
}

TEST(StringList, TextAcceptsEveryLineEndAndWritesCrLf) {
  struct Case { const char* text; std::vector<std::string> lines; };
  // CR LF, lone LF and lone CR each end a line; a final line end adds no empty line, so "\n" alone
  // is one empty line.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\rc", {"a", "b", "c"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"\n", {""}},
  };
  for (const Case& c : cases) {
    TStringList list;
    list.SetText(c.text);
    EXPECT_EQ(list.Lines(), c.lines) << c.text;
  }
  TStringList list;
  list.SetText("x\ny");
  // Text ends every line with CR LF, the last one included.
  EXPECT_EQ(list.Text(), "x\r\ny\r\n");
}

TEST(StringList, SortIgnoresCaseAndKeepsEqualLinesInOrder) {
  TStringList list;
  list.SetText("b=1\r\nA=2\r\na=3\r\nB=0\r\n_x=4\r\nZ=5\r\nk\r\nK");
  list.Sort();
  // Lines are compared upper-cased, so B=0 precedes b=1 by its digit, k and K, equal apart from
  // case, keep their input order, and '_' comes after 'Z'.
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"A=2", "a=3", "B=0", "b=1", "k", "K", "Z=5", "_x=4"}));
}

TEST(StringList, FilesRoundTripWithCrLf) {
  const test_support::TScratchFolder scratch("string_list");
  const std::string path = scratch.File("list.txt");
  TStringList list;
  list.Add("One=1");
  list.Add("");
  list.Add("Two=2");
  list.SaveToFile(path);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // SaveToFile writes CR LF after every line, the empty one and the last included.
  EXPECT_EQ(bytes, "One=1\r\n\r\nTwo=2\r\n");
  TStringList again;
  again.LoadFromFile(path);
  // Loading gives back the same three lines, the empty one kept.
  EXPECT_EQ(again, list);
  std::filesystem::remove(path);
  // A missing file raises EFOpenError on load, and a folder that does not exist raises
  // EFCreateError on save.
  EXPECT_THROW(again.LoadFromFile(path), EFOpenError);
  EXPECT_THROW(list.SaveToFile("/nonexistent-folder/x.cfg"), EFCreateError);
}

}  // namespace
}  // namespace tovenmarsh::platform
