#include "AllocWatch.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SANITIZER_HEAP 1
#endif
#endif

// The malloc family is replaced only on glibc without a sanitizer: the replacement forwards to
// glibc's own allocator through its __libc_* entry points, which keeps every block compatible
// with code that never passes through here (the dynamic loader, valloc) and needs no lookup
// that could itself allocate.
#if !defined(QV_SANITIZER_HEAP) && defined(__GLIBC__)
#define QV_REPLACE_MALLOC 1
#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}
#endif

namespace testhost {
namespace alloc {
namespace {

// Only constant-initialised atomics: the allocator runs before any dynamic initialisation.
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_allocations{0};
std::atomic<size_t> g_bytes{0};
std::atomic<size_t> g_frees{0};
std::atomic<size_t> g_failed{0};
std::atomic<size_t> g_system{0};
std::atomic<size_t> g_next_slot{0};
std::atomic<size_t> g_sizes[kMaxRecordedSizes];
std::atomic<bool> g_failed_at[kMaxRecordedSizes];

std::atomic<bool> g_fail_all{false};
std::atomic<size_t> g_fail_all_min{0};
std::atomic<size_t> g_nth_countdown{0};  // 0: no plan
std::atomic<size_t> g_nth_min{0};
std::atomic<size_t> g_budget{0};  // 0: no budget
std::atomic<size_t> g_budget_used{0};
std::atomic<size_t> g_injected{0};

std::atomic<size_t> g_probe_new{0};
std::atomic<size_t> g_probe_malloc{0};

// Initial-exec TLS in the executable: reading it never allocates.
#define QV_TLS thread_local __attribute__((tls_model("initial-exec")))
QV_TLS int t_ignore_depth = 0;
QV_TLS bool t_probe = false;

enum class Entry { kNew, kMalloc, kSystem };

// Called once for every allocation call, before the block is asked for. True: fail this call.
bool Attempt(size_t size, Entry entry) {
    if (t_probe) {
        (entry == Entry::kNew ? g_probe_new : g_probe_malloc).fetch_add(1);
        return false;
    }
    if (t_ignore_depth > 0) return false;

    bool fail = false;
    // Mappings and the program break are observed, never failed: the C library's own heap and
    // thread stacks reach the kernel without passing through here, so a plan cannot aim at them.
    if (entry == Entry::kSystem) {
        if (g_watching.load()) g_system.fetch_add(1);
    } else if (g_fail_all.load() && size >= g_fail_all_min.load()) {
        fail = true;
    } else if (size >= g_nth_min.load()) {
        size_t left = g_nth_countdown.load();
        while (left != 0 && !g_nth_countdown.compare_exchange_weak(left, left - 1)) {
        }
        fail = left == 1;
    }
    if (!fail && entry != Entry::kSystem && g_budget.load() != 0) {
        // Granted only while the total granted stays within the budget.
        size_t used = g_budget_used.load();
        size_t sum;
        do {
            sum = used + size < used ? SIZE_MAX : used + size;
            if (sum > g_budget.load()) {
                fail = true;
                break;
            }
        } while (!g_budget_used.compare_exchange_weak(used, sum));
    }
    if (fail) g_injected.fetch_add(1);

    if (g_watching.load()) {
        g_allocations.fetch_add(1);
        size_t bytes = g_bytes.load();
        size_t sum;
        do {
            sum = bytes + size < bytes ? SIZE_MAX : bytes + size;
        } while (!g_bytes.compare_exchange_weak(bytes, sum));
        if (fail) g_failed.fetch_add(1);
        size_t slot = g_next_slot.fetch_add(1);
        if (slot < kMaxRecordedSizes) {
            g_sizes[slot].store(size);
            g_failed_at[slot].store(fail);
        }
    }
    return fail;
}

// A call that the allocator itself could not serve (the machine or a limit ran out): counted
// as failed like an injected one, so that a real shortage is not passed over.
void* RealResult(void* block, size_t size) {
    if (block == nullptr && size != 0 && !t_probe && t_ignore_depth == 0 && g_watching.load()) {
        g_failed.fetch_add(1);
    }
    return block;
}

void Released(void* block) {
    if (block == nullptr || t_probe || t_ignore_depth > 0) return;
    if (g_watching.load()) g_frees.fetch_add(1);
}

void* RawAllocate(size_t size, size_t alignment) {
#ifdef QV_REPLACE_MALLOC
    return alignment != 0 ? __libc_memalign(alignment, size) : __libc_malloc(size);
#else
    if (alignment == 0) return malloc(size);
    void* block = nullptr;
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
#endif
}

void RawFree(void* block) {
#ifdef QV_REPLACE_MALLOC
    __libc_free(block);
#else
    free(block);
#endif
}

// operator new semantics: a failure calls the new-handler until there is none, then throws
// (or answers null for the nothrow forms). An injected failure fails at once.
void* NewBlock(size_t size, size_t alignment, bool nothrow) {
    const bool injected = Attempt(size, Entry::kNew);
    if (size == 0) size = 1;
    while (!injected) {
        void* block = RawAllocate(size, alignment);
        if (block != nullptr) return block;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) break;
        if (!nothrow) {
            handler();
            continue;
        }
        try {
            handler();
        } catch (...) {
            return nullptr;
        }
    }
    if (!injected) RealResult(nullptr, size);
    if (nothrow) return nullptr;
    throw std::bad_alloc();
}

void DeleteBlock(void* block) {
    Released(block);
    RawFree(block);
}

Stats Collect() {
    Stats s;
    s.allocations = g_allocations.load();
    s.bytes = g_bytes.load();
    s.frees = g_frees.load();
    s.failed = g_failed.load();
    s.system = g_system.load();
    size_t used = g_next_slot.load();
    s.recorded = used < kMaxRecordedSizes ? used : kMaxRecordedSizes;
    for (size_t i = 0; i < s.recorded; ++i) {
        s.sizes[i] = g_sizes[i].load();
        s.failed_at[i] = g_failed_at[i].load();
    }
    return s;
}

}  // namespace

bool Available() {
    // Through a volatile pointer so that the compiler cannot pair and drop the calls.
    void* (*volatile make)(size_t, const std::nothrow_t&) noexcept = &::operator new;
    void (*volatile release)(void*) noexcept = &::operator delete;
    size_t before = g_probe_new.load();
    t_probe = true;
    void* block = make(8, std::nothrow);
    release(block);
    t_probe = false;
    return g_probe_new.load() != before;
}

bool MallocObserved() {
#ifdef QV_REPLACE_MALLOC
    // strdup allocates inside the C library: seeing it proves that calls from a shared library
    // (as a loaded module is) reach the replacement, not only calls from this executable.
    size_t before = g_probe_malloc.load();
    t_probe = true;
    char* copy = strdup("probe");
    free(copy);
    t_probe = false;
    return g_probe_malloc.load() != before;
#else
    return false;
#endif
}

void StartWatch() {
    g_watching.store(false);
    g_allocations.store(0);
    g_bytes.store(0);
    g_frees.store(0);
    g_failed.store(0);
    g_system.store(0);
    g_next_slot.store(0);
    for (size_t i = 0; i < kMaxRecordedSizes; ++i) {
        g_sizes[i].store(0);
        g_failed_at[i].store(false);
    }
    g_watching.store(true);
}

Stats StopWatch() {
    g_watching.store(false);
    return Collect();
}

Stats Peek() {
    return Collect();
}

void FailNth(size_t n, size_t min_bytes) {
    g_nth_countdown.store(0);
    g_nth_min.store(min_bytes);
    g_nth_countdown.store(n);
}

void FailAll(size_t min_bytes) {
    g_fail_all.store(false);
    g_fail_all_min.store(min_bytes);
    g_fail_all.store(true);
}

void FailBeyond(size_t total_bytes) {
    g_budget.store(0);
    g_budget_used.store(0);
    g_budget.store(total_bytes);
}

void ClearFailures() {
    g_budget.store(0);
    g_fail_all.store(false);
    g_nth_countdown.store(0);
}

size_t InjectedFailures() {
    return g_injected.load();
}

IgnoreScope::IgnoreScope() {
    ++t_ignore_depth;
}
IgnoreScope::~IgnoreScope() {
    --t_ignore_depth;
}

}  // namespace alloc
}  // namespace testhost

