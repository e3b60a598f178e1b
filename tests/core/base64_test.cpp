// Base64: the standard vectors both ways, the lenient decoding mail relies on, and decoding in
// pieces giving what decoding the whole gives.
#include "core/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tovenmarsh::core {
namespace {

std::string DecodeInPieces(std::string_view text, std::mt19937& random) {
  std::string out;
  TBase64Decoder decoder;
  const auto put = [&out](char c) { out.push_back(c); };
  size_t at = 0;
  while (at < text.size() && !decoder.Ended()) {
    const size_t piece = std::uniform_int_distribution<size_t>(0, 7)(random);
    const std::string_view part = text.substr(at, piece);
    const size_t taken = decoder.Decode(part, put);
    EXPECT_TRUE(taken == part.size() || decoder.Ended());
    at += part.size();
  }
  decoder.Finish(put);
  return out;
}

TEST(Base64, StandardVectorsEncodeAndDecode) {
  const struct {
    std::string bytes, text;
  } cases[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64EncodeString(c.bytes), c.text) << c.text;
    EXPECT_EQ(Base64DecodeString(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, DecoderSkipsForeignCharactersAndStopsAtPadding) {
  const struct {
    std::string text, bytes;
  } cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},       // line breaks inside the data
      {" Z m 9 v ", "foo"},             // blanks anywhere
      {"Zm8=Zm9v", "fo"},               // "=" ends the data: nothing after it is read
      {"Zm9vY", "foo"},                 // a single last value holds no whole byte
      {"Zm9vYg", "foob"},               // two last values without padding
      {"Zm9vYmE", "fooba"},             // three last values without padding
      {"!!*&Zg", "f"},                  // characters outside the alphabet
      {"=Zm9v", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64DecodeString(c.text), c.bytes) << c.text;
}

TEST(Base64, RandomBytesSurviveEncodingAndDecodingInPieces) {
  std::mt19937 random(35);
  for (int round = 0; round < 300; ++round) {
    std::string bytes(std::uniform_int_distribution<size_t>(0, 40)(random), '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    std::string text = Base64EncodeString(bytes);
    ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    ASSERT_EQ(DecodeInPieces(text, random), bytes) << text;
    // Line breaks, as mail bodies carry them, change nothing.
    for (size_t at = 76; at < text.size(); at += 78) text.insert(at, "\r\n");
    ASSERT_EQ(DecodeInPieces(text, random), bytes) << text;
  }
}

}  // namespace
}  // namespace tovenmarsh::core
