// The process-wide file list (see file_list.h).
#include "engine/io/file_list.h"

#include <vector>

#include "engine/base/engine_error.h"
#include "engine/io/file_memory.h"
#include "engine/io/file_physical.h"
#include "platform/file.h"
#include "platform/file_names.h"
#include "platform/win1252.h"

namespace tovenmarsh::engine {
namespace {

// Results are negated engine error codes, so any negative value is a failure and 0 or a handle
// number is success.
constexpr int32_t kInvalidPath = -kErrInvalidPath;
constexpr int32_t kAccessDenied = -kErrAccessDenied;
constexpr int32_t kAlreadyExists = -kErrUnknownOsError;  // what a refusing rename reports
constexpr int32_t kReadError = -kErrReadError;
constexpr int32_t kWriteError = -kErrWriteError;

// The name without directory and extension, trimmed.
std::string BaseName(const std::string& name) {
  // Example: "dir/table.dat" loses "dir/" and ".dat", giving "table"; "dir/.dat" leaves nothing,
  // which CreateFile, Rename and ReserveNewFile refuse as an invalid path.
  std::string text = platform::TrimFileName(name);
  const size_t separator = text.find_last_of("/\\");
  if (separator != std::string::npos) text.erase(0, separator + 1);
  const size_t dot = text.rfind('.');
  if (dot != std::string::npos) text.erase(dot);
  return platform::TrimFileName(text);
}

// Only disk files read through the list's page cache, so cache_ must outlive files_; memory files
// keep their own content.
std::unique_ptr<TAbstractFile> NewFile(bool memory, TPageCache& cache) {
  if (memory) return std::make_unique<TMemoryFile>();
  return std::make_unique<TPhysicalFile>(&cache);
}

// Copies `source` (from `sourceHandle`'s position) into `target` at `targetHandle`'s position,
// 65535 bytes at a time until a chunk comes back short.
int32_t CopyContent(TAbstractFile* source, int32_t sourceHandle, TAbstractFile* target,
                    int32_t targetHandle) {
  // A short chunk ends the copy. Example: 150000 bytes are read as 65535, 65535 and 18930, and the
  // last read stops the loop. A source that is an exact multiple of the chunk size needs one more
  // read, which returns 0 and writes nothing.
  std::vector<char> buffer(static_cast<size_t>(kFileCopyChunk));
  for (;;) {
    const int64_t got = source->Read(sourceHandle, buffer.data(), kFileCopyChunk);
    if (got < 0) return kReadError;
    if (got > 0 && target->Write(targetHandle, buffer.data(), got) != got) return kWriteError;
    if (got < kFileCopyChunk) return 0;
  }
}

// The unique_ptr sits inside a heap object that is never freed, so EngineFileList() still works
// during late static destruction.
std::unique_ptr<TFileList>& GlobalList() {
  // The holder itself is never destroyed: the record-set layer's session list stops the engine
  // from its own static destructor, which may run after this function's statics are gone.
  static auto* list = new std::unique_ptr<TFileList>();
  return *list;
}

}  // namespace

// Disk names match by canonical path, so different spellings of one path give one key. Memory
// names match trimmed and upper-cased.
std::string FileKey(const std::string& name, bool memory) {
  if (memory) return platform::Win1252UpperString(platform::TrimFileName(name));
  return platform::CanonicalFilePath(name);
}

// Clearing destroys every TAbstractFile under the lock. The cache_ member is destroyed only after
// this body, so it outlives them.
TFileList::~TFileList() {
  std::lock_guard<std::mutex> guard(mutex_);
  files_.clear();
}

// This is a linear scan. The kind must match too, so a disk file and a memory file may share a
// key.
TAbstractFile* TFileList::Find(const std::string& key, bool memory) const {
  for (const auto& file : files_)
    if (file->IsMemory() == memory && file->Key() == key) return file.get();
  return nullptr;
}

// The hook is copied before the unlock, so a concurrent SetReleaseHook cannot replace the function
// while it runs. It runs unlocked, as the header requires. The loop ends once the file is
// unlisted, no longer stepped back, or no hook is set.
void TFileList::LetGo(std::unique_lock<std::mutex>& guard, const std::string& key, bool memory) {
  // Asked again after each release: another thread may have stepped the file back meanwhile.
  for (;;) {
    const TAbstractFile* file = Find(key, memory);
    if (file == nullptr || !file->SteppedBack() || !releaseHook_) return;
    const std::function<void()> hook = releaseHook_;
    guard.unlock();
    hook();
    guard.lock();
  }
}

// Holding the list's lock keeps a step back from interleaving with LetGo or an open of the same
// file.
int32_t TFileList::StepBack(TAbstractFile* file) {
  std::lock_guard<std::mutex> guard(mutex_);
  return file->StepBack();
}

int32_t TFileList::ShareAgain(TAbstractFile* file) {
  std::lock_guard<std::mutex> guard(mutex_);
  return file->ShareAgain();
}

void TFileList::SetReleaseHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(mutex_);
  releaseHook_ = std::move(hook);
}

