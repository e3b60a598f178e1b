// The process's stepped-back tables: shared disk tables whose last user left while their files
// stay open, stepped back (TFileList::StepBack), so that the next open of the same table by the
// same directory (a statement after a statement) takes them back without opening anything.
//
// Contract: a parked table belongs to the list alone until taken back; the list is guarded by
// its own lock, taken after a directory's and before a table's and the file list's: parked
// tables come back and are closed under it, so that once the release hook returns no parked
// table it found holds its files any more, and none is half way back. Whoever needs the
// files of a parked table (this process opening, creating, renaming or deleting them) has the
// file list's release hook close every parked table; other processes are never held up, as a
// stepped-back file holds no share byte. At most kMostParked tables are kept, the oldest going
// first.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tovenmarsh::engine {

class TDataDirectory;
class TDataTable;

inline constexpr size_t kMostParked = 32;

// Parks a stepped-back table of directory.
void ParkTable(const TDataDirectory* directory, std::unique_ptr<TDataTable> table);
// The parked table of that name (".DAT" forced on) of directory once comeBack (run under the
// list's lock) brought it back, or nullptr (a table that would not come back is closed).
std::unique_ptr<TDataTable> TakeParkedTable(const TDataDirectory* directory, const std::string& name,
                                            const std::function<bool(TDataTable&)>& comeBack);
// Closes the parked tables of directory (nullptr: all).
void ReleaseParkedTables(const TDataDirectory* directory = nullptr);
size_t ParkedTableCount();

}  // namespace tovenmarsh::engine
