// Folder flushes shared between writers: several threads that each made a new name in one
// folder (SMTP connections finishing their queue files at about the same time) are served by
// one flush of the folder rather than one each, and the disk does the rest of their work
// sooner.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tovenmarsh::mail {

// Draws the ticket of a change to folder's names that has just been made (the link of a new
// file has returned): any flush of the folder that begins after this call covers the change.
[[nodiscard]] uint64_t NoteFolderChange(const std::string& folder);

// Returns once a flush of folder's names that began after ticket was drawn has ended: the
// change of that ticket is then on disk. A flush running at the call serves the caller when it
// began after the ticket; otherwise the caller waits for the next one, which serves every
// caller waiting then. Answers the error of the last flush that ended (0 when it succeeded).
[[nodiscard]] int FlushFolderShared(const std::string& folder, uint64_t ticket);
// The same with flush standing for the folder's flush (answers an error number, 0 when it
// succeeded), for the tests that follow what each flush covers.
[[nodiscard]] int FlushFolderShared(const std::string& folder, uint64_t ticket, const std::function<int()>& flush);

// The same for every name made in folder before the call.
[[nodiscard]] int FlushFolderShared(const std::string& folder);

}  // namespace tovenmarsh::mail
