// The counting allocator of AllocationCount.h. The C library's malloc, free, calloc, realloc and
// the aligned entries are weak, so these definitions take their place; each passes the call on
// to the library's own allocator (__libc_*, emscripten_builtin_memalign). operator new and
// delete end in malloc and free, so they are counted too.
#include "AllocationCount.h"

#include <errno.h>
#include <stddef.h>

extern "C" {
void* __libc_malloc(size_t bytes);
void __libc_free(void* memory);
void* __libc_calloc(size_t count, size_t bytes);
void* __libc_realloc(void* memory, size_t bytes);
void* emscripten_builtin_memalign(size_t alignment, size_t bytes);
}

namespace {

int32_t run_depth = 0;
uint32_t run_allocations = 0;

inline void Count() {
    if (run_depth > 0) ++run_allocations;
}

}  // namespace

namespace qvweb {

void EnterRun() {
    ++run_depth;
}
void LeaveRun() {
    if (run_depth > 0) --run_depth;
}
uint32_t RunAllocations() {
    return run_allocations;
}

}  // namespace qvweb

extern "C" {

void* malloc(size_t bytes) {
    Count();
    return __libc_malloc(bytes);
}

void free(void* memory) {
    if (memory != nullptr) Count();
    __libc_free(memory);
}

void* calloc(size_t count, size_t bytes) {
    Count();
    return __libc_calloc(count, bytes);
}

void* realloc(void* memory, size_t bytes) {
    Count();
    return __libc_realloc(memory, bytes);
}

void* memalign(size_t alignment, size_t bytes) {
    Count();
    return emscripten_builtin_memalign(alignment, bytes);
}

void* aligned_alloc(size_t alignment, size_t bytes) {
    Count();
    return emscripten_builtin_memalign(alignment, bytes);
}

int posix_memalign(void** memory, size_t alignment, size_t bytes) {
    Count();
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* got = emscripten_builtin_memalign(alignment, bytes);
    if (got == nullptr) return ENOMEM;
    *memory = got;
    return 0;
}

}  // extern "C"
