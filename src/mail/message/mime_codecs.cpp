// MIME codecs: CRC-32 of a stream, plain copies, base64, uuencode and quoted-printable.
// Contract in mime_codecs.h. Each codec runs over a ByteSource/ByteSink pair so that the stream
// and in-memory forms share one implementation and large bodies stay linear.
#include "mail/message/mime_codecs.h"

#include <array>
#include <limits>

#include "core/base64.h"
#include "mail/message/mime_io.h"

namespace tovenmarsh::mail {

using detail::ByteSink;
using detail::ByteSource;
using platform::TStream;

namespace {

// Byte-at-a-time table for the reflected CRC-32 polynomial 0xEDB88320, the one zlib and ZIP use:
// entry n is the register after byte n has been shifted through eight bits.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
// Both tables are computed at compile time.
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// Tables for eight bytes a step: table k maps a byte to its register effect k bytes further on.
// Every delivered message is summed once, and a byte a step made that a large share of a
// delivery's own work.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeCrcSlices() {
  std::array<std::array<uint32_t, 256>, 8> slices{};
  slices[0] = MakeCrcTable();
  for (size_t k = 1; k < 8; ++k) {
    for (size_t n = 0; n < 256; ++n) {
      const uint32_t previous = slices[k - 1][n];
      // Slice k is slice k-1 advanced by one more zero byte: the low byte of the earlier result is
      // looked up in slice 0 and the rest shifted down.
      slices[k][n] = slices[0][previous & 0xFF] ^ (previous >> 8);
    }
  }
  return slices;
}
constexpr std::array<std::array<uint32_t, 256>, 8> kCrcSlices = MakeCrcSlices();

// Upper-case digits, as quoted-printable escapes require.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// ---- base64

void EncodeBase64(ByteSource& in, ByteSink& out, int lineLength) {
  // Counts output characters, not input bytes, for the line break test.
  int64_t written = 0;
  for (;;) {
    unsigned char bytes[3];
    int count = 0;
    for (int b; count < 3 && (b = in.Get()) >= 0;) bytes[count++] = static_cast<unsigned char>(b);
    if (count == 0) break;
    char group[4];
    core::Base64EncodeGroup(bytes, count, group);
    out.Put(std::string_view(group, 4));
    written += 4;
    // A break follows only when the count reaches a multiple of lineLength; the count grows by 4,
    // so with lineLength 6 the first break comes after 12 characters. With lineLength <= 0
    // everything is one line.
    if (lineLength > 0 && written % lineLength == 0) out.Put("\r\n");
    // A short group can only come from the end of input. When the input ends on a full group at
    // the end of a line the output ends with CR LF; otherwise it has no final break.
    if (count < 3) break;
  }
}

void DecodeBase64(ByteSource& in, ByteSink& out) {
  core::TBase64Decoder decoder;
  const auto put = [&out](char c) { out.Put(c); };
  // Only as much of each chunk as the decoder consumed is skipped, and once it reports the end of
  // the data, later input is not read.
  for (std::string_view chunk = in.Chunk(); !chunk.empty(); chunk = in.Chunk()) {
    in.Skip(decoder.Decode(chunk, put));
    if (decoder.Ended()) break;
  }
  decoder.Finish(put);
}

// ---- uuencode

char UUChar(uint32_t value) { return value == 0 ? '`' : static_cast<char>(32 + value); }

// Characters per line: a whole number of groups, at most 63 bytes (the largest length character).
int UULineChars(int lineLength) {
  // Below 4 the default kUULineLength is used. Above 84 the length is cut to 84, whose 63 data
  // bytes fit the length character; otherwise it is rounded down to whole groups, e.g. 62 gives 60
  // characters, or 45 bytes.
  if (lineLength < 4) return kUULineLength;
  return lineLength > 84 ? 84 : lineLength - lineLength % 4;
}

void EncodeUU(ByteSource& in, ByteSink& out, int lineLength) {
  // Data bytes per line: every 4 characters carry 3 bytes.
  const int lineBytes = UULineChars(lineLength) / 4 * 3;
  unsigned char line[63];
  for (;;) {
    int n = 0;
    for (int c; n < lineBytes && (c = in.Get()) >= 0;) line[n++] = static_cast<unsigned char>(c);
    if (n == 0) break;
    // The length character counts data bytes, e.g. 45 becomes 'M' (32 + 45).
    out.Put(UUChar(static_cast<uint32_t>(n)));
    // A final short group is filled with zero bytes; the length character tells a reader how many
    // of them are real.
    for (int i = 0; i < n; i += 3) {
      const uint32_t group = (static_cast<uint32_t>(line[i]) << 16) |
                             (static_cast<uint32_t>(i + 1 < n ? line[i + 1] : 0) << 8) |
                             static_cast<uint32_t>(i + 2 < n ? line[i + 2] : 0);
      out.Put(UUChar((group >> 18) & 63));
      out.Put(UUChar((group >> 12) & 63));
      out.Put(UUChar((group >> 6) & 63));
      out.Put(UUChar(group & 63));
    }
    // A short line is the last one and has no CR LF; no empty terminating line is written. A full
    // last line gets CR LF, and the next read then finds no data.
    if (n < lineBytes) break;
    out.Put("\r\n");
  }
}

void DecodeUU(ByteSource& in, ByteSink& out) {
  uint32_t group = 0;
  int values = 0;
  bool lineStart = true;  // the length character of each line is not data
  for (int c; (c = in.Get()) >= 0;) {
    if (c == '\r' || c == '\n') {
      lineStart = true;
      continue;
    }
    if (lineStart) {
      lineStart = false;
      continue;
    }
    uint32_t v;
    // '`' and the characters '!' through '_' carry 6-bit values; every other byte is skipped.
    if (c == '`') {
      v = 0;
    } else if (c >= 33 && c <= 95) {
      v = static_cast<uint32_t>(c - 32);
    } else {
      continue;
    }
    group = (group << 6) | v;
    // Four values make three bytes, e.g. "!!!!" is 0x041041, giving 0x04, 0x10 and 0x41.
    if (++values == 4) {
      out.Put(static_cast<char>(group >> 16));
      out.Put(static_cast<char>(group >> 8));
      out.Put(static_cast<char>(group));
      group = 0;
      values = 0;
    }
  }
  // A short final group is shifted into place, and its bytes are written up to the first zero
  // byte.
  if (values > 0) {
    group <<= 6 * (4 - values);
    const char bytes[3] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8), static_cast<char>(group)};
    for (char b : bytes) {
      if (b == 0) break;
      out.Put(b);
    }
  }
}

