/* Times the calls that make up an SMTP connection in the process it is preloaded into
 * (LD_PRELOAD): accept4, send, recv, fsync, fdatasync, link, and the start of every thread
 * (from pthread_create to the thread running). smtp_timeline.py preloads it into our server and
 * reads the records the process writes at its exit to the file named by TM_CALL_TIMES.
 *
 * One record per call: start (CLOCK_MONOTONIC ns), duration ns, thread id, call, descriptor,
 * result, and the first bytes sent or received (a reply code or a command word), or for a thread
 * start its wait in microseconds as the result. Records go to a fixed array (no allocation, no
 * lock on the way); calls past its end are not recorded.
 *
 * Built by smtp_timeline.py with the system's C compiler: cc -shared -fPIC -O2 ... -ldl -lpthread
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  uint64_t start, duration;
  int tid, fd;
  long result;
  char call[8];
  char peek[8];
} record_t;

#define MOST_RECORDS 1000000
static record_t records[MOST_RECORDS];
static int count;

static uint64_t now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

static void note(const char* call, int fd, long result, uint64_t start, const void* bytes, size_t n) {
  const int i = __atomic_fetch_add(&count, 1, __ATOMIC_RELAXED);
  if (i >= MOST_RECORDS) return;
  record_t* r = &records[i];
  r->start = start;
  r->duration = now() - start;
  r->tid = (int)syscall(SYS_gettid);
  r->fd = fd;
  r->result = result;
  strncpy(r->call, call, sizeof r->call - 1);
  memset(r->peek, 0, sizeof r->peek);
  const size_t k = bytes && n > 0 ? (n < sizeof r->peek - 1 ? n : sizeof r->peek - 1) : 0;
  memcpy(r->peek, bytes, k);
  for (size_t j = 0; j < k; ++j) {
    if (r->peek[j] < 33 || r->peek[j] > 126) r->peek[j] = '_';
  }
}

#define REAL(name)                      \
  static __typeof__(name)* real_##name; \
  if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

int fsync(int fd) {
  REAL(fsync);
  const uint64_t t = now();
  const int r = real_fsync(fd);
  note("fsync", fd, r, t, 0, 0);
  return r;
}

int fdatasync(int fd) {
  REAL(fdatasync);
  const uint64_t t = now();
  const int r = real_fdatasync(fd);
  note("fdsync", fd, r, t, 0, 0);
  return r;
}

int link(const char* from, const char* to) {
  REAL(link);
  const uint64_t t = now();
  const int r = real_link(from, to);
  note("link", -1, r, t, 0, 0);
  return r;
}

int accept4(int s, struct sockaddr* address, socklen_t* length, int flags) {
  REAL(accept4);
  const uint64_t t = now();
  const int r = real_accept4(s, address, length, flags);
  note("accept", s, r, t, 0, 0);
  return r;
}

ssize_t send(int fd, const void* bytes, size_t n, int flags) {
  REAL(send);
  const uint64_t t = now();
  const ssize_t r = real_send(fd, bytes, n, flags);
  note("send", fd, r, t, bytes, n);
  return r;
}

ssize_t recv(int fd, void* bytes, size_t n, int flags) {
  REAL(recv);
  const uint64_t t = now();
  const ssize_t r = real_recv(fd, bytes, n, flags);
  note("recv", fd, r, t, r > 0 ? bytes : 0, r > 0 ? (size_t)r : 0);
  return r;
}

typedef struct {
  void* (*run)(void*);
  void* argument;
  uint64_t created;
} start_t;

static void* started(void* p) {
  start_t s = *(start_t*)p;
  free(p);
  const uint64_t t = now();
  note("tstart", -1, (long)((t - s.created) / 1000), t, 0, 0);
  return s.run(s.argument);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*), void* argument) {
  REAL(pthread_create);
  start_t* s = malloc(sizeof *s);
  if (!s) return real_pthread_create(thread, attributes, run, argument);
  s->run = run;
  s->argument = argument;
  s->created = now();
  const int r = real_pthread_create(thread, attributes, started, s);
  if (r != 0) free(s);
  return r;
}

__attribute__((destructor)) static void write_records(void) {
  const char* path = getenv("TM_CALL_TIMES");
  if (!path) return;
  FILE* f = fopen(path, "w");
  if (!f) return;
  const int n = count < MOST_RECORDS ? count : MOST_RECORDS;
  for (int i = 0; i < n; ++i) {
    const record_t* r = &records[i];
    fprintf(f, "%llu %llu %d %s %d %ld %s\n", (unsigned long long)r->start, (unsigned long long)r->duration, r->tid,
            r->call, r->fd, r->result, r->peek[0] ? r->peek : "-");
  }
  fclose(f);
}
