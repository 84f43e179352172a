// Heap observation and failure injection for the test host.
//
// AllocWatch.cpp replaces the global operator new/delete family (every form: plain, array,
// nothrow, sized, aligned) and, unless the build uses a sanitizer that owns the heap itself,
// malloc, calloc, realloc, free, posix_memalign, aligned_alloc and memalign (on top of the C
// library's own allocator), and observes memory taken from the kernel directly: mmap, munmap,
// mremap, brk and sbrk (counted as allocations, never failed by a plan). It is built as the object
// library `qvallocwatch`, so its definitions live in the executable. A module library loaded with
// dlopen resolves its operator new and malloc to the executable's definitions, so the module's heap
// use is observed through the binary interface alone, without any hook inside the module.
//
// Everything here is process-wide: one watch and one failure plan at a time. Counters are
// atomics; nothing takes a lock, and nothing allocates while an allocation is being recorded.
// Any thread may call; the watch counts the allocations of every thread, so start, stop and
// plan from one thread while the others only allocate. Stats are returned by value.
//
// The host's own work on a module's behalf (recording a request, creating a pin buffer, copying
// a rendered block) is marked by HostScopes.cpp and is neither counted nor failed; the module's
// calls that the host makes from there are counted again.
#ifndef QV_HOST_ALLOCWATCH_H
#define QV_HOST_ALLOCWATCH_H

#include <stddef.h>
#include <stdint.h>

namespace testhost {
namespace alloc {

/// How many allocation sizes a watch keeps, in call order.
constexpr size_t kMaxRecordedSizes = 256;

/// What a watch saw between its start and its stop.
struct Stats {
    size_t allocations = 0;  ///< allocation calls (failed ones included)
    size_t bytes = 0;        ///< bytes asked for by those calls (saturating)
    size_t frees = 0;        ///< releases of a non-null block
    size_t failed = 0;       ///< calls that failed, by injection or for real
    size_t system = 0;       ///< of `allocations`: mmap, munmap, mremap, brk and sbrk calls
    size_t recorded = 0;     ///< entries of `sizes` in use: min(allocations, kMaxRecordedSizes)
    size_t sizes[kMaxRecordedSizes] = {};    ///< bytes asked for, in call order
    bool failed_at[kMaxRecordedSizes] = {};  ///< whether that call failed by injection
};

/// True when the operator new/delete replacement of this file is in effect in this process.
bool Available();
/// True when the malloc family is observed as well (false under AddressSanitizer or
/// ThreadSanitizer, which bring their own heap; operator new is still observed there).
bool MallocObserved();

/// Starts the (single, process-wide) watch with cleared counters.
void StartWatch();
/// Stops the watch and returns what it saw.
Stats StopWatch();
/// The counters of the running watch, without stopping it.
Stats Peek();

/// A watch for the lifetime of a scope.
class Watch {
public:
    Watch() { StartWatch(); }
    ~Watch() {
        if (!stopped_) StopWatch();
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    /// Stops the watch (once) and returns its counters; later calls return the same counters.
    const Stats& Stop() {
        if (!stopped_) {
            stats_ = StopWatch();
            stopped_ = true;
        }
        return stats_;
    }

private:
    Stats stats_;
    bool stopped_ = false;
};

/// From now on, the `n`-th allocation call (1 for the next one) asking for at least
/// `min_bytes` fails; the plan is used up by that failure. Replaces an earlier such plan.
void FailNth(size_t n, size_t min_bytes);
/// From now on, every allocation call asking for at least `min_bytes` fails.
void FailAll(size_t min_bytes);
/// From now on, an allocation call fails when it would take the bytes granted since this call
/// past `total_bytes` (0: no such budget). Replaces an earlier budget; works beside the plans
/// above.
void FailBeyond(size_t total_bytes);
/// Cancels every kind of plan, the budget included.
void ClearFailures();
/// Number of calls failed by injection since the process started.
size_t InjectedFailures();

/// A failure plan for the lifetime of a scope (cleared at its end).
class FailureScope {
public:
    /// FailNth(n, min_bytes).
    FailureScope(size_t n, size_t min_bytes) { FailNth(n, min_bytes); }
    /// FailAll(min_bytes).
    explicit FailureScope(size_t min_bytes) { FailAll(min_bytes); }
    ~FailureScope() { ClearFailures(); }
    FailureScope(const FailureScope&) = delete;
    FailureScope& operator=(const FailureScope&) = delete;
};

/// Allocations on this thread inside the scope are neither counted nor failed (the host's own
/// work). Nestable.
class IgnoreScope {
public:
    IgnoreScope();
    ~IgnoreScope();
    IgnoreScope(const IgnoreScope&) = delete;
    IgnoreScope& operator=(const IgnoreScope&) = delete;
};

}  // namespace alloc
}  // namespace testhost

#endif  // QV_HOST_ALLOCWATCH_H
