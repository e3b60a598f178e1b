// The process's stepped-back tables: shared disk tables whose last user left while their files
// stay open, stepped back (TFileList::StepBack), so that the next open of the same table by the
// same directory (a statement after a statement) takes them back without opening anything.
//
// Contract: a parked table belongs to the list alone until taken back; the list is guarded by
// its own lock, taken after a directory's and never while closing a table. Whoever needs the
// files of a parked table (this process opening, creating, renaming or deleting them) has the
// file list's release hook close every parked table; other processes are never held up, as a
// stepped-back file holds no share byte. At most kMostParked tables are kept, the oldest going
// first.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tovenmarsh::engine {

class TDataDirectory;
class TDataTable;

inline constexpr size_t kMostParked = 32;

// Parks a stepped-back table of directory.
void ParkTable(const TDataDirectory* directory, std::unique_ptr<TDataTable> table);
// The parked table of that name (".DAT" forced on) of directory, or nullptr.
std::unique_ptr<TDataTable> TakeParkedTable(const TDataDirectory* directory, const std::string& name);
// Closes the parked tables of directory (nullptr: all).
void ReleaseParkedTables(const TDataDirectory* directory = nullptr);
size_t ParkedTableCount();

}  // namespace tovenmarsh::engine
