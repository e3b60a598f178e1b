// Index-key encodings and block scrambling.
#include "engine/format/key_encoding.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/base/engine_locale.h"
#include "engine/format/field_desc.h"

namespace tovenmarsh::engine {
namespace {

// Writes the low `bytes` bytes of v most significant first, so 0x0102 with bytes 2 gives 01 02;
// any higher bits are dropped.
void PutBigEndian(uint64_t v, uint8_t* out, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Reads `bytes` bytes most significant first, the inverse of PutBigEndian.
uint64_t GetBigEndian(const uint8_t* in, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[i];
  return v;
}

template <class T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// Flipping the sign bit maps signed order onto unsigned byte order: -1 (FF FF FF FF) becomes 7F FF
// FF FF and 0 becomes 80 00 00 00, so -1 sorts first.
void EncodeIntegerKey(int32_t value, uint8_t* out) {
  PutBigEndian(static_cast<uint32_t>(value) ^ 0x80000000u, out, 4);
}

void EncodeSmallIntKey(int16_t value, uint8_t* out) {
  PutBigEndian(static_cast<uint16_t>(static_cast<uint16_t>(value) ^ 0x8000u), out, 2);
}

void EncodeWordKey(uint16_t value, uint8_t* out) { PutBigEndian(value, out, 2); }

void EncodeLargeIntKey(int64_t value, uint8_t* out) {
  PutBigEndian(static_cast<uint64_t>(value) ^ 0x8000000000000000ull, out, 8);
}

void EncodeFloatKey(double value, uint8_t* out) {
  if (value == 0) value = 0.0;  // -0.0 and +0.0 are one value
  if (std::isnan(value)) value = std::numeric_limits<double>::quiet_NaN();
  uint64_t bits = std::bit_cast<uint64_t>(value);
  // Every NaN takes the one quiet-NaN pattern, which the positive branch below turns into FF
  // F8..., just above +infinity's FF F0....
  if (std::isnan(value)) bits = 0x7FF8000000000000ull;
  // Positive values get the top bit set and negative ones are fully complemented, so more negative
  // values sort lower: +1.0 (3F F0...) becomes BF F0... and -1.0 (BF F0...) becomes 40 0F FF....
  bits = (bits & 0x8000000000000000ull) ? ~bits : (bits | 0x8000000000000000ull);
  PutBigEndian(bits, out, 8);
}

void InvertKeyBytes(uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(~bytes[i]);
}

int32_t DecodeIntegerKey(const uint8_t* in) {
  return static_cast<int32_t>(static_cast<uint32_t>(GetBigEndian(in, 4)) ^ 0x80000000u);
}

int64_t DecodeLargeIntKey(const uint8_t* in) {
  return static_cast<int64_t>(GetBigEndian(in, 8) ^ 0x8000000000000000ull);
}

double DecodeFloatKey(const uint8_t* in) {
  uint64_t bits = GetBigEndian(in, 8);
  // Undoes EncodeFloatKey by the top bit: when it is set the value was positive, so only that bit
  // is cleared; otherwise every bit is complemented back.
  bits = (bits & 0x8000000000000000ull) ? (bits & ~0x8000000000000000ull) : ~bits;
  return std::bit_cast<double>(bits);
}

void BuildFieldKey(const FieldDesc& field, const uint8_t* value, uint8_t* key, uint16_t languageId,
                   uint16_t sortId, bool descending, bool caseInsensitive) {
  uint8_t* out = key + 1;
  // By default the span that descending complements is the null byte plus the physical size.
  size_t span = static_cast<size_t>(field.PhysicalSize) + 1;
  switch (field.FieldType) {
    case fldZString: {
      size_t room = field.PhysicalSize;  // declared size + 1
      // At most PhysicalSize - 1 characters are taken, leaving the last slot for the terminator;
      // bytes past length stay as the caller zero-filled them, so a string sorts before a longer
      // one it prefixes.
      size_t length = ::strnlen(reinterpret_cast<const char*>(value), room > 0 ? room - 1 : 0);
      if (caseInsensitive) {
        std::string upper = LocaleUpperCase(
            languageId, sortId, std::string_view(reinterpret_cast<const char*>(value), length));
        std::memcpy(out, upper.data(), length);
      } else {
        std::memcpy(out, value, length);
      }
      span = room;  // the null byte and the declared length; the final terminator stays 0
      break;
    }
    case fldDate:
    case fldInt32:
    case fldTime:
      EncodeIntegerKey(Load<int32_t>(value), out);
      break;
    case fldBool:
    case fldUInt16:
      EncodeWordKey(Load<uint16_t>(value), out);
      break;
    case fldInt16:
      EncodeSmallIntKey(Load<int16_t>(value), out);
      break;
    case fldFloat:
    case fldTimeStamp:
      EncodeFloatKey(Load<double>(value), out);
      break;
    case fldBCD:
      EncodeLargeIntKey(Load<int64_t>(value), out);
      break;
    default:
      std::memcpy(out, value, field.PhysicalSize);
      break;
  }
  // The complement starts at key[0], so the null byte's order is reversed along with the value's.
  if (descending && languageId == 0) InvertKeyBytes(key, span);
}

bool FieldKeyDecodable(const FieldDesc& field, bool caseInsensitive, bool fieldDescending) {
  // DecodeFieldKey does not undo the complement of a descending key.
  if (fieldDescending || field.IsAutoInc()) return false;
  switch (field.FieldType) {
    // An upper-cased key no longer holds the original case.
    case fldZString: return !caseInsensitive;
    case fldDate:
    case fldInt32:
    case fldTime:
    case fldBool:
    case fldUInt16:
    case fldInt16:
    case fldBCD: return true;
    // A float key folds -0.0 into +0.0 and every NaN into one.
    default: return false;
  }
}

bool DecodeFieldKey(const FieldDesc& field, const uint8_t* key, uint8_t* value) {
  const uint8_t* in = key + 1;
  switch (field.FieldType) {
    case fldZString: {
      // Copies up to PhysicalSize - 1 characters, stopping at the first zero of the key's padding,
      // then terminates value, which must hold length + 1 bytes.
      const size_t room = field.PhysicalSize > 0 ? field.PhysicalSize - 1u : 0;
      const size_t length = ::strnlen(reinterpret_cast<const char*>(in), room);
      std::memcpy(value, in, length);
      value[length] = 0;
      return true;
    }
    case fldDate:
    case fldInt32:
    case fldTime: {
      const int32_t v = DecodeIntegerKey(in);
      std::memcpy(value, &v, sizeof v);
      return true;
    }
    case fldBool:
    case fldUInt16: {
      const auto v = static_cast<uint16_t>(GetBigEndian(in, 2));
      std::memcpy(value, &v, sizeof v);
      return true;
    }
    case fldInt16: {
      // XOR with 0x8000 undoes EncodeSmallIntKey's sign flip.
      const auto v = static_cast<int16_t>(static_cast<uint16_t>(GetBigEndian(in, 2) ^ 0x8000u));
      std::memcpy(value, &v, sizeof v);
      return true;
    }
    case fldBCD: {
      const int64_t v = DecodeLargeIntKey(in);
      std::memcpy(value, &v, sizeof v);
      return true;
    }
    default: return false;
  }
}

// The keystream depends only on the position and the two keys, so a second pass restores the data;
// both bytes wrap modulo 256. With key1 1 and key2 3, byte 0 is XORed with 2 and byte 1 with 2 ^ 2
// = 0, so byte 1 is left as it was.
void EncryptBlock(uint8_t* buffer, uint16_t length, uint8_t key1, uint8_t key2) {
  uint8_t low = key1, high = key2;
  for (uint16_t i = 0; i < length; ++i) {
    buffer[i] = static_cast<uint8_t>(buffer[i] ^ low ^ high);
    low = static_cast<uint8_t>(low + 1);
    high = static_cast<uint8_t>(high - 1);
  }
}

void DecryptBlock(uint8_t* buffer, uint16_t length, uint8_t key1, uint8_t key2) {
  EncryptBlock(buffer, length, key1, key2);
}

}  // namespace tovenmarsh::engine