// ---- quoted-printable

bool QPKept(int c) { return (c >= '!' && c <= '<') || (c >= '>' && c <= '~'); }

// Writes "=" and two upper-case hex digits, e.g. 0xE9 gives "=E9".
void PutEscape(std::string& line, int c) {
  line.push_back('=');
  line.push_back(kHexDigits[(c >> 4) & 15]);
  line.push_back(kHexDigits[c & 15]);
}

void EncodeQP(ByteSource& in, ByteSink& out, int lineLength) {
  std::string line;
  line.reserve(96);
  bool afterCR = false;      // an LF right after a CR belongs to the same break
  // A hard end writes a real line break; a soft one writes "=" CR LF, which a decoder removes.
  auto endLine = [&](bool hard) {
    out.Put(line);
    out.Put(hard ? "\r\n" : "=\r\n");
    line.clear();
  };
  for (int c; (c = in.Get()) >= 0;) {
    if (c == '\r' || c == '\n') {
      // CR LF, a lone CR and a lone LF each give one hard break; LF followed by CR gives two.
      if (!(c == '\n' && afterCR)) endLine(true);
      afterCR = c == '\r';
      continue;
    }
    afterCR = false;
    if (c == ' ' || c == '\t') {
      // A blank at the very end of input has no next byte, so it is written as is and the closing
      // soft break follows it.
      const int next = in.Peek();
      if (next == '\r' || next == '\n') {
        PutEscape(line, c);  // white space before a hard break would be stripped in transit
      } else {
        line.push_back(static_cast<char>(c));
        // Past 65 characters a soft break goes right after a blank, so long lines split between
        // words; continue skips the length check below.
        if (line.size() > 65) {
          endLine(false);
          continue;
        }
      }
    } else if (QPKept(c)) {
      line.push_back(static_cast<char>(c));
    } else {
      PutEscape(line, c);
    }
    // Checked only after a whole escape is appended, so escapes are never split and a line may
    // exceed lineLength by up to three characters.
    if (lineLength > 0 && line.size() > static_cast<size_t>(lineLength)) endLine(false);
  }
  // When the input ends in a line break the line is empty and nothing is added.
  if (!line.empty()) endLine(false);  // the last line ends in a soft break
}

