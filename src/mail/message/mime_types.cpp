// The message model's fixed tables and their lookups (contract in mime_types.h).
#include "mail/message/mime_types.h"

#include <array>

namespace tovenmarsh::mail {
namespace {

// Spellings are part of the stored and wire format: keep them as they are.
constexpr std::array<std::string_view, kHeaderCount> kHeaderNames = {
    "Return-Path",  "Recieved",    "Reply-To",        "From",        "To",           "Cc",
    "Bcc",          "Subject",     "Date",            "Message-ID",  "Free0",        "MIME-Version",
    "Free1",        "Free2",       "Sender",          "Resent-From", "Sender",       "Resent-Reply-To",
    "Resent-Date",  "Resent-To",   "Resent-Cc",       "Resent-Bcc",  "Resent-Message-ID",
    "In-Reply-To",  "References",  "Keywords",        "Organization", "Comments",    "Encrypted",
};
// The asserts pin table positions to the enum values at compile time, so inserting or moving a
// name breaks the build instead of shifting every later header.
static_assert(kHeaderNames[hdrReceived - 1] == "Recieved");
static_assert(kHeaderNames[hdrEncrypted - 1] == "Encrypted");
// Both 15 and 17 are spelt "Sender". FindHeader stops at the first match, so a lookup by name
// yields 15 and never 17.
static_assert(kHeaderNames[hdrSender2 - 1] == "Sender");

// PartHeaderName reads entry index-1, so the order follows the PartHeader values 1..8.
constexpr std::array<std::string_view, kPartHeaderCount> kPartHeaderNames = {
    "Content-Type",        "name",     "charset", "Content-Transfer-Encoding",
    "Content-Description", "Content-Disposition", "filename", "boundary",
};

// EncodingName indexes this by the code itself, so entry i names encoding code i.
constexpr std::array<std::string_view, kEncodingCount> kEncodingNames = {"8bit", "7bit", "base64",
                                                                         "quoted-printable", "uuencoded"};
constexpr std::array<std::string_view, 2> kDispositionNames = {"inline", "attachment"};
constexpr std::array<std::string_view, kMultipartKindCount> kMultipartTypes = {
    "multipart/mixed", "multipart/parallel", "multipart/alternative", "multipart/digest"};

// Folds only A-Z and passes every other byte unchanged, including those at or above 0x80, so
// comparison does not depend on locale.
char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A linear scan that returns the 1-based position of the first case-insensitive match, so 0 can
// mean none; the callers below turn that into their own codes.
template <size_t N>
int FindName(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i)
    if (SameTextAscii(names[i], name)) return static_cast<int>(i) + 1;
  return 0;
}

}  // namespace

bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  return true;
}

std::string LowerAscii(std::string_view text) {
  std::string result(text);
  for (auto& c : result) c = LowerChar(c);
  return result;
}

std::string_view HeaderName(int index) {
  return index >= 1 && index <= kHeaderCount ? kHeaderNames[static_cast<size_t>(index - 1)] : std::string_view();
}
int FindHeader(std::string_view name) { return FindName(kHeaderNames, name); }
bool HeaderHasStorage(int index) {
  // Only slots 11, 13 and 14 are refused storage among 1..29; any index outside that range also
  // gives false.
  return index >= 1 && index <= kHeaderCount && index != hdrFree0 && index != hdrFree1 && index != hdrFree2;
}

std::string_view PartHeaderName(int index) {
  return index >= 1 && index <= kPartHeaderCount ? kPartHeaderNames[static_cast<size_t>(index - 1)]
                                                 : std::string_view();
}
int FindPartHeader(std::string_view name) { return FindName(kPartHeaderNames, name); }

std::string_view EncodingName(int code) {
  return code >= 0 && code < kEncodingCount ? kEncodingNames[static_cast<size_t>(code)] : std::string_view();
}
// FindName counts from 1 with 0 for none, so subtracting one gives the 0-based code or -1. For
// example, "BASE64" is found at 3 and returns 2.
int FindEncoding(std::string_view name) { return FindName(kEncodingNames, name) - 1; }

std::string_view DispositionName(int code) {
  // Every code other than dispAttachment names "inline", including out-of-range ones.
  return code == dispAttachment ? kDispositionNames[1] : kDispositionNames[0];
}

std::string_view MultipartContentType(int code) {
  // An out-of-range code falls back to "multipart/mixed" rather than an empty name.
  return code >= 0 && code < kMultipartKindCount ? kMultipartTypes[static_cast<size_t>(code)] : kMultipartTypes[0];
}
int FindMultipartKind(std::string_view contentType) {
  const int found = FindName(kMultipartTypes, contentType);
  // For example, "Multipart/Digest" is found at 4 and gives 3 (mpDigest); a miss gives mpMixed.
  return found == 0 ? mpMixed : found - 1;
}

}  // namespace tovenmarsh::mail
