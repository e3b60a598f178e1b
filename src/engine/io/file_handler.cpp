// The engine's handle on one table file (see file_handler.h).
#include "engine/io/file_handler.h"

#include "engine/base/engine_error.h"
#include "engine/io/file_list.h"

namespace tovenmarsh::engine {

// list may be null; List() then uses the engine's file list and raises when there is none either.
TFileHandler::TFileHandler(std::string fileName, bool memory, TFileList* list)
    : list_(list), memory_(memory), fileName_(std::move(fileName)) {}

TFileHandler::~TFileHandler() {
  // A handler destroyed while open gives its handle back to the list.
  if (file_ != nullptr && handle_ > 0) {
    if (TFileList* list = list_ != nullptr ? list_ : EngineFileList())
      list->Close(file_, memory_, handle_);
  }
}

TFileList& TFileHandler::List() const {
  TFileList* list = list_ != nullptr ? list_ : EngineFileList();
  if (list == nullptr) RaiseEngineError(kErrEngineNotInitialized);
  return *list;
}

void TFileHandler::Raise(int32_t code) const { Raise(code, fileName_); }

void TFileHandler::Raise(int32_t code, const std::string& name) const {
  RaiseEngineError(static_cast<uint16_t>(code), name);
}

void TFileHandler::Adopt(TAbstractFile* file, int32_t handle, bool openedReadOnly) {
  // Clears the cached head first: it belongs to the previous file's handle and must not be read
  // through the new one.
  head_.store(nullptr, std::memory_order_release);
  file_ = file;
  handle_ = handle;
  openedReadOnly_ = openedReadOnly;
  open_ = true;
}

bool TFileHandler::PeekHeadThroughFile(int64_t offset, void* buffer, int64_t count) const {
  if (!open_ || file_ == nullptr || !file_->PeekHead(offset, buffer, count)) return false;
  // After a successful peek, the file's stable head (possibly nullptr) is cached so that later
  // looks at the header counters can skip the call; it is valid while this handle stays open.
  head_.store(file_->StableHead(), std::memory_order_release);
  return true;
}

void TFileHandler::Open() {
  if (open_) return;
  TFileList& list = List();
  if (!list.Exists(fileName_, memory_)) Raise(kErrInvalidPath);
  bool readOnly = false;
  TAbstractFile* file = nullptr;
  // The list fills readOnly and file; a non-negative result is the handle number and a negative
  // one is the error code negated.
  const int32_t result = list.Open(fileName_, memory_, sequential_, writeThrough_, temporary_,
                                   exclusive_, readOnly, file);
  if (result < 0) Raise(-result);
  Adopt(file, result, readOnly);
}

void TFileHandler::Close() {
  // The head pointer is dropped before the handle is released because it is valid only while the
  // handle is open; on a closed handler Close only resets the fields.
  head_.store(nullptr, std::memory_order_release);
  if (handle_ > 0 && file_ != nullptr) List().Close(file_, memory_, handle_);
  file_ = nullptr;
  handle_ = 0;
  open_ = false;
}

int32_t TFileHandler::StepBack() {
  if (!open_ || file_ == nullptr) return -kErrInvalidFileHandle;
  return List().StepBack(file_);
}

int32_t TFileHandler::ShareAgain() {
  if (!open_ || file_ == nullptr) return -kErrInvalidFileHandle;
  return List().ShareAgain(file_);
}

void TFileHandler::CreateFile() {
  // The previous handle is released first; the new file is adopted as writable.
  Close();
  TAbstractFile* file = nullptr;
  const int32_t result =
      List().CreateFile(fileName_, memory_, temporary_, file, writeThrough_, sequential_);
  if (result < 0) Raise(-result);
  Adopt(file, result, false);
}

void TFileHandler::DeleteFile() {
  const int32_t result = List().Delete(fileName_, memory_);
  if (result < 0) Raise(-result);
}

void TFileHandler::RenameFile(const std::string& newName) {
  const int32_t result = List().Rename(fileName_, memory_, newName);
  if (result < 0) Raise(-result);
  // Later opens and error messages use the new name.
  fileName_ = newName;
}

void TFileHandler::CopyToFile(const std::string& name) {
  if (!open_) Raise(kErrInvalidFileHandle);
  const int32_t result = List().CopyTo(file_, handle_, name, memory_);
  // A write error names the destination, the file being written; any other error names this file.
  if (result < 0) Raise(-result, result == -kErrWriteError ? name : fileName_);
}

void TFileHandler::CopyFromFile(const std::string& name) {
  if (!open_) return;
  const int32_t result = List().CopyFrom(file_, handle_, name, memory_);
  // The reverse of CopyToFile: this file is the one written, so a write error names it and other
  // errors name the source. A closed handler copies nothing and raises nothing.
  if (result < 0) Raise(-result, result == -kErrWriteError ? fileName_ : name);
}

bool TFileHandler::FileExists() const { return List().Exists(fileName_, memory_); }

int64_t TFileHandler::Read(void* buffer, int64_t count, bool partialAllowed) {
  if (!open_) Raise(kErrInvalidFileHandle);
  const int64_t got = file_->Read(handle_, buffer, count);
  // Short reads raise unless partialAllowed: asking for 100 bytes and getting 60 returns 60 only
  // when partial reads are allowed.
  if (got < 0 || (got < count && !partialAllowed)) Raise(kErrReadError);
  return got;
}

int64_t TFileHandler::ReadAt(int64_t offset, void* buffer, int64_t count, bool partialAllowed, bool keep) {
  if (!open_) Raise(kErrInvalidFileHandle);
  // A negative offset raises the same error as a seek before the start.
  if (offset < 0) Raise(kErrUnknownOsError);
  const int64_t got = file_->ReadAt(handle_, offset, buffer, count, keep);
  if (got < 0 || (got < count && !partialAllowed)) Raise(kErrReadError);
  return got;
}

int64_t TFileHandler::Write(const void* buffer, int64_t count) {
  if (!open_) Raise(kErrInvalidFileHandle);
  const int64_t put = file_->Write(handle_, buffer, count);
  // Any short count raises, so a returned count always equals count.
  if (put < 0 || put < count) Raise(kErrWriteError);
  return put;
}

int64_t TFileHandler::Seek(int64_t offset, int origin) {
  if (!open_) Raise(kErrInvalidFileHandle);
  const int64_t position = file_->Seek(handle_, offset, origin);
  // A seek before the start of the file, as the system's seek reports it.
  if (position < 0) Raise(kErrUnknownOsError);
  return position;
}

int64_t TFileHandler::Position() const {
  // A closed handler or an unknown handle reads as position 0.
  if (!open_) return 0;
  const int64_t position = file_->Position(handle_);
  return position < 0 ? 0 : position;
}

int64_t TFileHandler::GetSize() {
  if (!open_) Raise(kErrInvalidFileHandle);
  const int64_t size = file_->Size();
  if (size < 0) Raise(static_cast<int32_t>(-size));
  return size;
}

void TFileHandler::Flush() {
  if (!open_ || memory_) return;
  const int32_t result = file_->Flush();
  // Data the device did not take is a failed write, whatever the system called it.
  if (result < 0) Raise(result == -kErrInvalidFileHandle ? kErrInvalidFileHandle : kErrWriteError);
}

bool TFileHandler::LockRange(int64_t offset, int64_t length, bool lock) {
  if (file_ == nullptr) return false;
  // `lock` picks locking or unlocking; with no file, false is returned.
  return lock ? file_->LockRange(offset, length) : file_->UnlockRange(offset, length);
}

void TFileHandler::BeginAccess() {
  // The outermost call records the file, so the matching EndAccess leaves that same file even if
  // file_ changes in between (Close or CreateFile); the recursive mutex lets nested calls enter
  // again.
  if (accessDepth_ == 0) accessFile_ = file_;
  if (accessFile_ != nullptr) accessFile_->Enter();
  ++accessDepth_;
}

void TFileHandler::EndAccess() {
  // An unmatched EndAccess is ignored, so the depth never goes below 0.
  if (accessDepth_ == 0) return;
  if (accessFile_ != nullptr) accessFile_->Leave();
  if (--accessDepth_ == 0) accessFile_ = nullptr;
}

}  // namespace tovenmarsh::engine
