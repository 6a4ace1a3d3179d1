/* Counts heap allocations of a process, and the heap bytes it holds, for bench/e2e --allocs.
 *
 * Loaded with LD_PRELOAD. Every malloc, calloc, realloc and aligned allocation adds one to a
 * 64-bit counter that lives in a file mapped shared (path in ALLOC_COUNT_FILE), so the benchmark
 * reads the running count at any moment without signalling the process. Beside it stand the
 * bytes in use (each block's usable size, from allocation to free) and their peak, which the
 * benchmark may set back to the bytes in use to measure the peak of one stretch: a heap peak well
 * under the rise of VmHWM would point at memory that the allocator holds but cannot reuse.
 * The real allocator is glibc's, reached through its __libc_* entry points, which avoids the
 * dlsym bootstrap problem (dlsym itself allocates). Counted from the loop's one thread; other
 * threads' counts are approximate.
 *
 *   cc -O2 -shared -fPIC -o alloc_count.so bench/alloc_count.c
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* ptr, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* ptr);

// The file's layout: allocations, bytes in use, peak bytes in use.
enum { kCount, kInUse, kPeak, kFields };
static uint64_t before_mapped[kFields];
static uint64_t* counter = before_mapped;

__attribute__((constructor)) static void mapCounter(void) {
  const char* path = getenv("ALLOC_COUNT_FILE");
  if (!path) return;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof before_mapped) == 0) {
    void* map = mmap(NULL, sizeof before_mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      uint64_t* fields = map;
      for (int i = 0; i < kFields; ++i) {
        fields[i] = __atomic_load_n(&before_mapped[i], __ATOMIC_RELAXED);
      }
      counter = fields;
    }
  }
  close(fd);
}

static inline void count(void) { __atomic_fetch_add(&counter[kCount], 1, __ATOMIC_RELAXED); }

static inline void* held(void* p) {
  if (!p) return p;
  const uint64_t now = __atomic_add_fetch(&counter[kInUse], malloc_usable_size(p), __ATOMIC_RELAXED);
  uint64_t peak = __atomic_load_n(&counter[kPeak], __ATOMIC_RELAXED);
  while (now > peak && !__atomic_compare_exchange_n(&counter[kPeak], &peak, now, 1,
                                                    __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return p;
}

static inline void released(void* p) {
  if (p) __atomic_sub_fetch(&counter[kInUse], malloc_usable_size(p), __ATOMIC_RELAXED);
}

void* malloc(size_t size) {
  count();
  return held(__libc_malloc(size));
}

void* calloc(size_t n, size_t size) {
  count();
  return held(__libc_calloc(n, size));
}

void* realloc(void* ptr, size_t size) {
  count();
  const size_t before = ptr ? malloc_usable_size(ptr) : 0;
  void* p = __libc_realloc(ptr, size);
  if (p || size == 0) __atomic_sub_fetch(&counter[kInUse], before, __ATOMIC_RELAXED);
  return held(p);
}

void free(void* ptr) {
  released(ptr);
  __libc_free(ptr);
}

void* memalign(size_t alignment, size_t size) {
  count();
  return held(__libc_memalign(alignment, size));
}

void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return held(__libc_memalign(alignment, size));
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  count();
  void* p = held(__libc_memalign(alignment, size));
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