// The caller holds the lock. Erasing frees the file, so every pointer to it is dead afterwards.
void TFileList::Remove(TAbstractFile* file) {
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (it->get() == file) {
      files_.erase(it);
      return;
    }
  }
}

int32_t TFileList::CreateFile(const std::string& name, bool memory, bool temporary,
                              TAbstractFile*& file, bool writeThrough, bool sequential) {
  // Every failure path leaves `file` null.
  file = nullptr;
  if (BaseName(name).empty()) return kInvalidPath;
  std::unique_lock<std::mutex> guard(mutex_);
  const std::string key = FileKey(name, memory);
  LetGo(guard, key, memory);
  TAbstractFile* target = Find(key, memory);
  const bool listed = target != nullptr;
  // Any open handle refuses the create. A listed closed file is reused and emptied by
  // CreateContent.
  if (listed && target->OpenCount() >= 1) return kAccessDenied;
  if (!listed) {
    files_.push_back(NewFile(memory, cache_));
    target = files_.back().get();
    target->name_ = platform::TrimFileName(name);
    target->key_ = key;
  }
  // The flags are set before CreateContent, so the new handle opens with them.
  target->exclusive_ = true;
  target->temporary_ = temporary;
  target->writeThrough_ = writeThrough;
  target->sequential_ = sequential;
  const int32_t result = target->CreateContent();
  if (result < 0) {
    // On failure, a new entry and any disk entry are dropped. A listed memory file keeps its entry
    // and so its name.
    if (!listed || !memory) Remove(target);
    return result;
  }
  file = target;
  return result;
}

int32_t TFileList::Open(const std::string& name, bool memory, bool sequential, bool writeThrough,
                        bool temporary, bool exclusive, bool& openedReadOnly,
                        TAbstractFile*& file) {
  file = nullptr;
  openedReadOnly = false;
  std::unique_lock<std::mutex> guard(mutex_);
  const std::string key = FileKey(name, memory);
  if (key.empty()) return kInvalidPath;
  LetGo(guard, key, memory);
  TAbstractFile* target = Find(key, memory);
  int32_t result;
  // With no handle open, this opener's flags replace the stored ones.
  if (target != nullptr && target->OpenCount() == 0) {
    target->exclusive_ = exclusive;
    target->temporary_ = temporary;
    target->writeThrough_ = writeThrough;
    target->sequential_ = sequential;
    result = target->OpenHandle();
    // A remembered disk file that can no longer be opened (deleted by another process, say) is
    // forgotten, so the list never claims it exists.
    if (result < 0 && !memory) Remove(target);
  } else if (target != nullptr) {
    // A later opener keeps the first opener's flags. Exclusivity on either side refuses the open.
    if (target->exclusive_ || exclusive) return kAccessDenied;
    result = target->OpenHandle();
  } else if (memory) {
    // Memory files come only from CreateFile or ReserveNewFile, so an unlisted memory name cannot
    // be opened.
    return kInvalidPath;
  } else {
    files_.push_back(NewFile(false, cache_));
    target = files_.back().get();
    target->name_ = platform::TrimFileName(name);
    target->key_ = key;
    target->exclusive_ = exclusive;
    target->temporary_ = temporary;
    target->writeThrough_ = writeThrough;
    target->sequential_ = sequential;
    result = target->OpenHandle();
    if (result < 0) Remove(target);
  }
  if (result < 0) return result;
  openedReadOnly = target->OpenedReadOnly();
  file = target;
  return result;
}

