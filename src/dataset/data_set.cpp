// The data set: states, buffers, navigation, editing and field data over the record source.
#include "dataset/data_set.h"

#include <algorithm>
#include <cstring>

#include "dataset/database_error.h"
#include "engine/base/engine_error.h"

namespace tovenmarsh::dataset {

using S = TDataSetState;

namespace {
constexpr int kInfoSize = 8;  // sequence number (4), bookmark flag (1), reserved (3)
}

TDataSet::TDataSet() = default;

// The loop runs over a copy of dataSources_, so a listener that unregisters itself inside
// DataSetDestroyed does not disturb the iteration.
TDataSet::~TDataSet() {
  // Derived classes closed the source already; only the notifications are left to undo.
  for (TDataSetListener* source : std::vector<TDataSetListener*>(dataSources_)) source->DataSetDestroyed();
}

// ---- Buffers ----

TBookmarkFlag TDataSet::GetBookmarkFlag(const uint8_t* buffer) const {
  // Each buffer is laid out as record bytes, then calc slots, then the info block, then the
  // bookmark. The bookmark flag is the info byte just after the 4-byte record number.
  return static_cast<TBookmarkFlag>(buffer[infoOffset_ + 4]);
}

void TDataSet::SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) {
  buffer[infoOffset_ + 4] = flag;
}

TBookmark TDataSet::GetBookmarkData(const uint8_t* buffer) const {
  // The bookmark built here has the full bookmarkSize_ bytes, zero padding included; GotoBookmark
  // and BookmarkValid rely on that length.
  return TBookmark(reinterpret_cast<const char*>(buffer + bookmarkOffset_),
                   static_cast<size_t>(bookmarkSize_));
}

void TDataSet::SetBookmarkData(uint8_t* buffer, std::string_view bookmark) {
  // Longer bookmarks are truncated and shorter ones are zero-padded. For example, with
  // bookmarkSize_ 8, a 5-byte bookmark copies 5 bytes and leaves the last 3 as zero.
  size_t n = std::min(bookmark.size(), static_cast<size_t>(bookmarkSize_));
  std::memset(buffer + bookmarkOffset_, 0, static_cast<size_t>(bookmarkSize_));
  std::memcpy(buffer + bookmarkOffset_, bookmark.data(), n);
}

int32_t TDataSet::GetBufferRecNo(const uint8_t* buffer) const {
  int32_t n;
  // memcpy is used because infoOffset_ need not be 4-byte aligned, so the int32 cannot be read
  // through a cast pointer.
  std::memcpy(&n, buffer + infoOffset_, 4);
  return n;
}

void TDataSet::SetBufferRecNo(uint8_t* buffer, int32_t recNo) {
  std::memcpy(buffer + infoOffset_, &recNo, 4);
}

void TDataSet::AllocateBuffers() {
  // calcSize_ must already be set by BindFields, since the info block sits after the calc slots.
  recordSize_ = GetRecordSize();
  bookmarkSize_ = GetBookmarkSize();
  // Example: recordSize_ 100 and calcSize_ 12 give infoOffset_ 112, bookmarkOffset_ 120, and a
  // buffer of 120 + bookmarkSize_ bytes.
  infoOffset_ = recordSize_ + calcSize_;
  bookmarkOffset_ = infoOffset_ + kInfoSize;
  // Every buffer is resized and zeroed, so contents laid out under an older layout are lost.
  for (auto& b : buffers_) b.assign(static_cast<size_t>(bookmarkOffset_ + bookmarkSize_), 0);
}

void TDataSet::RecomputeLayout() {
  // After a size change the old buffer contents no longer match the layout, so the set is emptied
  // as well.
  AllocateBuffers();
  ClearBuffers();
}

void TDataSet::ClearBuffers() {
  // ActiveRecordLeaving runs only once buffers exist; before the first allocation there is no
  // active record to leave.
  if (!buffers_[0].empty()) ActiveRecordLeaving();
  // The set is emptied with both BOF and EOF true, and the cursor is marked as no longer on a
  // buffered record.
  recordCount_ = 0;
  cursorOnActive_ = false;
  bof_ = true;
  eof_ = true;
}