int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void DecodeQP(ByteSource& in, ByteSink& out) {
  // kEscape follows "=", kEscapeDigit holds the first hex digit in high, and kSoftCR follows "="
  // CR.
  enum { kText, kEscape, kEscapeDigit, kSoftCR } state = kText;
  int high = 0;
  for (int c; (c = in.Get()) >= 0;) {
    switch (state) {
      case kSoftCR:
        state = kText;
        // After "=" CR, a byte other than LF is handled as text, so the CR itself is dropped.
        if (c == '\n') break;  // "=" CR LF: a soft break
        [[fallthrough]];
      case kText:
        // Besides "=", only tab, CR, LF and printable ASCII are copied; other control bytes and
        // bytes above 126 are dropped.
        if (c == '=') {
          state = kEscape;
        } else if (c == '\t' || c == '\r' || c == '\n' || (c >= ' ' && c <= '~')) {
          out.Put(static_cast<char>(c));
        }
        break;
      case kEscape:
        // "=" CR waits for an LF, and "=" LF on its own is also a soft break.
        if (c == '\r') {
          state = kSoftCR;
        } else if (c == '\n') {
          state = kText;
        } else if ((high = HexValue(c)) >= 0) {
          state = kEscapeDigit;
        } else {
          state = kText;  // not an escape: the character goes with it
        }
        break;
      case kEscapeDigit: {
        const int low = HexValue(c);
        // Hex digits of either case are accepted, e.g. "=3d" gives "="; with a bad second digit
        // the "=" and both characters are dropped.
        if (low >= 0) out.Put(static_cast<char>(high * 16 + low));
        state = kText;
        break;
      }
    }
  }
}

// Runs a codec from a stream (limit < 0: to the end) into a stream.
template <typename Codec>
void RunStream(TStream& source, TStream& dest, int64_t limit, Codec codec) {
  ByteSource in(source, limit);
  ByteSink out(dest);
  codec(in, out);
  out.Flush();
}

template <typename Codec>
void RunSpan(std::string_view source, TStream& dest, Codec codec) {
  ByteSource in(source);
  ByteSink out(dest);
  codec(in, out);
  out.Flush();
}

}  // namespace

int32_t StreamCRC32(TStream& stream) {
  // Sums from the stream's current position to its end in 16 KiB blocks.
  uint32_t crc = kCrc32Start;
  unsigned char block[16384];
  for (size_t n; (n = stream.Read(block, sizeof block)) > 0;) crc = Crc32Update(crc, block, n);
  return Crc32Value(crc);
}

uint32_t Crc32Update(uint32_t crc, const void* bytes, size_t count) {
  const auto* in = static_cast<const unsigned char*>(bytes);
  // Takes eight bytes per step through the slice tables, then the rest one byte at a time. The
  // result matches the byte-wise loop, so calls can be chained over blocks of any size.
  const auto& t = kCrcSlices;
  for (; count >= 8; count -= 8, in += 8) {
    // Bytes assembled one by one: the sum is the same whatever the machine's byte order.
    const uint32_t low = crc ^ (static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
                                static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24);
    // The first four bytes, folded into the register, lie eight to five bytes from the end of the
    // step and go through t[7]..t[4]; the last four go through t[3]..t[0].
    crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^ t[3][in[4]] ^
          t[2][in[5]] ^ t[1][in[6]] ^ t[0][in[7]];
  }
  for (; count > 0; --count, ++in) crc = kCrcTable[(crc ^ *in) & 0xFF] ^ (crc >> 8);
  return crc;
}