int32_t TFileList::Close(TAbstractFile* file, bool memory, int32_t handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  bool listed = false;
  for (const auto& entry : files_)
    if (entry.get() == file && entry->IsMemory() == memory) listed = true;
  // `file` is dereferenced only once it is found in the list with the same kind.
  if (!listed || file->OpenCount() == 0) return kInvalidPath;
  const int32_t result = file->CloseHandle(handle);
  if (result < 0) return result;
  // A temporary file goes with its last handle. A memory file also loses its content here.
  if (file->OpenCount() == 0 && file->Temporary()) {
    if (memory) file->Delete();
    Remove(file);  // a disk file's descriptor closed above, deleting it
  }
  return 0;
}

int32_t TFileList::Rename(const std::string& name, bool memory, const std::string& newName) {
  std::unique_lock<std::mutex> guard(mutex_);
  const std::string key = FileKey(name, memory);
  const std::string newKey = FileKey(newName, memory);
  // Both names are let go, so stepped-back openings of the source and of the target are closed
  // first.
  if (key.empty() || newKey.empty() || BaseName(newName).empty()) return kInvalidPath;
  LetGo(guard, key, memory);
  LetGo(guard, newKey, memory);
  TAbstractFile* target = Find(key, memory);
  // When both names give one key, for example a change of case, the target is not treated as a
  // collision with itself.
  TAbstractFile* other = newKey == key ? nullptr : Find(newKey, memory);
  if (target != nullptr && target->OpenCount() >= 1) return kAccessDenied;
  if (memory) {
    if (target == nullptr) return kInvalidPath;
    // Two memory files under one name would make the name ambiguous.
    if (other != nullptr) return kAlreadyExists;
  } else {
    if (other != nullptr && other->OpenCount() >= 1) return kAlreadyExists;
    // An unlisted disk file is renamed directly on disk.
    const int32_t result = target != nullptr ? target->Rename(newName)
                                             : platform::RenameFileOnDisk(name, newName);
    if (result < 0) return result;
    // A closed entry remembered under the new name described a file that no longer existed.
    if (other != nullptr) Remove(other);
  }
  // For memory files only the stored name and key change, through TMemoryFile::Rename's check.
  if (target != nullptr) {
    target->name_ = platform::TrimFileName(newName);
    target->key_ = newKey;
  }
  return 0;
}

int32_t TFileList::Delete(const std::string& name, bool memory) {
  std::unique_lock<std::mutex> guard(mutex_);
  const std::string key = FileKey(name, memory);
  if (key.empty()) return kInvalidPath;
  LetGo(guard, key, memory);
  TAbstractFile* target = Find(key, memory);
  // An unlisted disk file is deleted directly on disk. An unlisted memory name does not exist.
  if (target == nullptr) return memory ? kInvalidPath : platform::DeleteFileOnDisk(name);
  if (target->OpenCount() >= 1) return kAccessDenied;
  const int32_t result = target->Delete();
  // An invalid-path result (the file is already gone) still drops the entry and is returned to the
  // caller.
  if (result < 0 && result != kInvalidPath) return result;
  Remove(target);
  return result;
}