uint8_t* TDataSet::GetActiveRecordBuffer() {
  switch (state_) {
    // In browse mode an empty set has no record, so GetFieldData reports every field as null.
    case S::dsBrowse: return IsEmpty() ? nullptr : ActiveBuffer();
    case S::dsEdit: case S::dsInsert: case S::dsNewValue: return ActiveBuffer();
    case S::dsSetKey: return KeyRecordBuffer();
    // These temporary states read from whatever buffer TTempState installed, not from the active
    // record.
    case S::dsCalcFields: case S::dsInternalCalc: case S::dsFilter: return tempStateBuffer_;
    default: return nullptr;
  }
}

// Scoped state switch: the previous state and temp buffer are saved here and restored by the
// destructor, even when an exception leaves the scope. Nested scopes unwind in order.
TDataSet::TTempState::TTempState(TDataSet& dataSet, TDataSetState state, uint8_t* buffer)
    : dataSet_(dataSet), saved_(dataSet.state_), savedBuffer_(dataSet.tempStateBuffer_) {
  dataSet.state_ = state;
  dataSet.tempStateBuffer_ = buffer;
}

TDataSet::TTempState::~TTempState() {
  dataSet_.state_ = saved_;
  dataSet_.tempStateBuffer_ = savedBuffer_;
}

void TDataSet::GetCalcFields(uint8_t* buffer) {
  // Nothing is done when there are no calc slots and no handler. With slots but no handler, the
  // slots are still zeroed so calc fields read as null.
  if (calcSize_ == 0 && !OnCalcFields) return;
  std::memset(buffer + recordSize_, 0, static_cast<size_t>(calcSize_));
  if (!OnCalcFields) return;
  // The handler runs in dsCalcFields with this buffer active, so its SetFieldData calls write calc
  // slots in this buffer.
  TTempState scope(*this, S::dsCalcFields, buffer);
  OnCalcFields(*this);
}

// ---- Fetching ----

void TDataSet::RaiseSourceError(int code) {
  // The code is narrowed to 16 bits before it is compared with the engine's last error.
  auto c = static_cast<uint16_t>(code);
  // When the engine's last error is this same code, the call carries the engine's stored detail
  // strings; otherwise only the code is passed.
  if (engine::LastEngineErrorCode() == c)
    engine::RaiseEngineError(c, engine::GetEngineErrorInfo(1), engine::GetEngineErrorInfo(0), {},
                             engine::GetEngineErrorInfo(2));
  engine::RaiseEngineError(c);
}

TGetResult TDataSet::GetRecord(uint8_t* buffer, TGetMode mode, bool check) {
  int code = FetchRecord(buffer, mode);
  if (code == kSourceOk) {
    // Each successfully fetched record is flagged bfCurrent and gets its calc fields recomputed.
    SetBookmarkFlag(buffer, bfCurrent);
    GetCalcFields(buffer);
    return TGetResult::grOK;
  }
  if (code == kSourceBof) return TGetResult::grBOF;
  if (code == kSourceEof) return TGetResult::grEOF;
  // With check false a source error is only reported as grError; Resync uses this to probe several
  // modes quietly.
  if (check) RaiseSourceError(code);
  return TGetResult::grError;
}

void TDataSet::InternalSetToRecord(uint8_t* buffer) { InternalGotoBookmark(GetBookmarkData(buffer)); }

void TDataSet::SetCurrentRecord() {
  uint8_t* buffer = ActiveBuffer();
  // Inserted records carry the bookmark of the record they displaced (see Insert), so the cursor
  // goes there. bfBOF and bfEOF go to the matching end. Any other flag moves nothing, but the
  // cursor still counts as on the active record.
  switch (GetBookmarkFlag(buffer)) {
    case bfCurrent: case bfInserted: InternalSetToRecord(buffer); break;
    case bfBOF: InternalFirst(); break;
    case bfEOF: InternalLast(); break;
  }
  cursorOnActive_ = true;
}

void TDataSet::UpdateCursorPos() {
  // Repositioning is lazy: the source cursor is moved back only when a record is buffered and the
  // cursor has drifted away from it.
  if (recordCount_ > 0 && !cursorOnActive_) SetCurrentRecord();
}

// The base version always succeeds; an override may return false to send UpdateCursorPosOrNearest
// into Resync.
bool TDataSet::InternalSetToNearest(uint8_t* buffer) {
  InternalSetToRecord(buffer);
  return true;
}

