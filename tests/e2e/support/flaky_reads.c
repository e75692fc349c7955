/* Preloaded into the command line by the end-to-end tests: a drive whose
 * reads of one file fail now and then and succeed when asked again, as a
 * worn card or a loose cable does. Reads of FLAKY_READS_PATH fail with EIO:
 * every FLAKY_READS_EVERY-th read, or each read with a chance of
 * FLAKY_READS_PERCENT in a hundred (a fixed seed, so a run can be repeated).
 * Nothing else is touched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static int flaky_fd(int fd) {
  static int known = 0;
  static struct stat target;
  if (!known) {
    const char* path = getenv("FLAKY_READS_PATH");
    known = path && stat(path, &target) == 0 ? 1 : -1;
  }
  struct stat st;
  return known > 0 && fstat(fd, &st) == 0 && st.st_dev == target.st_dev &&
         st.st_ino == target.st_ino;
}

/* Counted per thread: checks beside the scan read on threads of their own,
 * and a count shared between them would let their reads decide which of a
 * thread's tries fail, so that a run could not be repeated. */
static int fails_now(void) {
  static __thread unsigned long reads = 0;
  static __thread unsigned int seed = 12345;
  const char* every = getenv("FLAKY_READS_EVERY");
  const char* percent = getenv("FLAKY_READS_PERCENT");
  ++reads;
  if (every && atoi(every) > 0) return reads % (unsigned long)atoi(every) == 0;
  if (percent) return (int)(rand_r(&seed) % 100) < atoi(percent);
  return 0;
}

typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);

static ssize_t flaky(const char* name, int fd, void* buf, size_t count, off_t offset) {
  static pread_fn real = 0;
  if (!real) real = (pread_fn)dlsym(RTLD_NEXT, name);
  if (flaky_fd(fd) && fails_now()) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, count, offset);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  return flaky("pread", fd, buf, count, offset);
}
ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
  return flaky("pread64", fd, buf, count, offset);
}
