// The 25-row content-type table shared by the message model and the web server: it maps a file
// extension or a content type to a content type, a charset, a transfer encoding and a
// disposition. Rows, spellings and order are what stored messages and browsers see; the first
// matching row wins. Names compare ignoring ASCII case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovenmarsh::core {

// Transfer encodings and dispositions, by the codes messages store.
enum Encoding : uint8_t { enc8bit = 0, enc7bit = 1, encBase64 = 2, encQuotedPrintable = 3, encUUEncoded = 4 };
inline constexpr int kEncodingCount = 5;
enum Disposition : uint8_t { dispInline = 0, dispAttachment = 1 };

struct TMimeType {
  int row;  // 1..25
  std::string_view extension;
  std::string_view contentType;
  std::string_view charset;  // "" when the row names none
  uint8_t encoding;
  uint8_t disposition;
};
inline constexpr int kMimeTypeCount = 25;
inline constexpr int kDefaultMimeTypeRow = 25;  // application/octet-stream, "bin"
inline constexpr int kTextMimeTypeRow = 1;      // text/plain, "txt"

const TMimeType& MimeTypeRow(int row);  // 1..25; others give the default row
// First row whose extension / content type equals the text ignoring case; nullptr when none.
const TMimeType* FindMimeTypeByExtension(std::string_view extension);
const TMimeType* FindMimeTypeByContentType(std::string_view contentType);
// The same, falling back to the default row.
const TMimeType& MimeTypeByExtension(std::string_view extension);
const TMimeType& MimeTypeByContentType(std::string_view contentType);
// The lower-cased extension when it is one of the table's; "" otherwise.
std::string FindMimeExtension(std::string_view extension);

}  // namespace tovenmarsh::core