void TDataSet::UpdateCursorPosOrNearest() {
  if (recordCount_ == 0 || cursorOnActive_) return;
  uint8_t* buffer = ActiveBuffer();
  const TBookmarkFlag flag = GetBookmarkFlag(buffer);
  if (flag == bfCurrent || flag == bfInserted) {
    // One visit only: going back to the record a second time could meet it deleted by another
    // user in between, and fail after all.
    if (InternalSetToNearest(buffer)) {
      cursorOnActive_ = true;
    } else {
      // Resync(false) settles on the current, next or prior record, or empties the set.
      Resync(false);
    }
    return;
  }
  SetCurrentRecord();
}

bool TDataSet::GetNextRecord() {
  // The cursor must stand on the active record first, so that gmNext is relative to it.
  UpdateCursorPos();
  // Whatever the fetch does (even raising), the cursor no longer stands on the active record.
  CursorPosChanged();
  // The fetch goes into TempBuffer, so a failed fetch leaves the active record untouched.
  bool ok = GetRecord(TempBuffer(), TGetMode::gmNext, true) == TGetResult::grOK;
  if (ok) {
    // ActiveRecordLeaving runs before the swap, while buffers_[0] still holds the previous record.
    ActiveRecordLeaving();
    std::swap(buffers_[0], buffers_[1]);
    // Only the first record fetched into an empty set clears BOF and EOF; after that, MoveBy
    // manages the flags.
    if (recordCount_ == 0) bof_ = eof_ = false;
    // One record is buffered at a time, so the count becomes 1, never more.
    recordCount_ = 1;
    cursorOnActive_ = true;
  }
  return ok;
}

bool TDataSet::GetPriorRecord() {
  UpdateCursorPos();
  // Whatever the fetch does (even raising), the cursor no longer stands on the active record.
  CursorPosChanged();
  // Mirror of GetNextRecord, fetching backwards.
  bool ok = GetRecord(TempBuffer(), TGetMode::gmPrior, true) == TGetResult::grOK;
  if (ok) {
    ActiveRecordLeaving();
    std::swap(buffers_[0], buffers_[1]);
    if (recordCount_ == 0) bof_ = eof_ = false;
    recordCount_ = 1;
    cursorOnActive_ = true;
  }
  return ok;
}

void TDataSet::Resync(bool exact) {
  uint8_t* temp = TempBuffer();
  // The exact mode requires the record to be there: source errors raise inside GetRecord, and BOF
  // or EOF raises record-not-found. The tolerant mode tries current, then next, then prior; for
  // example, a deleted last record lands on its predecessor.
  if (exact) {
    CursorPosChanged();
    if (GetRecord(temp, TGetMode::gmCurrent, true) != TGetResult::grOK) DatabaseError(msg::kRecordNotFound);
  } else if (GetRecord(temp, TGetMode::gmCurrent, false) != TGetResult::grOK &&
             GetRecord(temp, TGetMode::gmNext, false) != TGetResult::grOK &&
             GetRecord(temp, TGetMode::gmPrior, false) != TGetResult::grOK) {
    // None of the three fetches succeeded, so the set is left empty with BOF and EOF true.
    ClearBuffers();
    DataEvent(TDataEvent::deDataSetChange);
    return;
  }
  ActiveRecordLeaving();
  std::swap(buffers_[0], buffers_[1]);
  recordCount_ = 1;
  cursorOnActive_ = true;
  // Whenever a record was found, both flags end up false regardless of where it lies.
  bof_ = eof_ = false;
  DataEvent(TDataEvent::deDataSetChange);
}

// ---- Opening and closing ----

TField& TDataSet::AddField(std::unique_ptr<TField> field, std::string name, TFieldKind kind) {
  // Fields may be added only while closed. An empty name raises, and so does a name already
  // present.
  CheckInactive();
  if (name.empty()) DatabaseError(msg::kFieldNameMissing);
  if (fields_.FindField(name)) DatabaseErrorFmt(msg::kDuplicateFieldName, name.c_str());
  field->SetFieldName(std::move(name));
  field->SetFieldKind(kind);
  field->dataSet_ = this;
  // fields_ takes ownership; the returned reference points into it.
  return fields_.Add(std::move(field));
}

