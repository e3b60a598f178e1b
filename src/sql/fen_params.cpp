// Query parameters: values, lists, markers, the bound form and the stored form.
#include "sql/fen_params.h"

#include <cmath>
#include <cstring>

#include "dataset/database_error.h"
#include "dataset/fields.h"
#include "dataset/time_stamp.h"
#include "engine/base/engine_strings.h"

namespace tovenmarsh::sql {

using dataset::TVariant;
namespace ds = dataset;

namespace {

constexpr const char* kNoParamValue = "No value for parameter '%s'";
constexpr const char* kUnknownParamType = "Field '%s' is of unknown type";
constexpr const char* kUnsupportedParamType = "Field '%s' is of an unsupported type";
constexpr const char* kUnableToLoad = "Unable to load bind parameters";
constexpr const char* kParamTooLarge = "Parameter '%s', cannot save data larger than %d bytes";
// The limit applies in WriteData to each parameter's data bytes, terminator included: a
// 2048-character string stores 2049 bytes and raises kParamTooLarge.
constexpr int kMaxStoredData = 2048;
// Longer strings than a string field holds travel as memo text.
constexpr size_t kMaxBoundString = 250;
// A BLOB slot: a 32-bit length and the address of the bytes.
constexpr int kBlobSlotSize = 4 + static_cast<int>(sizeof(const void*));

// Memo counts as a BLOB here, so a memo parameter binds as a BLOB slot and is stored as raw bytes
// without a terminator.
bool IsBlobParam(TFieldType t) {
  return t == ds::ftBlob || t == ds::ftGraphic || t == ds::ftFmtMemo || t == ds::ftOleObject ||
         t == ds::ftOleLink || t == ds::ftTypedBinary || t == ds::ftMemo;
}

// Engine type and subtype, data size and scale of one parameter's bound form.
struct TParamEncoding {
  uint8_t Type = 0, SubType = 0;
  int Size = 0;
  uint8_t Scale = 0;
};

// The sizes match FixedValue's byte counts for the fixed types. For example, a string "abc" gives
// fldZString of size 4 (room for the terminator), a null string gives size 1, and a 300-character
// string becomes a memo BLOB slot.
TParamEncoding EncodingOf(const TFenParam& p) {
  switch (p.DataType) {
    case ds::ftUnknown: ds::DatabaseErrorFmt(kUnknownParamType, p.Name.c_str());
    case ds::ftString: {
      size_t length = p.IsNull ? 0 : p.AsString().size();
      if (length > kMaxBoundString) return {engine::fldBlob, engine::fldstMemo, kBlobSlotSize, 0};
      return {engine::fldZString, 0, static_cast<int>(length) + 1, 0};
    }
    case ds::ftSmallint: return {engine::fldInt16, 0, 2, 0};
    case ds::ftWord: return {engine::fldUInt16, 0, 2, 0};
    case ds::ftBoolean: return {engine::fldBool, 0, 2, 0};
    case ds::ftInteger:
    case ds::ftAutoInc: return {engine::fldInt32, 0, 4, 0};
    case ds::ftFloat:
    case ds::ftCurrency: return {engine::fldFloat, 0, 8, 0};
    // BCD travels as a 64-bit integer holding the value times 10000, hence scale 4.
    case ds::ftBCD: return {engine::fldBCD, 0, 8, 4};
    case ds::ftDate: return {engine::fldDate, 0, 4, 0};
    case ds::ftTime: return {engine::fldTime, 0, 4, 0};
    case ds::ftDateTime: return {engine::fldTimeStamp, 0, 8, 0};
    default:
      if (IsBlobParam(p.DataType)) {
        return {engine::fldBlob, ds::EngineTypeOf(p.DataType, 0).SubType, kBlobSlotSize, 0};
      }
      ds::DatabaseErrorFmt(kUnsupportedParamType, p.Name.c_str());
  }
}

// memcpy writes into byte buffers at any offset without alignment concerns, in host byte order.
template <typename T>
void Put(uint8_t* out, T value) {
  std::memcpy(out, &value, sizeof value);
}

// The value of a parameter in its fixed encoding (not strings nor BLOBs).
std::vector<uint8_t> FixedValue(const TFenParam& p) {
  std::vector<uint8_t> out;
  // Each case below calls put at most once, so out holds exactly one value. Strings, BLOBs and
  // unknown types fall to the default and return an empty vector.
  auto put = [&](auto value) {
    out.resize(sizeof value);
    Put(out.data(), value);
  };
  switch (p.DataType) {
    case ds::ftSmallint: put(static_cast<int16_t>(p.AsInteger())); break;
    case ds::ftWord: put(static_cast<uint16_t>(p.AsInteger())); break;
    // Stored as a 16-bit 1 or 0, matching the 2-byte fldBool encoding.
    case ds::ftBoolean: put(static_cast<int16_t>(p.AsBoolean() ? 1 : 0)); break;
    case ds::ftInteger:
    case ds::ftAutoInc: put(p.AsInteger()); break;
    case ds::ftFloat:
    case ds::ftCurrency: put(p.AsFloat()); break;
    // AsBCD scales by 10000, so 12.345 is written as 123450.
    case ds::ftBCD: put(p.AsBCD()); break;
    case ds::ftDate: put(ds::DateTimeToTimeStamp(p.AsDateTime()).Date); break;
    case ds::ftTime: put(ds::DateTimeToTimeStamp(p.AsDateTime()).Time); break;
    case ds::ftDateTime:
      // The timestamp in milliseconds is read back as a double in TakeFixedValue.
      put(ds::TimeStampToMSecs(ds::DateTimeToTimeStamp(p.AsDateTime())));
      break;
    default: break;
  }
  return out;
}

// Reads a fixed encoding back into the parameter.
void TakeFixedValue(TFenParam& p, const uint8_t* in, size_t size) {
  auto get = [&](auto& value) {
    // Truncated stored data raises kUnableToLoad instead of reading past the bytes given.
    if (size < sizeof value) ds::DatabaseError(kUnableToLoad);
    std::memcpy(&value, in, sizeof value);
  };
  int16_t i16 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  double f = 0;
  switch (p.DataType) {
    case ds::ftSmallint: get(i16); p.Value = TVariant(static_cast<int>(i16)); break;
    case ds::ftWord: get(u16); p.Value = TVariant(static_cast<int>(u16)); break;
    case ds::ftBoolean: get(i16); p.Value = TVariant(i16 != 0); break;
    case ds::ftInteger:
    case ds::ftAutoInc: get(i32); p.Value = TVariant(static_cast<int>(i32)); break;
    case ds::ftFloat:
    case ds::ftCurrency: get(f); p.Value = TVariant(f); break;
    // Undoes the BCD scaling: 123450 reads back as 12.345.
    case ds::ftBCD: get(i64); p.Value = TVariant(static_cast<double>(i64) / 10000.0); break;
    case ds::ftDate:
      get(i32);
      // A date-only timestamp, with a time part of zero.
      p.Value = TVariant::FromDateTime(ds::TimeStampToDateTime({0, i32}));
      break;
    case ds::ftTime:
      get(i32);
      // A time-only timestamp, paired with kDateDelta as its date part.
      p.Value = TVariant::FromDateTime(ds::TimeStampToDateTime({i32, ds::kDateDelta}));
      break;
    case ds::ftDateTime:
      get(f);
      p.Value = TVariant::FromDateTime(ds::TimeStampToDateTime(ds::MSecsToTimeStamp(f)));
      break;
    default: break;
  }
}

// A sequential cursor over stored bytes for ReadData; every Get and Take checks the remaining
// length first.
class TReader {
 public:
  explicit TReader(const std::vector<uint8_t>& data) : data_(data) {}
  template <typename T>
  T Get() {
    T value{};
    Need(sizeof value);
    std::memcpy(&value, data_.data() + at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  const uint8_t* Take(size_t n) {
    Need(n);
    const uint8_t* p = data_.data() + at_;
    at_ += n;
    return p;
  }

 private:
  void Need(size_t n) const {
    // Written as n > size - at_ so that the sum at_ + n cannot overflow. Because at_ never passes
    // size, the subtraction cannot underflow.
    if (n > data_.size() - at_) ds::DatabaseError(kUnableToLoad);
  }
  // Only a reference is kept: the vector must outlive the reader.
  const std::vector<uint8_t>& data_;
  size_t at_ = 0;
};

}  // namespace

// ---- TFenParam ----

void TFenParam::Set(TVariant value, TFieldType type) {
  // Every typed setter goes through here, so setting any value also marks the parameter bound and
  // not null.
  Value = std::move(value);
  DataType = type;
  Bound = true;
  IsNull = false;
}

// The getters answer a neutral value for null: an empty string, 0 or false.
std::string TFenParam::AsString() const { return IsNull ? std::string() : Value.AsString(); }
void TFenParam::SetAsString(std::string value) { Set(TVariant(std::move(value)), ds::ftString); }
void TFenParam::SetAsMemo(std::string value) { Set(TVariant(std::move(value)), ds::ftMemo); }
void TFenParam::SetAsBlob(std::string value) { Set(TVariant(std::move(value)), ds::ftBlob); }
int32_t TFenParam::AsInteger() const {
  return IsNull ? 0 : static_cast<int32_t>(Value.AsInteger());
}
void TFenParam::SetAsInteger(int32_t value) { Set(TVariant(static_cast<int>(value)), ds::ftInteger); }
void TFenParam::SetAsSmallInt(int16_t value) {
  Set(TVariant(static_cast<int>(value)), ds::ftSmallint);
}
void TFenParam::SetAsWord(uint16_t value) { Set(TVariant(static_cast<int>(value)), ds::ftWord); }
bool TFenParam::AsBoolean() const { return !IsNull && Value.AsBoolean(); }
void TFenParam::SetAsBoolean(bool value) { Set(TVariant(value), ds::ftBoolean); }
double TFenParam::AsFloat() const { return IsNull ? 0 : Value.AsFloat(); }
void TFenParam::SetAsFloat(double value) { Set(TVariant(value), ds::ftFloat); }
void TFenParam::SetAsCurrency(double value) { Set(TVariant(value), ds::ftCurrency); }
int64_t TFenParam::AsBCD() const {
  // Rounds to the nearest scaled unit: 1.23456 becomes 12346.
  return IsNull ? 0 : static_cast<int64_t>(std::llround(Value.AsFloat() * 10000.0));
}
void TFenParam::SetAsBCD(int64_t currency) {
  Set(TVariant(static_cast<double>(currency) / 10000.0), ds::ftBCD);
}
void TFenParam::SetAsDate(platform::TDateTime value) {
  Set(TVariant::FromDateTime(value), ds::ftDate);
}
void TFenParam::SetAsTime(platform::TDateTime value) {
  Set(TVariant::FromDateTime(value), ds::ftTime);
}
platform::TDateTime TFenParam::AsDateTime() const { return IsNull ? 0 : Value.AsDateTime(); }
void TFenParam::SetAsDateTime(platform::TDateTime value) {
  Set(TVariant::FromDateTime(value), ds::ftDateTime);
}

// DataType and Bound are kept, so a cleared parameter can still be bound as a typed null.
void TFenParam::Clear() {
  IsNull = true;
  Value = TVariant(0);
}

// Only an unset ParamType is taken over. A parameter made from a marker (ptUnknown) adopts the
// source's kind, while a declared one keeps its own.
void TFenParam::Assign(const TFenParam& other) {
  DataType = other.DataType;
  IsNull = other.IsNull;
  Value = other.IsNull ? TVariant() : other.Value;
  Bound = other.Bound;
  Name = other.Name;
  if (ParamType == TParamType::ptUnknown) ParamType = other.ParamType;
}

void TFenParam::AssignField(const ds::TField& field) {
  // A memo field longer than 255 is carried as ftString. At binding, EncodingOf turns strings over
  // 250 characters back into memo slots.
  const bool longMemo = field.DataType() == ds::ftMemo && field.Size() > 255;
  DataType = longMemo ? ds::ftString : field.DataType();
  if (field.IsNull()) {
    Clear();
  } else {
    // BLOB-type fields hand over their content as a string.
    Value = ds::IsBlobType(field.DataType()) ? TVariant(field.AsString()) : field.Value();
    IsNull = false;
  }
  Bound = true;
  Name = field.FieldName();
}

void TFenParam::AssignTo(ds::TField& field) const {
  if (IsNull) {
    field.Clear();
  } else {
    field.SetValue(Value);
  }
}

// ---- TFenParams ----

TFenParam& TFenParams::Add(TParamType paramType, std::string name, TFieldType dataType) {
  // Each parameter is created with this list as its owner. Holding it by unique_ptr keeps returned
  // references valid as items_ grows.
  auto param = std::make_unique<TFenParam>(this);
  param->ParamType = paramType;
  param->Name = std::move(name);
  param->DataType = dataType;
  items_.push_back(std::move(param));
  return *items_.back();
}

TFenParam* TFenParams::FindParam(std::string_view name) const {
  for (const auto& p : items_) {
    // Names match case-insensitively. With duplicate names, the first one wins.
    if (engine::SameText(p->Name, name)) return p.get();
  }
  return nullptr;
}

TFenParam& TFenParams::ParamByName(std::string_view name) const {
  TFenParam* p = FindParam(name);
  // A missing name raises instead of returning, so callers never receive a null reference.
  if (p == nullptr) ds::DatabaseErrorFmt(ds::msg::kParameterNotFound, std::string(name).c_str());
  return *p;
}

void TFenParams::AssignValues(const TFenParams& other) {
  // Unlike FindParam, names here match case-sensitively. Parameters without a match in other keep
  // their current values.
  for (const auto& dst : items_) {
    for (const auto& src : other.items_) {
      if (src->Name == dst->Name) {
        dst->Assign(*src);
        break;
      }
    }
  }
}

bool TFenParams::IsEqual(const TFenParams& other) const {
  // The comparison is by position, so the same parameters in another order count as different.
  if (Count() != other.Count()) return false;
  for (size_t i = 0; i < items_.size(); ++i) {
    const TFenParam& a = *items_[i];
    const TFenParam& b = *other.items_[i];
    if (a.Value.GetKind() != b.Value.GetKind() || !(a.Value == b.Value) || a.Name != b.Name ||
        a.DataType != b.DataType || a.IsNull != b.IsNull || a.Bound != b.Bound ||
        a.ParamType != b.ParamType) {
      return false;
    }
  }
  return true;
}

void TFenParams::Assign(const TFenParams& other) {
  // Without this guard, clearing items_ would destroy the source before it is copied.
  if (&other == this) return;
  items_.clear();
  for (const auto& src : other.items_) {
    TFenParam& p = Add(src->ParamType, src->Name, src->DataType);
    p.Assign(*src);
  }
}

// Version 2 layout, in host byte order: uint16 version, uint32 count, then per parameter a uint32
// name length, the name, uint8 ParamType, uint8 DataType, (unless unknown) a uint32 data length
// and the data, then the null and bound flags. A non-null ftInteger named "id" takes 18 bytes.
std::vector<uint8_t> TFenParams::WriteData() const {
  std::vector<uint8_t> out;
  auto put = [&](auto value) {
    size_t at = out.size();
    out.resize(at + sizeof value);
    Put(out.data() + at, value);
  };
  put(static_cast<uint16_t>(2));
  put(static_cast<uint32_t>(items_.size()));
  for (const auto& p : items_) {
    put(static_cast<uint32_t>(p->Name.size()));
    out.insert(out.end(), p->Name.begin(), p->Name.end());
    put(static_cast<uint8_t>(p->ParamType));
    put(static_cast<uint8_t>(p->DataType));
    if (p->DataType != ds::ftUnknown) {
      std::vector<uint8_t> data;
      // For types other than strings and BLOBs, a null value stores a data length of 0, since
      // FixedValue is skipped.
      const std::string text = p->IsNull ? std::string() : p->AsString();
      if (p->DataType == ds::ftString || p->DataType == ds::ftMemo) {
        data.assign(text.begin(), text.end());
        data.push_back(0);
      } else if (IsBlobParam(p->DataType)) {
        data.assign(text.begin(), text.end());
      } else if (!p->IsNull) {
        data = FixedValue(*p);
      }
      if (data.size() > static_cast<size_t>(kMaxStoredData)) {
        ds::DatabaseErrorFmt(kParamTooLarge, p->Name.c_str(), kMaxStoredData);
      }
      put(static_cast<uint32_t>(data.size()));
      out.insert(out.end(), data.begin(), data.end());
    }
    put(static_cast<uint8_t>(p->IsNull ? 1 : 0));
    put(static_cast<uint8_t>(p->Bound ? 1 : 0));
  }
  return out;
}

void TFenParams::ReadData(const std::vector<uint8_t>& data) {
  TReader in(data);
  const uint16_t version = in.Get<uint16_t>();
  // Versions 1 and 2 are accepted. Version 1 uses a 16-bit count and data length and an 8-bit name
  // length.
  if (version == 0 || version > 2) ds::DatabaseError(kUnableToLoad);
  const bool wide = version == 2;
  const uint32_t count = wide ? in.Get<uint32_t>() : in.Get<uint16_t>();
  // Parameters are read into a local list and swapped in only at the end, so a failure part-way
  // leaves items_ as it was.
  std::vector<std::unique_ptr<TFenParam>> read;
  for (uint32_t i = 0; i < count; ++i) {
    auto p = std::make_unique<TFenParam>(this);
    const uint32_t nameLength = wide ? in.Get<uint32_t>() : in.Get<uint8_t>();
    const uint8_t* name = in.Take(nameLength);
    p->Name.assign(reinterpret_cast<const char*>(name), nameLength);
    const uint8_t paramType = in.Get<uint8_t>();
    // Out-of-range enum bytes raise instead of being cast into invalid values.
    if (paramType > static_cast<uint8_t>(TParamType::ptResult)) ds::DatabaseError(kUnableToLoad);
    p->ParamType = static_cast<TParamType>(paramType);
    const uint8_t dataType = in.Get<uint8_t>();
    if (dataType > ds::ftGuid) ds::DatabaseError(kUnableToLoad);
    p->DataType = static_cast<TFieldType>(dataType);
    std::string bytes;
    if (p->DataType != ds::ftUnknown) {
      const uint32_t length = wide ? in.Get<uint32_t>() : in.Get<uint16_t>();
      const uint8_t* value = in.Take(length);
      bytes.assign(reinterpret_cast<const char*>(value), length);
    }
    p->IsNull = in.Get<uint8_t>() != 0;
    p->Bound = in.Get<uint8_t>() != 0;
    // A null parameter keeps its default Value; the stored bytes are ignored.
    if (!p->IsNull) {
      if (p->DataType == ds::ftString || p->DataType == ds::ftMemo ||
          p->DataType == ds::ftTypedBinary) {
        // Text is cut at the first zero byte, which drops the terminator WriteData adds.
        p->Value = TVariant(bytes.substr(0, bytes.find('\0')));
      } else if (IsBlobParam(p->DataType)) {
        p->Value = TVariant(bytes);
      } else {
        TakeFixedValue(*p, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      }
    }
    read.push_back(std::move(p));
  }
  items_ = std::move(read);
}

// ---- markers ----

std::string ReplaceParamMarkers(std::string_view text, TFenParams* list) {
  std::string out;
  out.reserve(text.size());
  // Holds the quote character that is currently open, or 0. Text inside quotes is copied
  // unchanged, so a ':' inside a literal is not a marker.
  char quote = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      out += c;
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
      ++i;
      continue;
    }
    if (c != ':') {
      out += c;
      ++i;
      continue;
    }
    // A doubled colon is an escaped one: "a::b" becomes "a:b".
    if (i + 1 < text.size() && text[i + 1] == ':') {
      out += ':';
      i += 2;
      continue;
    }
    // A marker: the name runs to a separator outside quotes; quotes inside it nest as in the
    // text around it.
    size_t start = i + 1;
    size_t end = start;
    char nameQuote = 0;
    while (end < text.size()) {
      const char d = text[end];
      if (nameQuote != 0) {
        if (d == nameQuote) nameQuote = 0;
      } else if (d == '\'' || d == '"') {
        nameQuote = d;
      } else if (d == '\n' || d == '\r' || d == ' ' || d == ')' || d == ',' || d == ';') {
        break;
      }
      ++end;
    }
    std::string name(text.substr(start, end - start));
    // Strips one leading and one trailing quote, single quotes first, then double: a marker
    // written as "my id" in double quotes yields the name my id.
    if (!name.empty() && (name.front() == '\'' || name.front() == '"')) {
      for (char q : {'\'', '"'}) {
        if (!name.empty() && name.front() == q) name.erase(0, 1);
        if (!name.empty() && name.back() == q) name.pop_back();
      }
    }
    // Each marker becomes '?'. The list receives one untyped parameter per marker, in order of
    // appearance, including repeats of the same name. A ':' ending the text yields an empty name.
    out += '?';
    if (list != nullptr) list->Add(TParamType::ptUnknown, name, ds::ftUnknown);
    i = end;
  }
  return out;
}

// ---- bound form ----

TBoundParams BindParamValues(const TFenParams& params) {
  // Two passes: the first fixes each encoding and the total size, the second fills the buffer.
  // Each slot is a presence byte plus Size bytes. For example, an Integer and the string "ab" take
  // slots of 5 and 4 bytes, at offsets 0 and 5, in a 9-byte buffer.
  TBoundParams bound;
  std::vector<TParamEncoding> encodings;
  size_t total = 0;
  for (int i = 0; i < params.Count(); ++i) {
    const TFenParam& p = params[i];
    // A parameter never given a type has no value to bind and raises.
    if (p.DataType == ds::ftUnknown) ds::DatabaseErrorFmt(kNoParamValue, p.Name.c_str());
    encodings.push_back(EncodingOf(p));
    total += static_cast<size_t>(encodings.back().Size) + 1;
  }
  bound.Buffer.assign(total, 0);
  size_t offset = 0;
  for (int i = 0; i < params.Count(); ++i) {
    const TFenParam& p = params[i];
    const TParamEncoding& e = encodings[static_cast<size_t>(i)];
    // Descriptor offsets are 16-bit, so a slot starting beyond 0xFFFF cannot be described.
    if (offset > 0xFFFF) ds::DatabaseErrorFmt(kUnsupportedParamType, p.Name.c_str());
    engine::FieldDesc d;
    d.FieldNumber = static_cast<uint16_t>(i + 1);
    d.Name = p.Name.substr(0, engine::kMaxNameLength);
    d.FieldType = e.Type;
    d.SubType = e.SubType;
    // Sizes fit in a byte because strings over 250 characters travel as BLOB slots instead.
    d.PhysicalSize = static_cast<uint8_t>(e.Size);
    d.PhysicalScale = e.Scale;
    d.Offset = static_cast<uint16_t>(offset);
    bound.Descriptors.push_back(d);
    uint8_t* slot = bound.Buffer.data() + offset;
    // The first byte of the slot is 1 when a value follows and 0 for null.
    slot[0] = p.IsNull ? 0 : 1;
    if (!p.IsNull) {
      if (e.Type == engine::fldBlob) {
        // The bytes are kept with the bound form, which the statement copies when binding.
        bound.Blobs.push_back(std::make_unique<std::string>(p.AsString()));
        const std::string& bytes = *bound.Blobs.back();
        // Slot layout after the presence byte: the 32-bit length at +1, then the address at +5,
        // making up kBlobSlotSize.
        Put(slot + 1, static_cast<uint32_t>(bytes.size()));
        Put(slot + 5, static_cast<const void*>(bytes.data()));
      } else if (e.Type == engine::fldZString) {
        const std::string text = p.AsString();
        // The buffer is zero-filled and Size is the length plus one, so the copied text is always
        // followed by its terminator.
        std::memcpy(slot + 1, text.data(), text.size());
      } else {
        std::vector<uint8_t> value = FixedValue(p);
        std::memcpy(slot + 1, value.data(), value.size());
      }
    }
    // Advances by the same amount the first pass added to total, keeping every slot inside the
    // buffer.
    offset += static_cast<size_t>(e.Size) + 1;
  }
  return bound;
}

}  // namespace tovenmarsh::sql