int32_t Crc32Value(uint32_t crc) {
  // Reinterprets the 32 bits as signed and returns the magnitude, e.g. 0xFFFFFFFF gives 1;
  // INT32_MIN has no positive counterpart and becomes INT32_MAX. The result is never negative, and
  // a value and its negation give the same result.
  const int32_t value = static_cast<int32_t>(crc);
  if (value == std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::max();
  return value < 0 ? -value : value;
}

void CopyBytes(TStream& source, TStream& dest, int64_t count) {
  // A count <= 0 copies nothing.
  if (count <= 0) return;
  RunStream(source, dest, count, [](ByteSource& in, ByteSink& out) {
    // Each chunk is written unchanged and then skipped.
    for (std::string_view chunk = in.Chunk(); !chunk.empty(); chunk = in.Chunk()) {
      out.Put(chunk);
      in.Skip(chunk.size());
    }
  });
}

void CopyStream(TStream& source, TStream& dest) {
  // Copies from source's current position to its end in 64 KiB blocks, with no length limit.
  char block[64 * 1024];
  for (size_t n; (n = source.Read(block, sizeof block)) > 0;) dest.WriteBuffer(block, n);
}

void Base64Encode(TStream& source, TStream& dest, int lineLength) {
  RunStream(source, dest, -1, [lineLength](ByteSource& in, ByteSink& out) { EncodeBase64(in, out, lineLength); });
}
void Base64Encode(std::string_view source, TStream& dest, int lineLength) {
  RunSpan(source, dest, [lineLength](ByteSource& in, ByteSink& out) { EncodeBase64(in, out, lineLength); });
}
void Base64Decode(TStream& source, TStream& dest, int64_t count) {
  // Unlike RunStream's limit, a count <= 0 here means nothing is decoded, not "to the end".
  if (count > 0) RunStream(source, dest, count, DecodeBase64);
}
void Base64Decode(std::string_view source, TStream& dest) { RunSpan(source, dest, DecodeBase64); }

std::string Base64DecodeString(std::string_view text) { return core::Base64DecodeString(text); }

void UUEncode(TStream& source, TStream& dest, int lineLength) {
  RunStream(source, dest, -1, [lineLength](ByteSource& in, ByteSink& out) { EncodeUU(in, out, lineLength); });
}
void UUEncode(std::string_view source, TStream& dest, int lineLength) {
  RunSpan(source, dest, [lineLength](ByteSource& in, ByteSink& out) { EncodeUU(in, out, lineLength); });
}
void UUDecode(TStream& source, TStream& dest, int64_t count) {
  if (count > 0) RunStream(source, dest, count, DecodeUU);
}
void UUDecode(std::string_view source, TStream& dest) { RunSpan(source, dest, DecodeUU); }

void QPEncode(TStream& source, TStream& dest, int lineLength) {
  RunStream(source, dest, -1, [lineLength](ByteSource& in, ByteSink& out) { EncodeQP(in, out, lineLength); });
}
void QPEncode(std::string_view source, TStream& dest, int lineLength) {
  RunSpan(source, dest, [lineLength](ByteSource& in, ByteSink& out) { EncodeQP(in, out, lineLength); });
}
void QPDecode(TStream& source, TStream& dest, int64_t count) {
  if (count > 0) RunStream(source, dest, count, DecodeQP);
}
void QPDecode(std::string_view source, TStream& dest) { RunSpan(source, dest, DecodeQP); }

}  // namespace tovenmarsh::mail