void TDataSet::CreateFields() {
  for (int i = 0; i < fieldDefs_.Count(); ++i) {
    const TFieldDef& def = fieldDefs_[i];
    // Types without a field class yield null and are skipped, so the field count can be lower than
    // the definition count.
    std::unique_ptr<TField> field = CreateFieldForType(def.DataType(), def.Size());
    if (!field) continue;
    field->SetFieldName(def.Name());
    field->dataSet_ = this;
    // Marked as default so that UnbindFields removes it again on close.
    field->defaultField_ = true;
    fields_.Add(std::move(field));
  }
}

void TDataSet::BindFields() {
  // The calc layout is rebuilt from scratch on every bind.
  calcSize_ = 0;
  int calcNo = 0;
  for (int i = 0; i < fields_.Count(); ++i) {
    TField& field = fields_[i];
    if (field.FieldKind() == TFieldKind::fkData) {
      const TFieldDef& def = fieldDefs_.Find(field.FieldName());
      // Differing string types count as compatible; any other type difference raises with both
      // type names.
      bool compatible = def.DataType() == field.DataType() ||
                        (IsStringType(def.DataType()) && IsStringType(field.DataType()));
      if (!compatible)
        DatabaseErrorFmt(msg::kFieldTypeMismatch, field.DisplayName().c_str(),
                         FieldTypeName(field.DataType()), FieldTypeName(def.DataType()));
      field.fieldNo_ = def.FieldNo();
      field.size_ = def.Size();
      // A definition can only turn required on; a field already marked required stays required.
      if (def.Required()) field.required_ = true;
    } else {
      // Non-data fields get -1, -2, …, which GetFieldData and SetFieldData tell apart from data
      // fields (>0) and unbound fields (0). Each slot is a null-flag byte plus the data; DataSizes
      // 4 and 8 give offsets 0 and 5 and a calcSize_ of 14.
      field.fieldNo_ = -(++calcNo);
      field.calcOffset_ = calcSize_;
      calcSize_ += 1 + field.DataSize();
    }
  }
}

void TDataSet::UnbindFields() {
  // Persistent fields stay, but unbound (fieldNo 0), so their reads return no data until the next
  // bind.
  fields_.RemoveDefaultFields();
  for (int i = 0; i < fields_.Count(); ++i) fields_[i].fieldNo_ = 0;
  calcSize_ = 0;
}

void TDataSet::OpenCursor() {
  // InternalOpen sits outside the try, so a failure there does not call InternalClose.
  InternalOpen();
  try {
    // Fields are generated from the definitions only when none exist.
    if (fields_.Count() == 0) CreateFields();
    BindFields();
    // Allocation follows BindFields because the layout needs calcSize_.
    AllocateBuffers();
    ClearBuffers();
    AfterFieldsBound();
    // The cursor starts before the first record so that Open's GetNextRecord fetches it.
    InternalFirst();
  } catch (...) {
    UnbindFields();
    InternalClose();
    throw;
  }
}

void TDataSet::CloseCursor() {
  // Fields are unbound whether or not InternalClose throws.
  try {
    if (IsCursorOpen()) InternalClose();
  } catch (...) {
    UnbindFields();
    throw;
  }
  UnbindFields();
}

void TDataSet::Open() {
  if (Active()) return;
  Fire(BeforeOpen, *this);
  // dsOpening holds only while the cursor opens; any failure drops to dsInactive before cleanup.
  state_ = S::dsOpening;
  try {
    OpenCursor();
    state_ = S::dsBrowse;
    // The result is ignored: an empty source leaves recordCount_ 0 with BOF and EOF set by
    // ClearBuffers.
    GetNextRecord();
    // After a successful fetch, the set stands on its first record, so BOF is true.
    bof_ = true;
  } catch (...) {
    state_ = S::dsInactive;
    CloseCursor();
    throw;
  }
  modified_ = false;
  DataEvent(TDataEvent::deUpdateState);
  Fire(AfterOpen, *this);
  // AfterScroll fires only when a record was fetched.
  if (!IsEmpty()) Fire(AfterScroll, *this);
}

void TDataSet::Close() {
  if (!Active()) return;
  Fire(BeforeClose, *this);
  if (state_ == S::dsEdit || state_ == S::dsInsert) {
    // Closing an edit drops it; the source still has to release its record lock.
    try {
      InternalCancel();
    } catch (...) {
      // Close must go through; closing the source below releases its record lock anyway.
    }
    // Field buffers are freed even when InternalCancel threw, because the exception is swallowed
    // above.
    FreeFieldBuffers();
  }
  // The state becomes inactive before the buffers clear and listeners are told, and the cursor
  // closes only after that.
  state_ = S::dsInactive;
  modified_ = false;
  ClearBuffers();
  DataEvent(TDataEvent::deUpdateState);
  CloseCursor();
  Fire(AfterClose, *this);
}