// ---- Hooks for the test host (declared weak there) -------------------------------------------

extern "C" {
__attribute__((visibility("default"))) void testhost_alloc_ignore_begin() {
    ++testhost::alloc::t_ignore_depth;
}
__attribute__((visibility("default"))) void testhost_alloc_ignore_end() {
    --testhost::alloc::t_ignore_depth;
}
__attribute__((visibility("default"))) int testhost_alloc_module_enter() {
    int saved = testhost::alloc::t_ignore_depth;
    testhost::alloc::t_ignore_depth = 0;
    return saved;
}
__attribute__((visibility("default"))) void testhost_alloc_module_leave(int saved) {
    testhost::alloc::t_ignore_depth = saved;
}
}

// ---- Replacements ----------------------------------------------------------------------------

using testhost::alloc::DeleteBlock;
using testhost::alloc::NewBlock;

void* operator new(size_t size) {
    return NewBlock(size, 0, false);
}
void* operator new[](size_t size) {
    return NewBlock(size, 0, false);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return NewBlock(size, 0, true);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return NewBlock(size, 0, true);
}
void* operator new(size_t size, std::align_val_t alignment) {
    return NewBlock(size, static_cast<size_t>(alignment), false);
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return NewBlock(size, static_cast<size_t>(alignment), false);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return NewBlock(size, static_cast<size_t>(alignment), true);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return NewBlock(size, static_cast<size_t>(alignment), true);
}

