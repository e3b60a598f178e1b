// Run-length packing and unpacking, both bounded on every side.
#include "fulltext/run_packer.h"

#include <bit>
#include <cstring>

namespace tovenmarsh::fulltext {
namespace {

// How many bytes from source[0] on equal it, at most cap (>= 1). A build packs every word's
// bitmap, mostly long stretches of zero bytes: eight bytes are compared at a time.
size_t RunLength(const uint8_t* source, size_t cap) {
  const uint64_t pattern = 0x0101010101010101ull * source[0];
  size_t run = 1;
  for (; run + 8 <= cap; run += 8) {
    uint64_t word;
    std::memcpy(&word, source + run, 8);
    if (const uint64_t differ = word ^ pattern; differ != 0) {
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(differ) : std::countl_zero(differ);
      return run + static_cast<size_t>(bit / 8);
    }
  }
  while (run < cap && source[run] == source[0]) ++run;
  return run;
}

// How many bytes from source[0] on start no run, i.e. differ from the byte after them (the
// input's last byte counts as one); available is the bytes left. Dense bitmaps are mostly such
// bytes: on little-endian machines eight neighbour pairs are compared at a time.
size_t LiteralLength(const uint8_t* source, size_t available) {
  size_t k = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; k + 9 <= available; k += 8) {
      uint64_t here, next;
      std::memcpy(&here, source + k, 8);
      std::memcpy(&next, source + k + 1, 8);
      const uint64_t pairs = here ^ next;  // a zero byte: a byte equal to the one after it
      // The lowest flag is exact (a borrow only flags bytes above the first zero one).
      const uint64_t zero = (pairs - 0x0101010101010101ull) & ~pairs & 0x8080808080808080ull;
      if (zero != 0) return k + static_cast<size_t>(std::countr_zero(zero) / 8);
    }
  }
  for (; k + 1 < available; ++k)
    if (source[k] == source[k + 1]) return k;
  return available;
}

}  // namespace

int64_t PackRuns(const uint8_t* source, size_t length, uint8_t* destination) {
  if (length < 2) return -1;
  const size_t limit = length - 2;  // packing must save at least two bytes
  size_t out = 0, literal = 0, literalStart = 0;
  auto flush = [&]() {
    if (literal == 0) return true;
    if (out + 1 + literal > limit) return false;
    destination[out++] = static_cast<uint8_t>(literal);
    std::memcpy(destination + out, source + literalStart, literal);
    out += literal;
    literal = 0;
    return true;
  };
  size_t i = 0;
  while (i < length) {
    const size_t run = RunLength(source + i, length - i < 127 ? length - i : 127);
    if (run >= 2) {
      if (!flush() || out + 2 > limit) return -1;
      destination[out++] = static_cast<uint8_t>(0x80 | run);
      destination[out++] = source[i];
      i += run;
      continue;
    }
    // The bytes up to the next run go in literal groups of at most 127.
    for (size_t left = LiteralLength(source + i, length - i); left > 0;) {
      if (literal == 0) literalStart = i;
      const size_t take = left < 127 - literal ? left : 127 - literal;
      literal += take;
      i += take;
      left -= take;
      if (literal == 127 && !flush()) return -1;
    }
  }
  if (!flush()) return -1;
  return static_cast<int64_t>(out);
}

int64_t UnpackRuns(const uint8_t* source, size_t length, uint8_t* destination, size_t capacity) {
  size_t in = 0, out = 0;
  while (in < length) {
    const uint8_t control = source[in++];
    const size_t count = control & 0x7F;
    if (count > capacity - out) return -1;
    if (control & 0x80) {
      if (in >= length) return -1;
      std::memset(destination + out, source[in++], count);
    } else {
      if (count > length - in) return -1;
      std::memcpy(destination + out, source + in, count);
      in += count;
    }
    out += count;
  }
  return static_cast<int64_t>(out);
}

}  // namespace tovenmarsh::fulltext
