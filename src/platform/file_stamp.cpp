// File stamps from stat (see file_stamp.h).
#include "platform/file_stamp.h"

#include <sys/stat.h>

namespace tovenmarsh::platform {

TFileStamp StampOfStat(const struct ::stat& st) {
  TFileStamp stamp;
  stamp.Device = static_cast<uint64_t>(st.st_dev);
  stamp.Inode = static_cast<uint64_t>(st.st_ino);
  stamp.Size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds merge into one count, so 2 s and 500 ns give 2000000500 and two stamps
  // compare by plain integer equality.
  stamp.ModifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.ChangedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

bool StampOfDescriptor(int fd, TFileStamp& stamp) {
  struct ::stat st {};
  // On failure, such as a descriptor that is not open, false is returned and stamp keeps its
  // earlier contents.
  if (::fstat(fd, &st) != 0) return false;
  stamp = StampOfStat(st);
  return true;
}

}  // namespace tovenmarsh::platform
