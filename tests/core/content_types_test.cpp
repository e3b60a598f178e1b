// The content-type table: lookups ignore case, the first matching row wins, unknown names fall
// back to the octet-stream row.
#include "core/content_types.h"

#include <gtest/gtest.h>

namespace tovenmarsh::core {
namespace {

// Checks the content-type table through its lookups by extension, by content type and by row, with
// 0 standing for "no row" in the expected values. Find lookups return null on a miss.
// MimeTypeByExtension turns a miss into kDefaultMimeTypeRow. MimeTypeRow answers rows outside the
// table with the default row. "msg" reaches row 20 while "message/rfc822" reaches 19, so the two
// lookups need not land on the same row.
TEST(ContentTypes, LookupsByExtensionAndTypeTakeTheFirstRowIgnoringCase) {
  const struct {
    std::string_view extension;
    int row;  // 0: none
  } byExtension[] = {{"txt", 1}, {"TXT", 1}, {"Html", 5}, {"msg", 20}, {"jpeg", 13}, {"bin", 25}, {"css", 0}, {"", 0}};
  for (const auto& c : byExtension) {
    const TMimeType* type = FindMimeTypeByExtension(c.extension);
    EXPECT_EQ(type ? type->row : 0, c.row) << c.extension;
    // A miss such as "css" or "" must come back as the default row rather than null; a hit must
    // give the same row as the Find call above.
    EXPECT_EQ(MimeTypeByExtension(c.extension).row, c.row ? c.row : kDefaultMimeTypeRow) << c.extension;
  }
  const struct {
    std::string_view contentType;
    int row;
  } byType[] = {{"text/plain", 1}, {"TEXT/HTML", 5}, {"message/rfc822", 19}, {"application/octet-stream", 24},
                {"image/png", 0}};
  for (const auto& c : byType) {
    const TMimeType* type = FindMimeTypeByContentType(c.contentType);
    EXPECT_EQ(type ? type->row : 0, c.row) << c.contentType;
  }
}

TEST(ContentTypes, RowsOutsideTheTableAndExtensionsAnswerSafely) {
  // Row 0 and row 26 both lie outside the table, so both fall back to the default row; row 25
  // ("bin") is the highest the lookups above reach.
  EXPECT_EQ(MimeTypeRow(0).row, kDefaultMimeTypeRow);
  EXPECT_EQ(MimeTypeRow(26).row, kDefaultMimeTypeRow);
  EXPECT_EQ(MimeTypeRow(kTextMimeTypeRow).contentType, "text/plain");
  EXPECT_EQ(MimeTypeRow(1).charset, "ISO-8859-1");
  EXPECT_EQ(MimeTypeRow(5).encoding, encBase64);
  EXPECT_EQ(MimeTypeRow(1).disposition, dispInline);
  // The match ignores case and returns the table's own spelling, "pdf" for "PDF"; an unknown
  // extension gives an empty string.
  EXPECT_EQ(FindMimeExtension("PDF"), "pdf");
  EXPECT_EQ(FindMimeExtension("exe"), "");
}

}  // namespace
}  // namespace tovenmarsh::core
