/*
 * Checks the stream classes. Memory streams grow with zeros and move their position when shrunk,
 * and only ReadBuffer and invalid seeks raise on short data. CopyFrom with a zero count copies the
 * whole source, and file streams round-trip large content and raise typed open errors. Format must
 * size its output exactly.
 */
#include "platform/stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "platform/format.h"
#include "support/scratch_folder.h"

namespace tovenmarsh::platform {
namespace {

TEST(MemoryStream, WritesBeyondTheEndFillWithZeros) {
  TMemoryStream s;
  s.WriteString("abc");
  s.SetPosition(6);
  s.WriteString("x");
  // Writing at position 6 of a three-byte stream pads bytes 3 to 5 with zeros, and the write moves
  // the position to 7.
  EXPECT_EQ(s.Bytes(), std::string("abc\0\0\0x", 7));
  EXPECT_EQ(s.Position(), 7);
  s.SetSize(2);
  // Shrinking below the position moves the position to the new end.
  EXPECT_EQ(s.Position(), 2);
  EXPECT_EQ(s.Bytes(), "ab");
}

TEST(MemoryStream, ShortReadsRaiseOnlyInReadBuffer) {
  TStringStream s("hello");
  char buf[8] = {};
  // Read returns the bytes it got, 5 of 8, without raising, whereas ReadBuffer raises EReadError
  // when fewer remain than asked, here 2 of 3.
  EXPECT_EQ(s.Read(buf, 8), 5u);
  s.SetPosition(3);
  EXPECT_THROW(s.ReadBuffer(buf, 3), EReadError);
  EXPECT_THROW(s.Seek(-1, SeekOrigin::Beginning), EStreamError);
  EXPECT_THROW(s.Seek(-10, SeekOrigin::End), EStreamError);
  // Seeking before the start raises, while -2 from the end of five bytes lands at 3.
  EXPECT_EQ(s.Seek(-2, SeekOrigin::End), 3);
}

TEST(MemoryStream, CopyFromZeroCopiesTheWholeSource) {
  TStringStream source("0123456789");
  source.SetPosition(7);
  TMemoryStream target;
  // A count of 0 copies from position 0 whatever the source position, here 7; a positive count
  // copies from the current position, so position 2 and count 3 give "234".
  EXPECT_EQ(target.CopyFrom(source, 0), 10);
  EXPECT_EQ(target.Bytes(), "0123456789");
  source.SetPosition(2);
  TMemoryStream part;
  part.CopyFrom(source, 3);
  EXPECT_EQ(part.Bytes(), "234");
  // Asking for more bytes than remain raises EReadError.
  EXPECT_THROW(part.CopyFrom(source, 100), EReadError);
}

TEST(FileStream, RoundTripsLargeRandomContentAndReportsOpenFailures) {
  const test_support::TScratchFolder scratch("stream_test");
  const std::filesystem::path dir = scratch.Folder();
  const std::string path = (dir / "data.bin").string();
  // A fixed seed gives the same content on every run.
  std::mt19937 rng(7);
  std::string bytes(300000, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  {
    // The block closes the file stream before the file is loaded again.
    TStringStream source(bytes);
    TFileStream file(path, fmCreate);
    file.CopyFrom(source, 0);
    EXPECT_EQ(file.Size(), 300000);
  }
  TMemoryStream loaded;
  loaded.LoadFromFile(path);
  EXPECT_EQ(loaded.Bytes(), bytes);
  EXPECT_THROW(TFileStream((dir / "missing").string(), fmOpenRead), EFOpenError);
  EXPECT_THROW(TFileStream((dir / "no" / "such").string(), fmCreate), EFCreateError);
  try {
    TFileStream((dir / "missing").string(), fmOpenRead);
  } catch (const Exception& e) {
    // ClassName names the exception's own class, not its base.
    EXPECT_STREQ(e.ClassName(), "EFOpenError");
  }
}

TEST(Format, ProducesExactLengthsSmallAndLarge) {
  EXPECT_EQ(Format("[%s listener started on port %d]", "TSMTPServer", 25),
            "[TSMTPServer listener started on port 25]");
  const std::string big(1000, 'x');
  // Long output comes out whole: 1000 characters and '!' make 1001.
  EXPECT_EQ(Format("%s!", big.c_str()).size(), 1001u);
  EXPECT_EQ(Format("%s", ""), "");
}

}  // namespace
}  // namespace tovenmarsh::platform
