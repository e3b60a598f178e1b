// The stepped-back tables of the process (see parked_tables.h).
#include "engine/table/parked_tables.h"

#include <mutex>
#include <utility>
#include <vector>

#include "engine/base/engine_strings.h"
#include "engine/io/file_list.h"
#include "engine/table/shared_table.h"

namespace tovenmarsh::engine {

namespace {

// Directory serves only as an identity key and is never dereferenced here.
struct TParked {
  const TDataDirectory* Directory;
  std::unique_ptr<TDataTable> Table;
};

// HookedList remembers which file list already has the release hook, so the hook is installed once
// per list.
struct TParkedList {
  std::mutex Mutex;
  std::vector<TParked> Tables;  // oldest first
  TFileList* HookedList = nullptr;
};

TParkedList& Parked() {
  // Never destroyed: directories may release their tables from static destructors.
  static auto* list = new TParkedList();
  return *list;
}

// Callers hold the list lock. Clearing the vector destroys the closed table objects.
void Close(std::vector<TParked>& tables) {
  for (TParked& parked : tables) {
    try {
      parked.Table->CloseSteppedBack();
    } catch (...) {
      // A stepped-back table closes its descriptors whatever the files answer.
    }
  }
  tables.clear();
}

}  // namespace

// When a push goes past kMostParked, the oldest tables are evicted and closed under the lock. For
// example, with 32 parked, the 33rd push evicts the front entry.
void ParkTable(const TDataDirectory* directory, std::unique_ptr<TDataTable> table) {
  TParkedList& list = Parked();
  TFileList* files = EngineFileList();
  bool hook = false;
  {
    std::lock_guard<std::mutex> guard(list.Mutex);
    list.Tables.push_back(TParked{directory, std::move(table)});
    std::vector<TParked> oldest;
    while (list.Tables.size() > kMostParked) {
      oldest.push_back(std::move(list.Tables.front()));
      list.Tables.erase(list.Tables.begin());
    }
    Close(oldest);
    if (files != nullptr && list.HookedList != files) {
      list.HookedList = files;
      hook = true;
    }
  }
  // The hook is installed after the lock is released; the hook itself calls ReleaseParkedTables,
  // which takes that lock.
  if (hook) files->SetReleaseHook([] { ReleaseParkedTables(nullptr); });
}

// Takes the first matching entry off the list before comeBack runs, so a table that fails to come
// back is closed rather than parked again.
std::unique_ptr<TDataTable> TakeParkedTable(const TDataDirectory* directory, const std::string& name,
                                            const std::function<bool(TDataTable&)>& comeBack) {
  TParkedList& list = Parked();
  std::lock_guard<std::mutex> guard(list.Mutex);
  for (auto it = list.Tables.begin(); it != list.Tables.end(); ++it) {
    if (it->Directory != directory || !SameEngineName(it->Table->Name(), name)) continue;
    std::vector<TParked> taken;
    taken.push_back(std::move(*it));
    list.Tables.erase(it);
    if (comeBack(*taken.front().Table)) return std::move(taken.front().Table);
    Close(taken);
    return nullptr;
  }
  return nullptr;
}

// Passing nullptr closes every parked table and forgets the hooked list, so the next ParkTable
// installs the hook again.
void ReleaseParkedTables(const TDataDirectory* directory) {
  TParkedList& list = Parked();
  std::lock_guard<std::mutex> guard(list.Mutex);
  std::vector<TParked> going;
  for (auto it = list.Tables.begin(); it != list.Tables.end();) {
    if (directory == nullptr || it->Directory == directory) {
      going.push_back(std::move(*it));
      it = list.Tables.erase(it);
    } else {
      ++it;
    }
  }
  Close(going);
  if (directory == nullptr) list.HookedList = nullptr;
}

size_t ParkedTableCount() {
  TParkedList& list = Parked();
  std::lock_guard<std::mutex> guard(list.Mutex);
  return list.Tables.size();
}

}  // namespace tovenmarsh::engine
