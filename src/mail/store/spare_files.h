// Spare files: finished queue and state files kept for the next new file of the queue, instead
// of being deleted and created anew.
//
// A new file costs the file system an inode. Some (ext4 without a journal among them) pass over
// every inode freed in the last minutes when they look for a free one, so under a steady flow of
// mail each create grew slower with every file deleted before it. A spare keeps its inode.
// Spares live in a subfolder of their own, never in the folders the queue scans; nothing in them
// is kept across a restart (the start removes them).
//
// A queue file is kept with its bytes: emptying it would free its blocks only for the next file
// to take new ones, and both cost the file system (with online discard, every free waits for
// the disk). The next queue file is written over it from the start and cut to its own size
// before it is flushed, so a file made from a spare holds exactly its own bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tovenmarsh::mail {

inline constexpr const char* kSpareSubfolder = "spare/";

// Spares that keep their bytes hold disk space: a few rounds' worth, and a bounded amount (a
// few large messages must not hold gigabytes). Emptied ones hold only an inode: a burst's
// worth, so that the files of a burst after a quiet spell are made already.
inline constexpr size_t kMostKeptSpares = 256;
inline constexpr uint64_t kMostKeptSpareBytes = 32u * 1024u * 1024u;
inline constexpr size_t kMostSpares = 4096;

// What a spare holds.
enum class TSpareBytes {
  Emptied,  // nothing: fit for a file that is appended to
  Kept,     // what it held, or nothing: fit only for a writer that overwrites it from the start
};

// Takes path out of its folder as deleting it would (false when it is still there): moved into
// spareFolder (emptied unless its bytes are kept, and when the kept spares are at their bound)
// and kept for TakeSpare; deleted when enough spares are kept already or the move fails.
bool RetireFile(const std::string& path, const std::string& spareFolder, TSpareBytes bytes = TSpareBytes::Emptied);

// A spare kept in spareFolder, now the caller's (gone should the folder have been removed
// meanwhile); empty when there is none. With Emptied only an empty spare is handed out; with
// Kept one that still holds bytes comes first.
std::string TakeSpare(const std::string& spareFolder, TSpareBytes accept = TSpareBytes::Emptied);

// Gives back a spare that TakeSpare handed out and that was not used.
void ReturnSpare(const std::string& spareFolder, std::string path, TSpareBytes bytes = TSpareBytes::Emptied);

}  // namespace tovenmarsh::mail
