// Cold-cache runs: the files of one benchmark folder leave the system's page cache (written
// out first, then dropped with POSIX_FADV_DONTNEED), so that the next case reads them from the
// device as after a restart. Only the benchmark's own files are touched; nothing else on the
// machine is evicted. How much stayed resident is read with fincore (util-linux) when present.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace tovenmarsh::bench {

// Drops every regular file below `folder` from the system's page cache. False when a file
// could not be opened.
inline bool EvictFromOsCache(const std::string& folder) {
  bool ok = true;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    if (!entry.is_regular_file()) continue;
    const int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ok = false;
      continue;
    }
    // Dirty pages are not dropped: they go to the device first.
    (void)fdatasync(fd);
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
  return ok;
}

// Bytes of the folder's files still in the page cache, summed from fincore; -1 when fincore
// is not there or says nothing.
inline int64_t ResidentBytes(const std::string& folder) {
  std::string command = "fincore --bytes --noheadings --raw --output RES";
  std::error_code error;
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    if (!entry.is_regular_file()) continue;
    command += " '" + entry.path().string() + "'";
    ++files;
  }
  if (files == 0) return 0;
  command += " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  int64_t total = 0;
  bool any = false;
  long long value = 0;
  while (std::fscanf(pipe, "%lld", &value) == 1) {
    total += value;
    any = true;
  }
  const int status = pclose(pipe);
  return any && status == 0 ? total : -1;
}

}  // namespace tovenmarsh::bench