bool TFileList::Exists(const std::string& name, bool memory) {
  std::lock_guard<std::mutex> guard(mutex_);
  const std::string key = FileKey(name, memory);
  if (key.empty()) return false;
  TAbstractFile* target = Find(key, memory);
  if (memory) return target != nullptr;
  // An open disk entry counts as present; otherwise the disk is asked.
  if (target != nullptr && target->OpenCount() >= 1) return true;
  return platform::FileExistsOnDisk(name);
}

int32_t TFileList::CopyTo(TAbstractFile* file, int32_t handle, const std::string& name,
                          bool memory) {
  TAbstractFile* target = nullptr;
  // The target is created exclusively, so no other opener can see it half-copied. The copy itself
  // runs without the list's lock.
  const int32_t targetHandle = CreateFile(name, memory, false, target);
  if (targetHandle < 0) return targetHandle;
  int32_t result = file->Seek(handle, 0, kSeekFromStart) < 0 ? kReadError : 0;
  if (result == 0) result = CopyContent(file, handle, target, targetHandle);
  // The target is closed even after a failed copy. The copy's error takes precedence over the
  // close result.
  const int32_t closed = Close(target, memory, targetHandle);
  return result < 0 ? result : closed;
}

int32_t TFileList::CopyFrom(TAbstractFile* file, int32_t handle, const std::string& name,
                            bool memory) {
  TAbstractFile* source = nullptr;
  bool readOnly = false;
  // The source is opened sequential and exclusive, so this fails while anyone else has it open.
  const int32_t sourceHandle = Open(name, memory, true, false, false, true, readOnly, source);
  if (sourceHandle < 0) return sourceHandle;
  int32_t result = source->Seek(sourceHandle, 0, kSeekFromStart) < 0 ? kReadError : 0;
  if (result == 0) result = CopyContent(source, sourceHandle, file, handle);
  const int32_t closed = Close(source, memory, sourceHandle);
  return result < 0 ? result : closed;
}

int32_t TFileList::ReserveNewFile(const std::string& name, bool memory) {
  std::lock_guard<std::mutex> guard(mutex_);
  const std::string key = FileKey(name, memory);
  if (key.empty() || BaseName(name).empty()) return kInvalidPath;
  // 1 means the name is taken. A listed entry counts even when closed.
  if (Find(key, memory) != nullptr) return 1;
  // Disk names are reserved by creating the file on disk, and its result is returned as is.
  if (!memory) return platform::CreateNewFileOnDisk(name);
  // The memory entry is closed and empty, so a later Open finds it with no handles and opens it
  // with its own flags.
  files_.push_back(NewFile(true, cache_));
  files_.back()->name_ = platform::TrimFileName(name);
  files_.back()->key_ = key;
  return 0;
}

size_t TFileList::Count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return files_.size();
}

void CreateEngineFileList() {
  // The list is made only once, so a repeated start-up keeps the existing list.
  if (!GlobalList()) GlobalList() = std::make_unique<TFileList>();
}

void FreeEngineFileList() {
  // Stepped-back openings close through the list, while it still exists.
  if (TFileList* list = GlobalList().get()) {
    // The hook is copied under the lock but run without it, and before reset, so its closes still
    // reach a live list.
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> guard(list->mutex_);
      hook = list->releaseHook_;
    }
    if (hook) hook();
  }
  GlobalList().reset();
}

TFileList* EngineFileList() { return GlobalList().get(); }

void SetEnginePageCacheBudget(int64_t bytes) {
  // Before start-up or after shut-down this call does nothing.
  if (TFileList* list = EngineFileList()) list->PageCache().SetBudget(bytes);
}

size_t DropIdleEnginePages() {
  TFileList* list = EngineFileList();
  return list != nullptr ? list->PageCache().DropIdle() : 0;
}

bool EngineFileExists(const std::string& name, bool memory) {
  TFileList* list = EngineFileList();
  return list != nullptr && list->Exists(name, memory);
}

std::string GetUniversalName(const std::string& path) {
  (void)path;
  // There are no universal names here, so callers fall back to the path itself.
  return {};
}

}  // namespace tovenmarsh::engine
