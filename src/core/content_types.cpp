// The content-type table and its lookups (contract in content_types.h).
#include "core/content_types.h"

#include <array>

#include "platform/string_list.h"

namespace tovenmarsh::core {
namespace {

// Only the first four rows name this charset; the rest leave it empty.
constexpr std::string_view kLatin1 = "ISO-8859-1";
// Each row's number is its index plus one, which MimeTypeRow relies on. Lookups take the first
// match, so order decides ties: "txt" finds row 1 (text/plain) and "application/octet-stream"
// finds row 24 ("att"), not 25.
constexpr std::array<TMimeType, kMimeTypeCount> kMimeTypes = {{
    {1, "txt", "text/plain", kLatin1, enc8bit, dispInline},
    {2, "txt", "text/txt", kLatin1, encQuotedPrintable, dispInline},
    {3, "rtf", "text/rtf", kLatin1, encQuotedPrintable, dispAttachment},
    {4, "htm", "text/htm", kLatin1, encQuotedPrintable, dispAttachment},
    {5, "html", "text/html", "", encBase64, dispAttachment},
    {6, "pdf", "application/pdf", "", encBase64, dispAttachment},
    {7, "txt", "text", "", enc7bit, dispInline},
    {8, "zip", "application/zip", "", encBase64, dispAttachment},
    {9, "doc", "application/msword", "", encBase64, dispAttachment},
    {10, "xls", "application/msexcel", "", encBase64, dispAttachment},
    {11, "bmp", "application/x-bmp", "", encBase64, dispAttachment},
    {12, "jpg", "application/jpeg", "", encBase64, dispAttachment},
    {13, "jpeg", "application/jpeg", "", encBase64, dispAttachment},
    {14, "gif", "image/gif", "", encBase64, dispAttachment},
    {15, "ief", "image/ief", "", encBase64, dispAttachment},
    {16, "tif", "image/tiff", "", encBase64, dispAttachment},
    {17, "tiff", "image/tiff", "", encBase64, dispAttachment},
    {18, "mov", "video/quicktime", "", encBase64, dispAttachment},
    {19, "eml", "message/rfc822", "", enc8bit, dispAttachment},
    {20, "msg", "message/news", "", enc8bit, dispAttachment},
    {21, "msg", "message/rfc822", "", enc8bit, dispAttachment},
    {22, "txt", "message/partial", "", enc8bit, dispAttachment},
    {23, "txt", "message/external-body", "", enc8bit, dispAttachment},
    {24, "att", "application/octet-stream", "", encBase64, dispAttachment},
    {25, "bin", "application/octet-stream", "", encBase64, dispAttachment},
}};
// These pin the default and text row constants to their rows, so a reordered table stops the
// build.
static_assert(kMimeTypes[kDefaultMimeTypeRow - 1].extension == "bin");
static_assert(kMimeTypes[kTextMimeTypeRow - 1].contentType == "text/plain");

}  // namespace

const TMimeType& MimeTypeRow(int row) {
  // Any number outside 1..25, such as 0 or 26, gives row 25.
  if (row < 1 || row > kMimeTypeCount) row = kDefaultMimeTypeRow;
  return kMimeTypes[static_cast<size_t>(row - 1)];
}

const TMimeType* FindMimeTypeByExtension(std::string_view extension) {
  // A linear scan of all 25 rows, ignoring ASCII case.
  for (const auto& type : kMimeTypes)
    if (platform::SameTextAscii(type.extension, extension)) return &type;
  return nullptr;
}

const TMimeType* FindMimeTypeByContentType(std::string_view contentType) {
  for (const auto& type : kMimeTypes)
    if (platform::SameTextAscii(type.contentType, contentType)) return &type;
  return nullptr;
}

const TMimeType& MimeTypeByExtension(std::string_view extension) {
  const TMimeType* type = FindMimeTypeByExtension(extension);
  // An unknown extension gives row 25 ("bin", application/octet-stream), so the result is never
  // empty.
  return type ? *type : MimeTypeRow(kDefaultMimeTypeRow);
}

const TMimeType& MimeTypeByContentType(std::string_view contentType) {
  const TMimeType* type = FindMimeTypeByContentType(contentType);
  // "application/octet-stream" itself matches row 24 first, so only unknown types reach row 25.
  return type ? *type : MimeTypeRow(kDefaultMimeTypeRow);
}

std::string FindMimeExtension(std::string_view extension) {
  // Unknown extensions give "". Known ones are lower-cased in ASCII only: "PDF" gives "pdf".
  if (!FindMimeTypeByExtension(extension)) return std::string();
  std::string lower(extension);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

}  // namespace tovenmarsh::core