void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError(msg::kDataSetClosed);
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError(msg::kDataSetOpen);
}

void TDataSet::CheckCanModify() const {
  if (!CanModify()) DatabaseError(msg::kDataSetReadOnly);
}

void TDataSet::SetState(TDataSetState state) {
  // Setting the same state is a no-op. A real change resets modified_ and notifies listeners.
  if (state_ == state) return;
  state_ = state;
  modified_ = false;
  DataEvent(TDataEvent::deUpdateState);
}

// ---- Navigation ----

void TDataSet::MoveToEnd(bool first) {
  // Any pending edit is posted or cancelled before scrolling.
  CheckBrowseMode();
  Fire(BeforeScroll, *this);
  ClearBuffers();
  // atEnd runs on both the success and the exception path. After a successful First, BOF is true
  // and EOF false; on an empty set both stay true.
  auto atEnd = [&] {
    (first ? bof_ : eof_) = true;
    DataEvent(TDataEvent::deDataSetChange);
  };
  try {
    if (first) {
      InternalFirst();
      GetNextRecord();
    } else {
      InternalLast();
      GetPriorRecord();
    }
  } catch (...) {
    atEnd();
    throw;
  }
  atEnd();
  Fire(AfterScroll, *this);
}

void TDataSet::First() { MoveToEnd(true); }

void TDataSet::Last() { MoveToEnd(false); }

int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  int moved = 0;
  // Nothing happens, and no events fire, when already at the end in the requested direction.
  // Example: distance 3 with two records ahead returns 2, sets EOF and sends deDataSetChange.
  if ((distance > 0 && !eof_) || (distance < 0 && !bof_)) {
    Fire(BeforeScroll, *this);
    bof_ = eof_ = false;
    while (distance > 0) {
      if (!GetNextRecord()) {
        eof_ = true;
        break;
      }
      --distance;
      ++moved;
    }
    while (distance < 0) {
      if (!GetPriorRecord()) {
        bof_ = true;
        break;
      }
      ++distance;
      --moved;
    }
    // Hitting an end is a set-level change for listeners; a plain move is a scroll.
    DataEvent(bof_ || eof_ ? TDataEvent::deDataSetChange : TDataEvent::deDataSetScroll);
    Fire(AfterScroll, *this);
  }
  return moved;
}

int TDataSet::RecordCount() {
  CheckActive();
  return GetRecordCount();
}

int TDataSet::RecNo() {
  // Returns 0 when inactive or empty.
  if (!Active() || recordCount_ == 0) return 0;
  int32_t n = GetBufferRecNo(buffers_[0].data());
  // The record number is cached in the buffer's info block and asked of the source only once per
  // buffered record.
  if (n == kRecNoUncounted) {
    // The cursor is moved back first, so InternalGetRecNo reports the active record.
    UpdateCursorPos();
    n = InternalGetRecNo();
    SetBufferRecNo(buffers_[0].data(), n);
  }
  return n;
}

void TDataSet::SetRecNo(int recNo) {
  CheckBrowseMode();
  // Asking for the current number fires no events.
  if (recNo == RecNo()) return;
  Fire(BeforeScroll, *this);
  CursorPosChanged();
  InternalSetRecNo(recNo);
  // A tolerant resync means an unreachable position settles on a neighbour or empties the set
  // instead of raising.
  Resync(false);
  Fire(AfterScroll, *this);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  // Refresh is how other users' changes are taken in: their deleting the active record
  // must not make it fail.
  UpdateCursorPosOrNearest();
  // Resync runs on both paths, so the buffers reflect the source even after a failed refresh.
  try {
    InternalRefresh();
  } catch (...) {
    Resync(false);
    throw;
  }
  Resync(false);
}

// ---- Editing ----

void TDataSet::CheckBrowseMode() {
  CheckActive();
  // Listeners get the chance to push pending control values first.
  DataEvent(TDataEvent::deCheckBrowseMode);
  switch (state_) {
    case S::dsEdit:
    case S::dsInsert:
      // A record whose values were never changed is cancelled, not posted; an untouched inserted
      // record is discarded this way.
      UpdateRecord();
      if (modified_)
        Post();
      else
        Cancel();
      break;
    case S::dsSetKey:
      // Leaving key mode commits the key.
      Post();
      break;
    default:
      break;
  }
}

