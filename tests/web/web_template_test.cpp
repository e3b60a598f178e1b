// Page templates: loading, tag replacement, and a page assembled the way the application does
// it, where data placed into "#content" must not be caught by later placeholder substitution.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/stream.h"
#include "support/scratch_folder.h"
#include "support/web_test_support.h"
#include "web/app/web_table.h"
#include "web/app/web_template.h"

namespace tovenmarsh::web {
namespace {

// The template holds placeholders in several forms, bare (#version, #content) and bracketed
// (<#VERSION>, <#CONTENT>, <#content>). The tests use these to tell which calls match which form.
const char kTemplate[] =
    "<html><head><title>tovenmarsh #version</title></head>\r\n"
    "<body><script>#menu</script><p>#description</p>\r\n#content\r\n"
    "<p><#VERSION></p><#CONTENT><#content></body></html>";

class WebTemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = scratch_.File("template.html");
    std::ofstream(path_, std::ios::binary) << kTemplate;
  }
  test_support::TScratchFolder scratch_{"tm_web_template"};
  std::filesystem::path path_;
};

TEST_F(WebTemplateTest, ReplacesEveryOccurrenceCaseSensitively) {
  TWebTemplate page;
  page.LoadFromPath(path_.string());
  EXPECT_EQ(page.Text(), kTemplate);
  // ReplaceVersion and ReplaceContent match only the upper-case bracketed forms. Afterwards
  // ReplaceTag("#content") still finds the text inside "<#content>", which becomes "<[C]>".
  page.ReplaceVersion("1.0.7");
  page.ReplaceContent("<p>boom</p>");
  page.ReplaceTag("#version", "1.0.7");
  page.ReplaceTag("#content", "[C]");
  EXPECT_EQ(page.Text(),
            "<html><head><title>tovenmarsh 1.0.7</title></head>\r\n"
            "<body><script>#menu</script><p>#description</p>\r\n[C]\r\n"
            "<p>1.0.7</p><p>boom</p><[C]></body></html>");
  page.ReplaceTag("", "x");  // an empty tag changes nothing
  EXPECT_NE(page.Text().find("#menu"), std::string::npos);
}

TEST_F(WebTemplateTest, MissingFileRaises) {
  TWebTemplate page;
  // A missing file raises EFOpenError rather than loading empty text.
  EXPECT_THROW(page.LoadFromPath(path_.string() + ".missing"), platform::EFOpenError);
}

TEST_F(WebTemplateTest, LoadsFromTheWebFolder) {
  const std::string folder = scratch_.Path() + "webroot/";
  std::filesystem::create_directories(folder);
  // The process id keeps the file name distinct for each test run.
  const std::string name = "tm_web_template_test_" + std::to_string(::getpid()) + ".html";
  std::ofstream(folder + name, std::ios::binary) << "x#content";
  TWebTemplate page;
  // The folder, ending in "/", and the file name are passed separately.
  page.LoadFromFile(folder, name);
  EXPECT_EQ(page.Text(), "x#content");
}

TEST_F(WebTemplateTest, DataCannotTriggerPlaceholders) {
  TWebTemplate page;
  page.LoadFromPath(path_.string());
  TWebTable table;
  table.SetSize(1, 1);
  // The cell text holds every placeholder name plus hostile markup. The link holds #newurl, which
  // should be substituted.
  table.Cell(0, 0).Text = "#newurl #sameurl #description #menu " + std::string(testing::kHostileValue);
  table.Cell(0, 0).Link = "h/p?key=1&#newurl";
  // The table goes in first and the placeholders after, the same order as an assembled page, so
  // any substitution inside the data would show.
  page.ReplaceTag("#content", table.GetHTML());
  page.ReplaceTag("#description", "Choose a company from the list.");
  page.ReplaceTag("#newurl", "action=11&steps=12&do=U");
  page.ReplaceTag("#menu", "HM_Array1=[];");
  const std::string& text = page.Text();
  // The link's own placeholder was substituted; the data's were not.
  EXPECT_NE(text.find("<a href=\"http://h/p?key=1&action=11&steps=12&do=U\">"), std::string::npos);
  // This text, with its trailing space, could only come from the cell's "#menu " being
  // substituted.
  EXPECT_EQ(text.find("HM_Array1=[]; "), std::string::npos);
  EXPECT_EQ(text.find("<script>alert"), std::string::npos);
  // The cell's '#' is written as &#35;, so later ReplaceTag calls find no placeholder in the data.
  EXPECT_NE(text.find("&#35;newurl &#35;sameurl &#35;description &#35;menu &lt;script&gt;"),
            std::string::npos);
}

}  // namespace
}  // namespace tovenmarsh::web
