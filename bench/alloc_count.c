/* Counts heap allocations of a process, for bench/e2e --allocs.
 *
 * Loaded with LD_PRELOAD. Every malloc, calloc, realloc and aligned allocation adds one to a
 * 64-bit counter that lives in a file mapped shared (path in ALLOC_COUNT_FILE), so the benchmark
 * reads the running count at any moment without signalling the process. free is not counted.
 * The real allocator is glibc's, reached through its __libc_* entry points, which avoids the
 * dlsym bootstrap problem (dlsym itself allocates).
 *
 *   cc -O2 -shared -fPIC -o alloc_count.so bench/alloc_count.c
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* ptr, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static uint64_t before_mapped;
static uint64_t* counter = &before_mapped;

__attribute__((constructor)) static void mapCounter(void) {
  const char* path = getenv("ALLOC_COUNT_FILE");
  if (!path) return;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, 8) == 0) {
    void* map = mmap(NULL, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      *(uint64_t*)map = __atomic_load_n(&before_mapped, __ATOMIC_RELAXED);
      counter = map;
    }
  }
  close(fd);
}

static inline void count(void) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }

void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  count();
  return __libc_calloc(n, size);
}

void* realloc(void* ptr, size_t size) {
  count();
  return __libc_realloc(ptr, size);
}

void* memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  count();
  void* p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
