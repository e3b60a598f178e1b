/* Kills the process it is preloaded into (LD_PRELOAD) at its n-th sync: crash tests arm it
 * through a small shared file named by TM_SYNC_KILL (see sync_kill.py) and count the calls of
 * the whole process, every thread together, from the moment they arm it; strace's injection
 * counts each thread apart, which a server with a thread per connection makes useless.
 *
 * The file holds three 64-bit words: the calls to count (1 fsync, 2 fdatasync, 3 both), the
 * call to kill at (0: never), and the calls counted since the test armed it. The kill comes
 * before the call reaches the system, as a kill at that moment would.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

static volatile int64_t* words;

__attribute__((constructor)) static void open_words(void) {
  const char* path = getenv("TM_SYNC_KILL");
  if (!path) return;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* map = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map != MAP_FAILED) words = (volatile int64_t*)map;
}

static void maybe_kill(int64_t kind) {
  if (!words || !(words[0] & kind) || words[1] <= 0) return;
  if (__atomic_add_fetch(&words[2], 1, __ATOMIC_SEQ_CST) == words[1]) kill(getpid(), SIGKILL);
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  maybe_kill(1);
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  maybe_kill(2);
  return real(fd);
}
