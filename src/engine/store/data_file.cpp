// Data file: header and descriptors (creation, reading, writing, verification), the free list
// of deleted records, the auto-increment and BLOB-stamp counters, and the lock bytes.
#include "engine/store/data_file.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/base/engine_error.h"
#include "engine/base/engine_locale.h"
#include "engine/base/engine_strings.h"
#include "engine/format/key_encoding.h"
#include "engine/base/languages.h"
#include "engine/base/value_text.h"
#include "platform/date_time.h"
#include "platform/tick.h"

namespace tovenmarsh::engine {

using namespace data_format;

namespace {

// Local date and time, to the second, as a day number from 30 December 1899 with the time as
// fraction.
double LocalDayNumber() {
  using namespace std::chrono;
  // The wall clock's time since the Unix epoch is cut to whole seconds before the platform
  // converts it to local date and time.
  return platform::UnixToLocalDateTime(duration_cast<seconds>(platform::WallClockNow().time_since_epoch()).count());
}

// The scrambled form of a header string: the characters, not the length byte.
void ScrambleShortString(uint8_t* p, TFormatField f) {
  // The stored length byte is clamped to the field's width less one, so a damaged length never
  // reaches past the field. For example, a width of 32 limits n to 31 even when the byte says 200.
  // Description and Password run this same function on a copy of the header before reading the
  // string back.
  const uint8_t n = std::min<uint8_t>(p[f.Offset], static_cast<uint8_t>(f.Width - 1));
  EncryptBlock(p + f.Offset + 1, n, kHeaderKey1, kHeaderKey2);
}

// Checks a descriptor's minimum, maximum or default text against the field's type. An empty text
// means no value and passes, as does any type with no rule here.
bool ValidValueText(const FieldDesc& f, const std::string& text) {
  if (text.empty()) return true;
  switch (f.FieldType) {
    case fldDate: return SameEngineName(text, "DATE") || IsValidDateText(text);
    case fldTime: return SameEngineName(text, "TIME") || IsValidTimeText(text);
    // A time stamp's default may also be "DATE" or "TIME", as table definition allows.
    case fldTimeStamp:
      return SameEngineName(text, "NOW") || SameEngineName(text, "DATE") || SameEngineName(text, "TIME") ||
             IsValidDateTimeText(text);
    case fldInt32: return IsValidIntegerText(text);
    case fldUInt32: return IsValidIntegerText(text) || IsValidFloatText(text);
    case fldInt16: return IsValidSmallIntText(text);
    case fldUInt16: return IsValidWordText(text);
    case fldBool: return IsValidBooleanText(text);
    case fldFloat:
    case fldFloatIEEE: return IsValidFloatText(text);
    case fldBCD: return IsValidFloatText(text) || IsValidCurrencyText(text);
    default: return true;
  }
}

}  // namespace

// Copies only the bytes after the record prefix, over the shorter of the two buffers, so the
// target keeps its own first kRecordPrefixSize bytes. The target is marked changed even when
// nothing was copied.
void TRecord::CopyFields(const TRecord& other) {
  const size_t n = std::min(Buffer.size(), other.Buffer.size());
  if (n > kRecordPrefixSize)
    std::memcpy(Buffer.data() + kRecordPrefixSize, other.Buffer.data() + kRecordPrefixSize, n - kRecordPrefixSize);
  Changed = true;
}

// Compares the whole buffer, prefix included; the caller's buffer must hold at least Buffer.size()
// bytes.
bool TRecord::Equals(const uint8_t* buffer) const { return std::memcmp(Buffer.data(), buffer, Buffer.size()) == 0; }

TDataFile::TDataFile(TTableFilesOwner* owner, std::string fileName, bool memory, TFileList* list)
    : TFileHandler(std::move(fileName), memory, list), owner_(owner), header_(kHeaderSize, 0) {}

TDataFile::~TDataFile() { ClearCache(); }

void TDataFile::RaiseCode(uint16_t code) const { RaiseEngineError(code, FileName()); }

// Opening an open file does nothing. If the header or descriptors fail to read, or the field count
// is over the limit, the descriptors are cleared and the handle closed before the error goes on,
// so the object is left closed rather than half open.
void TDataFile::Open() {
  if (IsOpen()) return;
  TFileHandler::Open();
  try {
    ReadHeader();
    // The count is checked before ReadDescriptors sizes its buffer from it.
    if (FieldCount() > static_cast<uint32_t>(kMaxFieldsPerTable)) RaiseCode(kErrHeaderCorrupt);
    ReadDescriptors();
  } catch (...) {
    fields_.clear();
    TFileHandler::Close();
    throw;
  }
  // Cache sizing reads RecordSize from the header, so it must follow ReadHeader.
  SizeCache();
}

void TDataFile::Close() {
  DropRecords();
  ClearCache();
  fields_.clear();
  // A write byte still held is released before the handle closes.
  if (writeByteHeld_) UnlockWriteByte();
  TFileHandler::Close();
}

void TDataFile::SizeCache() {
  const uint32_t size = RecordSize();
  // Read ahead takes as many records as fit in 65535 bytes, at least one. For example, a 100-byte
  // record gives 655 records; a record over 65535 bytes gives 0, which is raised to 1.
  normalCapacity_ = size == 0 ? kMaxCacheRecords : std::max<size_t>(1, std::min<size_t>(kCacheBytes / size, kMaxCacheRecords));
  capacity_ = normalCapacity_;
  readAheadLimit_ = size == 0 ? 1 : std::max<uint32_t>(1, 65535 / size);
}

void TDataFile::SetNormalCapacity(size_t capacity) {
  normalCapacity_ = std::max<size_t>(1, capacity);
  // capacity_ never falls below the number of records already cached.
  capacity_ = std::max(normalCapacity_, cache_.size());
}

void TDataFile::CreateTable(const TDataFileDefinition& def) {
  if (def.Fields.size() > static_cast<size_t>(kMaxFieldsPerTable) || def.Fields.empty()) RaiseCode(kErrFieldLimits);
  std::vector<FieldDesc> fields = def.Fields;
  // Field numbers are reassigned 1..n in definition order, whatever the caller set; VerifyHeader
  // requires exactly this numbering.
  for (size_t i = 0; i < fields.size(); ++i) fields[i].FieldNumber = static_cast<uint16_t>(i + 1);
  const int recordSize = LayoutRecordFields(fields);
  uint32_t blobs = 0;
  for (const FieldDesc& f : fields)
    if (f.IsBlob() && ++blobs > static_cast<uint32_t>(kMaxBlobFieldsPerTable)) RaiseCode(kErrBlobFieldsOrBlockSize);
  // A block size of 0 is accepted, as is any size when there are no blob fields; otherwise it must
  // lie between 64 and 65535.
  if (blobs > 0 && def.BlobBlockSize != 0 && !(def.BlobBlockSize >= 64 && def.BlobBlockSize <= 65535))
    RaiseCode(kErrBlobFieldsOrBlockSize);
  if (recordSize > kMaxRecordSize) RaiseCode(kErrMaxRecordSize);
  std::fill(header_.begin(), header_.end(), 0);
  uint8_t* h = header_.data();
  PutU16(h, kLanguageId, def.LanguageId);
  PutU16(h, kSortId, def.SortId);
  PutU16(h, kUserVersion1, def.UserVersion1);
  PutU16(h, kUserVersion2, def.UserVersion2);
  PutU8(h, kEncrypted, def.Encrypted ? 1 : 0);
  // For an encrypted table both strings are written plain and then scrambled in place; an
  // unencrypted table stores no password.
  if (def.Encrypted) {
    PutShortString(h, kPassword, def.Password);
    PutShortString(h, kDescription, def.Description);
    ScrambleShortString(h, kPassword);
    ScrambleShortString(h, kDescription);
  } else {
    PutShortString(h, kDescription, def.Description);
  }
  PutU16(h, kFieldCount, static_cast<uint16_t>(fields.size()));
  PutU32(h, kBlobBlockSize, def.BlobBlockSize);
  PutU16(h, kBlobFieldCount, static_cast<uint16_t>(blobs));
  PutU8(h, kFileVersion, kVersion);
  PutU32(h, kFirstFree, 0);
  // A new table starts with an empty free list (0 ends it) and the first record number 1.
  PutU32(h, kNextRecord, 1);
  PutU32(h, kLastAutoInc, 0);
  PutU16(h, kRecordSize, static_cast<uint16_t>(recordSize));
  // The header built here is kept in a copy and put back after DropRecords, ClearCache and
  // CreateFile, so those steps cannot change what gets written.
  std::vector<uint8_t> header = header_;
  DropRecords();
  ClearCache();
  TFileHandler::CreateFile();  // closes first when open
  header_ = header;
  fields_ = fields;
  // Without this flag WriteDescriptors would skip the write.
  descriptorsChanged_ = true;
  SetHeaderDirty();
  // Descriptors before the header: a header never describes fields that are not there.
  WriteDescriptors();
  WriteHeader(true);
  SizeCache();
}

// ---- header ----

void TDataFile::ReadHeader() {
  {
    TFileAccess access(*this);
    Seek(0);
    Read(header_.data(), kHeaderSize);
  }
  // The dirty flag is cleared whatever byte the disk held. diskCounter_ keeps the counter that
  // HeaderChanged compares against.
  PutU8(header_.data(), kHeaderChanged, 0);
  diskCounter_ = UpdateCounter();
}

void TDataFile::WriteHeader(bool force) {
  if (!force && !HeaderDirty()) return;
  std::vector<uint8_t> bytes = header_;
  // The bytes written carry the counter one above the current one, the engine version and the
  // update time. header_ takes them only after Write returns.
  PutU32(bytes.data(), kUpdateCounter, UpdateCounter() + 1);
  PutI64(bytes.data(), kEngineVersionField, kEngineVersion);
  PutF64(bytes.data(), kLastUpdate, LocalDayNumber() - kLastUpdateBias);
  {
    TFileAccess access(*this);
    Seek(0);
    Write(bytes.data(), kHeaderSize);
  }
  header_ = bytes;
  PutU8(header_.data(), kHeaderChanged, 0);
  diskCounter_ = UpdateCounter();
  if (owner_) owner_->MarkFilesWritten();
}

bool TDataFile::HeaderChanged() {
  // The counter alone first (no system call): unchanged means nobody wrote the header.
  uint8_t counter[kUpdateCounter.Width];
  // When the peek cannot answer, the full read below decides.
  if (PeekHead(kUpdateCounter.Offset, counter, kUpdateCounter.Width) && GetU32(counter, 0) == diskCounter_)
    return false;
  std::vector<uint8_t> bytes(kHeaderSize);
  {
    TFileAccess access(*this);
    Seek(0);
    Read(bytes.data(), kHeaderSize);
  }
  // An equal counter after the full read also means no change, and header_ keeps any unsaved local
  // edits. A different counter replaces header_ with the disk's bytes.
  if (GetU32(bytes.data(), kUpdateCounter) == diskCounter_) return false;
  header_ = bytes;
  PutU8(header_.data(), kHeaderChanged, 0);
  diskCounter_ = UpdateCounter();
  return true;
}

// Bumps the counter in memory, and WriteHeader adds one more when it writes. For example, 7
// becomes 8 here and 9 on disk.
void TDataFile::CountHeaderChange() {
  PutU32(header_.data(), kUpdateCounter, UpdateCounter() + 1);
  SetHeaderDirty();
  if (owner_) owner_->MarkFilesWritten();
}

uint32_t TDataFile::BlobBlockSize() const { return GetU32(header_.data(), kBlobBlockSize); }
uint32_t TDataFile::FirstFree() const { return GetU32(header_.data(), kFirstFree); }
uint32_t TDataFile::LastAutoInc() const { return GetU32(header_.data(), kLastAutoInc); }
uint32_t TDataFile::FieldCount() const { return GetU16(header_.data(), kFieldCount); }
uint16_t TDataFile::LanguageId() const { return GetU16(header_.data(), kLanguageId); }
uint16_t TDataFile::SortId() const { return GetU16(header_.data(), kSortId); }
bool TDataFile::HeaderDirty() const { return GetU8(header_.data(), kHeaderChanged) != 0; }
void TDataFile::SetHeaderDirty() { PutU8(header_.data(), kHeaderChanged, 1); }
void TDataFile::SetNextRecord(uint32_t next) {
  PutU32(header_.data(), kNextRecord, next);
  SetHeaderDirty();
}

std::string TDataFile::Description() const {
  // Works on a copy so header_ keeps the scrambled bytes.
  std::vector<uint8_t> h = header_;
  if (Encrypted()) ScrambleShortString(h.data(), kDescription);
  return GetShortString(h.data(), kDescription);
}

std::string TDataFile::Password() const {
  if (!Encrypted()) return {};
  std::vector<uint8_t> h = header_;
  ScrambleShortString(h.data(), kPassword);
  return GetShortString(h.data(), kPassword);
}

// ---- descriptors ----

void TDataFile::ReadDescriptors() {
  const uint32_t count = FieldCount();
  // The descriptors sit directly after the header, kFieldDescSize bytes each.
  std::vector<uint8_t> bytes(static_cast<size_t>(count) * kFieldDescSize);
  {
    TFileAccess access(*this);
    Seek(kHeaderSize);
    Read(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  fields_.clear();
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* d = bytes.data() + static_cast<size_t>(i) * kFieldDescSize;
    // Each descriptor is decrypted on its own, as WriteDescriptors encrypts them one at a time.
    if (Encrypted()) DecryptBlock(d, kFieldDescSize, kRecordKey1, kRecordKey2);
    fields_.push_back(DecodeFieldDesc(d));
  }
  descriptorsChanged_ = false;
}

void TDataFile::WriteDescriptors() {
  if (!descriptorsChanged_) return;
  std::vector<uint8_t> bytes(fields_.size() * kFieldDescSize);
  for (size_t i = 0; i < fields_.size(); ++i) {
    uint8_t* d = bytes.data() + i * kFieldDescSize;
    EncodeFieldDesc(fields_[i], d);
    if (Encrypted()) EncryptBlock(d, kFieldDescSize, kRecordKey1, kRecordKey2);
  }
  {
    TFileAccess access(*this);
    Seek(kHeaderSize);
    Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  descriptorsChanged_ = false;
  if (owner_) owner_->MarkFilesWritten();
}

void TDataFile::SetDescriptor(uint32_t i, const FieldDesc& desc) {
  // The index is 1-based, and at() throws for 0 or past the last field. Type, size, scale and
  // offset are not copied, so the record layout cannot change through this.
  FieldDesc& f = fields_.at(i - 1);
  f.FieldNumber = desc.FieldNumber;
  f.Name = desc.Name;
  f.SubType = desc.SubType;
  f.Description = desc.Description;
  f.Required = desc.Required;
  f.MinValue = desc.MinValue;
  f.MaxValue = desc.MaxValue;
  f.DefaultValue = desc.DefaultValue;
  descriptorsChanged_ = true;
}

const FieldDesc* TDataFile::FieldByNumber(uint16_t number) const {
  // Linear search; the first match wins, and nullptr means none.
  for (const FieldDesc& f : fields_)
    if (f.FieldNumber == number) return &f;
  return nullptr;
}

const FieldDesc* TDataFile::FieldByName(const std::string& name) const {
  for (const FieldDesc& f : fields_)
    if (SameEngineName(f.Name, name)) return &f;
  return nullptr;
}

void TDataFile::VerifyHeader() {
  if (GetU8(header_.data(), kFileVersion) != kVersion) RaiseCode(kErrWrongVersion);
  const uint16_t language = LanguageId();
  // Language id 0 skips the language check. Any other id must be known, and the sort id must index
  // one of its sort orders.
  if (language != 0) {
    const int position = LanguagePositionOfId(language);
    std::vector<std::string> orders;
    if (position >= 0) SortOrdersOfLanguage(position, orders);
    if (position < 0 || SortId() >= orders.size()) RaiseCode(kErrLanguageDriver);
  }
  // The field rules run inside WithTableLocale with the table's language and sort ids; the first
  // rule broken returns false.
  const bool fieldsSound = WithTableLocale(language, SortId(), [&] {
    uint32_t offset = kRecordPrefixSize;
    for (size_t i = 0; i < fields_.size(); ++i) {
      const FieldDesc& stored = fields_[i];
      FieldDesc f = stored;
      // The stored size and scale must equal what ApplySizeRule derives for the field.
      ApplySizeRule(f);
      if (f.PhysicalSize != stored.PhysicalSize || f.PhysicalScale != stored.PhysicalScale) return false;
      if (!IsValidDescName(f.Name)) return false;
      for (size_t j = 0; j < i; ++j)
        if (SameEngineName(fields_[j].Name, f.Name)) return false;
      if (f.FieldNumber != i + 1 || f.FieldType == 0) return false;
      const bool sized = f.FieldType == fldZString || f.FieldType == fldBytes || f.FieldType == fldVarBytes;
      // Only string and byte fields carry a size, up to kMaxStringSize; every other type must
      // store 0. Only BCD may carry a scale.
      if (sized ? f.Size > kMaxStringSize : f.Size != 0) return false;
      if (f.Scale != 0 && f.FieldType != fldBCD) return false;
      if (!ValidValueText(f, f.MinValue) || !ValidValueText(f, f.MaxValue) || !ValidValueText(f, f.DefaultValue))
        return false;
      // An auto-increment field must sit at the record id's offset, and calculated fields take no
      // room. All other fields must follow one another from kRecordPrefixSize, each taking its
      // physical size plus one byte. For example, sizes 4 and 10 after a prefix P sit at P and
      // P+5, and the record size must be P+16.
      if (f.IsAutoInc()) {
        if (f.Offset != kRecId.Offset) return false;
      } else if (!f.Calculated) {
        if (f.Offset != offset) return false;
        offset += f.PhysicalSize + 1u;
      }
    }
    return offset == RecordSize();
  });
  if (!fieldsSound || fields_.size() != FieldCount()) RaiseCode(kErrHeaderCorrupt);
  const int64_t size = GetSize();
  // The file must hold exactly NextRecord()-1 whole records after the descriptors. For example, a
  // record size of 50 with 500 bytes past RecordsOffset needs NextRecord to be 11.
  const int64_t records = size - RecordsOffset(FieldCount());
  const uint32_t recordSize = RecordSize();
  if (records < 0 || recordSize == 0 || records % recordSize != 0 ||
      records / recordSize + 1 != static_cast<int64_t>(NextRecord()))
    RaiseCode(kErrHeaderCorrupt);
}

// ---- free list and counters ----

uint32_t TDataFile::FreeSlot(bool allowReuse) const {
  // Reuse takes the free list's head; when reuse is off or the list is empty, the record is
  // appended.
  return allowReuse && FirstFree() != 0 ? FirstFree() : NextRecord();
}

TRecord* TDataFile::TakeFreeRecord(bool allowReuse) {
  const uint32_t slot = FreeSlot(allowReuse);
  const bool fromFreeList = slot != NextRecord();
  // Deleting a run of records links their slots one step apart, so reuse walks them the same
  // way: once a step of one is seen, the neighbours the next inserts take come in one read.
  int direction = 1;
  uint32_t ahead = 1;
  // A slot next to the last one reused marks a run. For example, last 20 and slot 19 read
  // backwards, up to min(readAheadLimit_, kReuseReadAhead) records. Any other slot reads one
  // record forwards.
  if (fromFreeList && lastReused_ != 0 && (slot + 1 == lastReused_ || slot == lastReused_ + 1)) {
    direction = slot < lastReused_ ? -1 : 1;
    ahead = std::min(readAheadLimit_, kReuseReadAhead);
  }
  // Inside a transaction, a free-list slot not in the cache goes through ReuseUncached; every
  // other case goes through GetRecord, whose last argument is true only for an appended slot.
  TRecord* r = fromFreeList && owner_ && owner_->InTransaction() && !FindCached(slot)
                   ? ReuseUncached(slot, direction, ahead > 1 ? readAheadLimit_ : 1)
                   : GetRecord(slot, direction, ahead, !fromFreeList);
  // On nullptr neither the header nor lastReused_ changes.
  if (!r) return nullptr;
  lastReused_ = fromFreeList ? slot : 0;
  if (fromFreeList) {
    // Only a slot taken from the free list leaves it: a new record's link is its own number.
    if (r->Status() != kStatusDeleted) {
      ReleaseRecord(r);
      RaiseCode(kErrRecordBuffersCorrupt);
    }
    const uint32_t next = r->Link();
    // The link must name an existing record other than itself, or 0 for the end of the list. Each
    // failure releases the record before raising.
    if (next >= NextRecord() || next == slot) {
      ReleaseRecord(r);
      RaiseCode(kErrRecordBuffersCorrupt);
    }
    PutU32(header_.data(), kFirstFree, next);
    SetHeaderDirty();
  }
  return r;
}

// Pushes the record onto the front of the free list. For example, deleting 5 and then 6 gives head
// 6, then 5, then the old head, so the next take reuses 6.
void TDataFile::DeleteRecord(TRecord& record) {
  record.SetStatus(kStatusDeleted);
  record.SetLink(FirstFree());
  PutU32(header_.data(), kFirstFree, record.Number);
  SetHeaderDirty();
}

uint32_t TDataFile::NextAutoInc() {
  uint32_t v = LastAutoInc();
  // Wraps to 1 after 2147483647, so ids stay in the signed 32-bit range and 0 is never handed out.
  if (v >= 2147483647u) v = 0;
  ++v;
  SetLastAutoInc(v);
  return v;
}

void TDataFile::SetLastAutoInc(uint32_t value) {
  PutU32(header_.data(), kLastAutoInc, value);
  SetHeaderDirty();
}

void TDataFile::SetHeaderInfo(uint16_t userVersion1, uint16_t userVersion2, const std::string& description,
                              const std::string& password) {
  uint8_t* h = header_.data();
  PutU16(h, kUserVersion1, userVersion1);
  PutU16(h, kUserVersion2, userVersion2);
  PutShortString(h, kDescription, description);
  // The password is cleared first and stored only for an encrypted table; the description is
  // scrambled only then.
  PutShortString(h, kPassword, {});
  if (Encrypted()) {
    PutShortString(h, kPassword, password);
    ScrambleShortString(h, kPassword);
    ScrambleShortString(h, kDescription);
  }
  SetHeaderDirty();
}

uint32_t TDataFile::NextBlobStamp() {
  uint32_t v = GetU32(header_.data(), kLastBlobStamp);
  // Stamps wrap exactly as NextAutoInc's ids do.
  if (v >= 2147483647u) v = 0;
  ++v;
  PutU32(header_.data(), kLastBlobStamp, v);
  SetHeaderDirty();
  return v;
}

void TDataFile::InitRecord(TRecord& record, bool isNew) {
  std::fill(record.Buffer.begin(), record.Buffer.end(), 0);
  // Only a new record consumes an auto-increment id. Every record's link is set to its own number,
  // the form TakeFreeRecord's comment gives a live record.
  if (isNew) PutU32(record.Buffer.data(), kRecId, NextAutoInc());
  PutU32(record.Buffer.data(), kRecLink, record.Number);
  record.Changed = false;
  if (record.Parked && record.UseCount == 0) Unpark({&record});
}

void TDataFile::EmptyFile() {
  DropRecords();
  {
    TFileAccess access(*this);
    Seek(RecordsOffset(FieldCount()));
    Write(nullptr, 0);
  }
  // Resetting the counter to 0 means the next WriteHeader stores 1.
  PutU32(header_.data(), kUpdateCounter, 0);
  PutU32(header_.data(), kFirstFree, 0);
  PutU32(header_.data(), kNextRecord, 1);
  PutU32(header_.data(), kLastAutoInc, 0);
  SetHeaderDirty();
}

void TDataFile::FinishRewrite(uint32_t count) {
  DropRecords();
  {
    TFileAccess access(*this);
    // The records are numbered 1..count after a rewrite. For example, count 40 seeks to record
    // 41's offset, empties the free list and sets NextRecord to 41.
    Seek(RecordOffset(FieldCount(), RecordSize(), count + 1));
    Write(nullptr, 0);
  }
  PutU32(header_.data(), kFirstFree, 0);
  SetNextRecord(count + 1);
  if (owner_) owner_->MarkFilesWritten();
}

// ---- lock bytes ----

bool TDataFile::LockRecordByte(uint32_t number) { return LockRange(RecordLockByte(number), 1, true); }
bool TDataFile::UnlockRecordByte(uint32_t number) { return LockRange(RecordLockByte(number), 1, false); }
// The bytes run down from the write byte: the last record's byte starts the range.
bool TDataFile::LockRecordBytes(uint32_t first, uint32_t last) {
  // For example, first 3 and last 7 cover 5 bytes starting at record 7's byte.
  return LockRange(RecordLockByte(last), static_cast<int64_t>(last) - first + 1, true);
}
bool TDataFile::UnlockRecordBytes(uint32_t first, uint32_t last) {
  return LockRange(RecordLockByte(last), static_cast<int64_t>(last) - first + 1, false);
}

bool TDataFile::LockWriteByte(int retries) {
  // At least one attempt is made even when retries is 0 or negative. There is a sleep between
  // attempts but none after the last, so retries 3 gives three attempts and two sleeps.
  for (int attempt = 0; attempt < std::max(1, retries); ++attempt) {
    if (LockRange(kTableWriteByte, 1, true)) {
      writeByteHeld_ = true;
      return true;
    }
    if (attempt + 1 < retries) platform::Sleep(3);
  }
  return false;
}

bool TDataFile::UnlockWriteByte() {
  const bool ok = LockRange(kTableWriteByte, 1, false);
  // The flag stays set when the unlock fails, so Close tries again.
  if (ok) writeByteHeld_ = false;
  return ok;
}

}  // namespace tovenmarsh::engine