void TDataSet::UpdateRecord() {
  if (state_ != S::dsEdit && state_ != S::dsInsert && state_ != S::dsSetKey)
    DatabaseError(msg::kNotEditing);
  // Listeners write their pending values into fields on this event.
  DataEvent(TDataEvent::deUpdateRecord);
}

void TDataSet::Edit() {
  // An edit already in progress returns at once, before even the active check.
  if (state_ == S::dsEdit || state_ == S::dsInsert) return;
  CheckActive();
  // An empty set cannot be edited, so Edit turns into Insert.
  if (recordCount_ == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  Fire(BeforeEdit, *this);
  // The source cursor must stand on the record before InternalEdit acts on it.
  UpdateCursorPos();
  InternalEdit();
  GetCalcFields(ActiveBuffer());
  SetState(S::dsEdit);
  DataEvent(TDataEvent::deRecordChange);
  Fire(AfterEdit, *this);
}

void TDataSet::InitRecord(uint8_t* buffer) {
  // When the active buffer itself is reset, listeners are told they are leaving its old record.
  if (buffer == ActiveBuffer()) ActiveRecordLeaving();
  InternalInitRecord(buffer);
  // Calc slots are zeroed, so every calc field reads as null, and the record number is set to -1.
  std::memset(buffer + recordSize_, 0, static_cast<size_t>(calcSize_));
  SetBufferRecNo(buffer, -1);
}

void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  CheckCanModify();
  Fire(BeforeInsert, *this);
  // BeforeScroll fires as well, since the new record replaces the displayed one.
  Fire(BeforeScroll, *this);
}

void TDataSet::EndInsertAppend() {
  // Insert state is set first, so the field writes made by PrepareNewRecord and OnNewRecord pass
  // SetFieldData's state check.
  SetState(S::dsInsert);
  try {
    PrepareNewRecord(ActiveBuffer());
    Fire(OnNewRecord, *this);
  } catch (...) {
    UpdateCursorPos();
    FreeFieldBuffers();
    SetState(S::dsBrowse);
    Resync(false);
    throw;
  }
  // Values set by the new-record handlers do not count as modifications, so CheckBrowseMode
  // cancels a new record nobody changed.
  modified_ = false;
  DataEvent(TDataEvent::deDataSetChange);
  Fire(AfterInsert, *this);
  Fire(AfterScroll, *this);
}

void TDataSet::Insert() {
  CheckActive();
  BeginInsertAppend();
  // The new record takes the active record's place; its bookmark remembers where it was so
  // that Cancel can go back.
  TBookmark old = recordCount_ > 0 ? GetBookmarkData(ActiveBuffer()) : TBookmark();
  // This is empty when the active record is not a plain fetched one (see GetBookmark).
  newRecordSource_ = GetBookmark();
  UpdateCursorPos();
  uint8_t* buffer = ActiveBuffer();
  InitRecord(buffer);
  // In an empty set the new record is flagged bfBOF, so repositioning goes to InternalFirst;
  // otherwise it keeps the old bookmark and Cancel can return there.
  if (recordCount_ == 0) {
    SetBookmarkFlag(buffer, bfBOF);
  } else {
    SetBookmarkFlag(buffer, bfInserted);
    SetBookmarkData(buffer, old);
  }
  recordCount_ = 1;
  bof_ = eof_ = false;
  EndInsertAppend();
}

void TDataSet::Append() {
  CheckActive();
  BeginInsertAppend();
  newRecordSource_ = GetBookmark();
  // The buffered record is dropped; the new record is flagged bfEOF and the cursor is placed at
  // the last record.
  ClearBuffers();
  uint8_t* buffer = ActiveBuffer();
  InitRecord(buffer);
  SetBookmarkFlag(buffer, bfEOF);
  recordCount_ = 1;
  bof_ = eof_ = false;
  InternalLast();
  cursorOnActive_ = true;
  EndInsertAppend();
}