void operator delete(void* block) noexcept {
    DeleteBlock(block);
}
void operator delete[](void* block) noexcept {
    DeleteBlock(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    DeleteBlock(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    DeleteBlock(block);
}
void operator delete(void* block, size_t) noexcept {
    DeleteBlock(block);
}
void operator delete[](void* block, size_t) noexcept {
    DeleteBlock(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    DeleteBlock(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    DeleteBlock(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    DeleteBlock(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    DeleteBlock(block);
}
void operator delete(void* block, size_t, std::align_val_t) noexcept {
    DeleteBlock(block);
}
void operator delete[](void* block, size_t, std::align_val_t) noexcept {
    DeleteBlock(block);
}

#ifdef QV_REPLACE_MALLOC
namespace {
using testhost::alloc::Attempt;
using testhost::alloc::Entry;
using testhost::alloc::RealResult;
using testhost::alloc::Released;

bool ValidAlignment(size_t alignment) {
    return alignment != 0 && (alignment & (alignment - 1)) == 0;
}

// Attempt for a malloc-family call: true when the call fails by plan, with errno set as a real
// shortage sets it.
bool FailsByPlan(size_t size) {
    if (!Attempt(size, Entry::kMalloc)) return false;
    errno = ENOMEM;
    return true;
}
}  // namespace

extern "C" {

void* malloc(size_t size) noexcept {
    if (FailsByPlan(size)) return nullptr;
    return RealResult(__libc_malloc(size), size);
}

void* calloc(size_t count, size_t size) noexcept {
    size_t total = (size != 0 && count > SIZE_MAX / size) ? SIZE_MAX : count * size;
    if (FailsByPlan(total)) return nullptr;
    return RealResult(__libc_calloc(count, size), total);
}

void* realloc(void* block, size_t size) noexcept {
    if (block == nullptr) return malloc(size);
    if (size == 0) {
        Released(block);
        return __libc_realloc(block, 0);
    }
    // A failed realloc leaves the old block in place, exactly like a real shortage.
    if (FailsByPlan(size)) return nullptr;
    void* moved = __libc_realloc(block, size);
    if (moved != nullptr) Released(block);
    return RealResult(moved, size);
}

void free(void* block) noexcept {
    Released(block);
    __libc_free(block);
}

int posix_memalign(void** result, size_t alignment, size_t size) noexcept {
    if (!ValidAlignment(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
    if (Attempt(size, Entry::kMalloc)) return ENOMEM;
    void* block = RealResult(__libc_memalign(alignment, size), size);
    if (block == nullptr) return ENOMEM;
    *result = block;
    return 0;
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
    if (!ValidAlignment(alignment)) {
        errno = EINVAL;
        return nullptr;
    }
    if (FailsByPlan(size)) return nullptr;
    return RealResult(__libc_memalign(alignment, size), size);
}

void* memalign(size_t alignment, size_t size) noexcept {
    if (FailsByPlan(size)) return nullptr;
    return RealResult(__libc_memalign(alignment, size), size);
}

void* valloc(size_t size) noexcept {
    if (FailsByPlan(size)) return nullptr;
    return RealResult(__libc_valloc(size), size);
}

void* pvalloc(size_t size) noexcept {
    if (FailsByPlan(size)) return nullptr;
    return RealResult(__libc_pvalloc(size), size);
}

// Memory straight from the kernel: mappings and the program break. They forward to the system
// calls themselves (the C library keeps its entry points for them private), except sbrk and brk,
// which go through the C library's public __sbrk so that its record of the break stays right.

static void* MapPages(void* address, size_t length, int protection, int flags, int fd,
                      int64_t offset) {
#ifdef SYS_mmap2
    if (offset % 4096 != 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    return reinterpret_cast<void*>(syscall(SYS_mmap2, address, length, protection, flags, fd,
                                           static_cast<unsigned long>(offset / 4096)));
#else
    return reinterpret_cast<void*>(
        syscall(SYS_mmap, address, length, protection, flags, fd, static_cast<long>(offset)));
#endif
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) noexcept {
    Attempt(length, Entry::kSystem);
    return MapPages(address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd,
             off64_t offset) noexcept {
    Attempt(length, Entry::kSystem);
    return MapPages(address, length, protection, flags, fd, offset);
}

int munmap(void* address, size_t length) noexcept {
    Attempt(length, Entry::kSystem);
    return static_cast<int>(syscall(SYS_munmap, address, length));
}

void* mremap(void* address, size_t old_length, size_t new_length, int flags, ...) noexcept {
    Attempt(new_length, Entry::kSystem);
    void* target = nullptr;
    if (flags & MREMAP_FIXED) {
        va_list more;
        va_start(more, flags);
        target = va_arg(more, void*);
        va_end(more);
    }
    return reinterpret_cast<void*>(
        syscall(SYS_mremap, address, old_length, new_length, flags, target));
}

void* __sbrk(intptr_t increment);

void* sbrk(intptr_t increment) noexcept {
    // sbrk(0) only asks where the break is.
    if (increment != 0) {
        Attempt(static_cast<size_t>(increment < 0 ? -increment : increment), Entry::kSystem);
    }
    return __sbrk(increment);
}

int brk(void* address) noexcept {
    char* const now = static_cast<char*>(__sbrk(0));
    const intptr_t change = static_cast<char*>(address) - now;
    Attempt(static_cast<size_t>(change < 0 ? -change : change), Entry::kSystem);
    return __sbrk(change) == reinterpret_cast<void*>(-1) ? -1 : 0;
}

}  // extern "C"
#endif  // QV_REPLACE_MALLOC