void TDataSet::CheckRequiredFields() {
  for (int i = 0; i < fields_.Count(); ++i) {
    TField& field = fields_[i];
    // Read-only, non-data and auto-increment fields are skipped, since nothing is expected to fill
    // them on posting.
    if (field.Required() && !field.ReadOnly() && field.FieldKind() == TFieldKind::fkData &&
        field.DataType() != ftAutoInc && field.IsNull())
      DatabaseErrorFmt(msg::kFieldRequired, field.DisplayName().c_str());
  }
}

// The base post only checks required fields.
void TDataSet::InternalPost() { CheckRequiredFields(); }

void TDataSet::Post() {
  UpdateRecord();
  switch (state_) {
    case S::dsEdit:
    case S::dsInsert:
      DataEvent(TDataEvent::deCheckBrowseMode);
      Fire(BeforePost, *this);
      // Only an edited record exists in the source; a new record has no position to return to.
      if (state_ == S::dsEdit) UpdateCursorPos();
      InternalPost();
      FreeFieldBuffers();
      SetState(S::dsBrowse);
      // The tolerant resync copes with a posted record that no longer matches the current
      // position.
      Resync(false);
      Fire(AfterPost, *this);
      break;
    case S::dsSetKey:
      // Posting in key mode commits the key buffer.
      PostKeyBuffer(true);
      break;
    default:
      break;
  }
}

void TDataSet::Cancel() {
  switch (state_) {
    case S::dsEdit:
    case S::dsInsert: {
      DataEvent(TDataEvent::deCheckBrowseMode);
      Fire(BeforeCancel, *this);
      // Cancelling an insert brings another record into view, so scroll events fire only then.
      bool scroll = state_ == S::dsInsert;
      if (scroll) Fire(BeforeScroll, *this);
      try {
        UpdateCursorPos();
        InternalCancel();
      } catch (...) {
        // Whatever the source says, the edit is over: leave a usable browse state.
        FreeFieldBuffers();
        SetState(S::dsBrowse);
        Resync(false);
        throw;
      }
      FreeFieldBuffers();
      SetState(S::dsBrowse);
      Resync(false);
      Fire(AfterCancel, *this);
      if (scroll) Fire(AfterScroll, *this);
      break;
    }
    case S::dsSetKey:
      PostKeyBuffer(false);
      break;
    default:
      break;
  }
}

void TDataSet::Delete() {
  CheckActive();
  // Deleting a record still being inserted or keyed just cancels it.
  if (state_ == S::dsInsert || state_ == S::dsSetKey) {
    Cancel();
    return;
  }
  // An empty set raises here, before any event fires.
  if (recordCount_ == 0) DatabaseError(msg::kDataSetEmpty);
  DataEvent(TDataEvent::deCheckBrowseMode);
  Fire(BeforeDelete, *this);
  Fire(BeforeScroll, *this);
  UpdateCursorPos();
  InternalDelete();
  FreeFieldBuffers();
  SetState(S::dsBrowse);
  // The tolerant resync moves to the next record, the prior one, or empties the set.
  Resync(false);
  Fire(AfterDelete, *this);
  Fire(AfterScroll, *this);
}

// ---- Bookmarks ----

TBookmark TDataSet::GetBookmark() const {
  // No bookmark exists while inactive, empty or inserting, or when the active buffer holds
  // anything other than a fetched record.
  if (!Active() || recordCount_ == 0 || state_ == S::dsInsert) return {};
  if (GetBookmarkFlag(buffers_[0].data()) != bfCurrent) return {};
  return GetBookmarkData(buffers_[0].data());
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  // An empty bookmark is ignored without even checking browse mode.
  if (bookmark.empty()) return;
  CheckBrowseMode();
  // A bookmark taken under another index has another size and would be read as garbage.
  if (bookmark.size() != static_cast<size_t>(bookmarkSize_)) DatabaseError(msg::kInvalidBookmark);
  Fire(BeforeScroll, *this);
  CursorPosChanged();
  InternalGotoBookmark(bookmark);
  // The exact resync raises record-not-found if the bookmarked record has gone.
  Resync(true);
  Fire(AfterScroll, *this);
}

bool TDataSet::BookmarkValid(const TBookmark& bookmark) {
  if (!Active() || bookmark.size() != static_cast<size_t>(bookmarkSize_)) return false;
  // The cursor moves, so the next navigation resynchronises with the active record.
  CursorPosChanged();
  try {
    InternalGotoBookmark(bookmark);
  } catch (const platform::Exception&) {
    return false;
  }
  return true;
}

int TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  // Two empty bookmarks are equal, and an empty bookmark sorts after a non-empty one.
  if (a.empty() && b.empty()) return 0;
  if (b.empty()) return -1;
  if (a.empty()) return 1;
  int r = CompareBookmarkData(a, b);
  // A result of 2 from CompareBookmarkData is reported as equal.
  return r == 2 ? 0 : r;
}

// ---- Field data ----

bool TDataSet::GetFieldData(const TField& field, void* destination) {
  uint8_t* buffer = GetActiveRecordBuffer();
  if (!buffer) return false;
  // Data fields are read through the source's own record layout.
  if (field.FieldNo() > 0) return ReadFieldData(field, buffer, destination);
  if (field.FieldNo() == 0) return false;  // not bound
  // Calc slots are readable only in these states; in any other state the field reads as null.
  if (state_ != S::dsBrowse && state_ != S::dsEdit && state_ != S::dsInsert &&
      state_ != S::dsCalcFields)
    return false;
  const uint8_t* slot = buffer + recordSize_ + field.CalcOffset();
  // A flag byte of 0 means null.
  if (slot[0] == 0) return false;
  // A null destination only tests whether the value is non-null.
  if (destination) std::memcpy(destination, slot + 1, static_cast<size_t>(field.DataSize()));
  return true;
}

void TDataSet::SetFieldData(TField& field, const void* source) {
  // Every other state raises not-editing.
  switch (state_) {
    case S::dsEdit: case S::dsInsert: case S::dsSetKey: case S::dsCalcFields: case S::dsFilter:
    case S::dsNewValue: case S::dsInternalCalc:
      break;
    default:
      DatabaseError(msg::kNotEditing);
  }
  // In key mode only data fields may be set, and when the set has index fields, only those.
  if (state_ == S::dsSetKey &&
      (field.FieldNo() < 0 || (IndexFieldCount() > 0 && !IsIndexField(field))))
    DatabaseErrorFmt(msg::kNotIndexField, field.DisplayName().c_str());
  uint8_t* buffer = GetActiveRecordBuffer();
  if (!buffer || field.FieldNo() == 0) DatabaseError(msg::kNotEditing);
  // A null source marks the calc slot null and leaves the old bytes in place.
  if (field.FieldNo() < 0) {
    uint8_t* slot = buffer + recordSize_ + field.CalcOffset();
    slot[0] = source ? 1 : 0;
    if (source) std::memcpy(slot + 1, source, static_cast<size_t>(field.DataSize()));
  } else {
    // In dsCalcFields only calc fields may be written.
    if (state_ == S::dsCalcFields) DatabaseError(msg::kNotEditing);
    // Read-only fields may still be set as key values or filter values.
    if (field.ReadOnly() && state_ != S::dsSetKey && state_ != S::dsFilter)
      DatabaseErrorFmt(msg::kFieldReadOnly, field.DisplayName().c_str());
    field.Validate(source);
    // Validation runs for every data-side field, but internal-calc values are not written here.
    if (field.FieldKind() != TFieldKind::fkInternalCalc) WriteFieldData(field, buffer, source);
  }
  // Temporary-state writes send no field change, so they neither mark the record modified nor
  // notify listeners.
  if (state_ != S::dsCalcFields && state_ != S::dsFilter && state_ != S::dsNewValue)
    DataEvent(TDataEvent::deFieldChange, &field);
}

// ---- Notifications ----

void TDataSet::DataEvent(TDataEvent event, TField* field) {
  // Only data and internal-calc changes mark the record modified. OnChange runs even while
  // controls are disabled.
  if (event == TDataEvent::deFieldChange && field) {
    if (field->FieldKind() == TFieldKind::fkData || field->FieldKind() == TFieldKind::fkInternalCalc)
      modified_ = true;
    if (field->OnChange) field->OnChange(*field);
  }
  // Disabled controls still receive state changes.
  if (disableCount_ > 0 && event != TDataEvent::deUpdateState) return;
  for (TDataSetListener* source : std::vector<TDataSetListener*>(dataSources_)) source->DataEvent(event, field);
}

void TDataSet::EnableControls() {
  // Only the outermost enable notifies listeners, and it sends a full data-set change to cover the
  // events they missed.
  if (disableCount_ > 0 && --disableCount_ == 0) DataEvent(TDataEvent::deDataSetChange);
}

}  // namespace tovenmarsh::dataset
