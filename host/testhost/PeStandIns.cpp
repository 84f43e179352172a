// The stand-ins of the PE loader: the KERNEL32.dll and msvcrt.dll functions and data a module
// may import, written for this platform with the Windows calling conventions, and the table
// the loader binds imports from and checks them against.
#include "PeStandIns.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#ifdef QV_PE_LOADER_RUNS
#include <locale.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#endif

namespace testhost {
namespace pe {

namespace {

std::atomic<uint64_t> g_malloc_calls{0};
std::atomic<uint64_t> g_calloc_calls{0};
std::atomic<uint64_t> g_realloc_calls{0};
std::atomic<uint64_t> g_free_calls{0};

}  // namespace

// The four loads are separate, so while module threads are allocating the figures may not belong
// to one moment. Nothing here resets the counters: to measure one stretch of work, take a reading
// before and after and subtract. A realloc of a null block allocates memory but shows up under
// realloc alone, so malloc plus calloc need not equal free in a balanced run.
HeapCalls ModuleHeapCalls() {
    return HeapCalls{g_malloc_calls.load(), g_calloc_calls.load(), g_realloc_calls.load(),
                     g_free_calls.load()};
}

#ifdef QV_PE_LOADER_RUNS

// ---- Stand-ins -------------------------------------------------------------------------------
//
// The module calls these with the Windows conventions: KERNEL32 functions are stdcall (callee
// pops), msvcrt functions cdecl. Windows code keeps only 4-byte stack alignment, so every
// stand-in realigns its stack before running code built for this platform.

#define QV_WINAPI __attribute__((stdcall, force_align_arg_pointer))
#define QV_CRTAPI __attribute__((cdecl, force_align_arg_pointer))

namespace {

typedef int32_t BOOL;
typedef uint32_t DWORD;
typedef uint16_t WCHAR;

// These numbers are compiled into the module as well, so they must keep their Windows values.
// kWaitFailed and kInfinite share one bit pattern but do not clash: the first is a result of a
// wait, the second a timeout argument.
constexpr DWORD kWaitObject0 = 0;
constexpr DWORD kWaitTimeout = 0x102;
constexpr DWORD kWaitFailed = 0xFFFFFFFF;
constexpr DWORD kInfinite = 0xFFFFFFFF;
constexpr DWORD kPageExecuteReadWrite = 0x40;
constexpr DWORD kErrorModNotFound = 126;
constexpr DWORD kErrorProcNotFound = 127;
constexpr DWORD kErrorInvalidHandle = 6;

// One value per thread, as on Windows, so a failure on one thread cannot overwrite the code
// another is about to read. Most successful calls leave the old code in place; K32TlsGetValue is
// the exception and clears it.
thread_local DWORD t_last_error = 0;

// msvcrt's _iob: three FILE records (32 bytes each in that library). The module only passes
// their addresses back to the stream functions below, which map them to this process's streams.
uint8_t g_iob[3][32];
// Imported as data: the table hands out the address of this variable, and the module reads through
// it. One byte per character agrees with K32IsDBCSLeadByteEx, which reports no lead bytes.
int g_mb_cur_max = 1;

// Compares addresses and does not read the records, so their contents do not matter. With 32-byte
// records, the address 32 bytes into g_iob is stdout and 64 bytes in is stderr. Any other pointer
// gives null, which the stream functions below turn into their own failure result.
FILE* Stream(void* file) {
    if (file == g_iob[0]) return stdin;
    if (file == g_iob[1]) return stdout;
    if (file == g_iob[2]) return stderr;
    return nullptr;
}

// The one module whose handle GetModuleHandle(NULL)-style questions refer to: the last one
// being loaded or loaded (the stand-ins cannot tell callers apart).
std::atomic<uintptr_t> g_current_base{0};

// -- KERNEL32 --

struct Semaphore {
    // Tells a live semaphore from another kind of handle. A handle is the address of this record,
    // so the check reads memory there: a handle passed in must be null or point to readable
    // memory.
    uint32_t magic;
    sem_t sem;
};
constexpr uint32_t kSemaphoreMagic = 0x53454D41;

// Semaphores are the one kind of handle known here. The record came from malloc in
// K32CreateSemaphoreW, so it goes back through free, not delete. No thread may still be waiting on
// the semaphore, since sem_destroy is undefined then.
QV_WINAPI BOOL K32CloseHandle(void* handle) {
    Semaphore* s = static_cast<Semaphore*>(handle);
    if (s != nullptr && s->magic == kSemaphoreMagic) {
        s->magic = 0;
        sem_destroy(&s->sem);
        free(s);
        return 1;
    }
    t_last_error = kErrorInvalidHandle;
    return 0;
}

// The security attributes and the name are ignored, so two calls with the same name give two
// independent semaphores. An initial count of 0 with a maximum of 1 is accepted; 2 with a maximum
// of 1 is refused. The caller owns the handle until K32CloseHandle.
QV_WINAPI void* K32CreateSemaphoreW(void*, int32_t initial, int32_t maximum, const WCHAR*) {
    if (initial < 0 || maximum <= 0 || initial > maximum) return nullptr;
    // Never an exception through the module's frames: a failed allocation is a null handle.
    Semaphore* s = static_cast<Semaphore*>(malloc(sizeof(Semaphore)));
    if (s == nullptr) {
        t_last_error = 8;  // ERROR_NOT_ENOUGH_MEMORY
        return nullptr;
    }
    s->magic = kSemaphoreMagic;
    // The 0 keeps the semaphore private to the threads of this process.
    sem_init(&s->sem, 0, static_cast<unsigned>(initial));
    return s;
}

QV_WINAPI BOOL K32ReleaseSemaphore(void* handle, int32_t count, int32_t* previous) {
    Semaphore* s = static_cast<Semaphore*>(handle);
    if (s == nullptr || s->magic != kSemaphoreMagic || count <= 0) return 0;
    if (previous != nullptr) {
        // Read before the posts below, so it is the count from before this release. Other threads
        // may wait or post in between, which makes it a snapshot.
        int value = 0;
        sem_getvalue(&s->sem, &value);
        *previous = value;
    }
    // sem_post adds one at a time, so a count of 3 takes three posts and can wake up to three
    // waiters.
    for (int32_t i = 0; i < count; ++i) sem_post(&s->sem);
    return 1;
}

QV_WINAPI DWORD K32WaitForSingleObject(void* handle, DWORD milliseconds) {
    Semaphore* s = static_cast<Semaphore*>(handle);
    if (s == nullptr || s->magic != kSemaphoreMagic) return kWaitFailed;
    if (milliseconds == kInfinite) {
        // A signal handler can end sem_wait early with EINTR although nothing was posted.
        // Returning then would tell the module it holds a count it never took, so the wait starts
        // again.
        while (sem_wait(&s->sem) != 0) {
            if (errno != EINTR) return kWaitFailed;
        }
        return kWaitObject0;
    }
    // sem_timedwait takes an absolute CLOCK_REALTIME time, not a duration. The deadline is worked
    // out once, so a retry after a signal does not lengthen the wait. With 0 milliseconds the
    // deadline is already reached, yet an available count is still taken, because the time matters
    // only when the call would block.
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // tv_nsec must stay below one second or sem_timedwait rejects it. Waiting 2750 ms from .400 s
    // adds 2 s and 750,000,000 ns, giving 1,150,000,000, which becomes 150,000,000 with one more
    // second. The sum stays below 2,000,000,000, so it fits a 32-bit long and one carry is enough.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        until.tv_sec += 1;
    }
    while (sem_timedwait(&s->sem, &until) != 0) {
        if (errno == ETIMEDOUT) return kWaitTimeout;
        if (errno != EINTR) return kWaitFailed;
    }
    return kWaitObject0;
}

// CRITICAL_SECTION is 24 bytes on 32-bit Windows; a recursive mutex of this platform fits in it.
static_assert(sizeof(pthread_mutex_t) <= 24, "a CRITICAL_SECTION holds the mutex");

// The mutex is built in place in the module's own CRITICAL_SECTION, so this must run before the
// first enter. It has to be recursive because Windows lets the owning thread enter again; a
// default mutex could block that thread on itself.
QV_WINAPI void K32InitializeCriticalSection(void* section) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(static_cast<pthread_mutex_t*>(section), &attr);
    pthread_mutexattr_destroy(&attr);
}
QV_WINAPI void K32DeleteCriticalSection(void* section) {
    pthread_mutex_destroy(static_cast<pthread_mutex_t*>(section));
}
QV_WINAPI void K32EnterCriticalSection(void* section) {
    pthread_mutex_lock(static_cast<pthread_mutex_t*>(section));
}
// Must be called by the thread that entered, once per enter: after two enters, the second leave is
// what lets another thread in.
QV_WINAPI void K32LeaveCriticalSection(void* section) {
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(section));
}

// Reports success and unloads nothing. K32LoadLibraryA hands out no libraries, so there is no
// reference count to keep.
QV_WINAPI BOOL K32FreeLibrary(void*) {
    return 1;
}
// The start-up code asks for optional runtime DLLs (the shared libgcc) by name: none exist here.
QV_WINAPI void* K32GetModuleHandleA(const char* name) {
    if (name == nullptr) return reinterpret_cast<void*>(g_current_base.load());
    t_last_error = kErrorModNotFound;
    return nullptr;
}
// Same rule as the narrow version: null asks for the current module, and any name fails without
// being looked at.
QV_WINAPI void* K32GetModuleHandleW(const WCHAR* name) {
    if (name == nullptr) return reinterpret_cast<void*>(g_current_base.load());
    t_last_error = kErrorModNotFound;
    return nullptr;
}
QV_WINAPI void* K32LoadLibraryA(const char*) {
    t_last_error = kErrorModNotFound;
    return nullptr;
}
// Fails even for the handle of the current module: its exports are not searched here.
QV_WINAPI void* K32GetProcAddress(void*, const char*) {
    t_last_error = kErrorProcNotFound;
    return nullptr;
}

// The kernel's thread id, which is unique among running threads and constant for a thread's life,
// but may be reused after the thread ends.
QV_WINAPI DWORD K32GetCurrentThreadId() {
    return static_cast<DWORD>(syscall(SYS_gettid));
}
QV_WINAPI DWORD K32GetLastError() {
    return t_last_error;
}
QV_WINAPI void K32SetLastError(DWORD code) {
    t_last_error = code;
}
QV_WINAPI BOOL K32IsDBCSLeadByteEx(uint32_t, uint8_t) {
    return 0;
}

// Code pages: the module only converts texts of its own (ASCII); bytes map to the same code
// units and back, anything outside Latin-1 becomes '?'.
QV_WINAPI int32_t K32MultiByteToWideChar(uint32_t, DWORD, const char* text, int32_t length,
                                         WCHAR* out, int32_t capacity) {
    if (text == nullptr || capacity < 0) return 0;
    // A negative length means the text ends at its null, and that null is converted and counted:
    // "abc" with -1 gives 4, with 3 it gives 3 and no terminator is written.
    const int32_t n = length < 0 ? static_cast<int32_t>(strlen(text)) + 1 : length;
    // A capacity of 0 is a size query. It is answered before out is touched, so out may be null,
    // and the caller can allocate and call again.
    if (capacity == 0) return n;
    if (n > capacity) {
        t_last_error = 122;  // ERROR_INSUFFICIENT_BUFFER
        return 0;
    }
    // The cast stops sign extension where char is signed: byte 0xE9 must become 0x00E9, not
    // 0xFFE9.
    for (int32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(text[i]);
    return n;
}
QV_WINAPI int32_t K32WideCharToMultiByte(uint32_t, DWORD, const WCHAR* text, int32_t length,
                                         char* out, int32_t capacity, const char*, BOOL* used) {
    if (text == nullptr || capacity < 0) return 0;
    int32_t n = length;
    // As in the other direction, a negative length runs up to the null and counts it. The text is
    // scanned by hand because WCHAR is 16 bits wide while this platform's wchar_t is 32.
    if (n < 0) {
        n = 0;
        while (text[n] != 0) ++n;
        ++n;
    }
    // Cleared before the size query returns, so a query reports 0 even for text that would need
    // replacing.
    if (used != nullptr) *used = 0;
    if (capacity == 0) return n;
    if (n > capacity) {
        t_last_error = 122;
        return 0;
    }
    for (int32_t i = 0; i < n; ++i) {
        const bool fits = text[i] < 0x100;
        // 0x00E9 becomes byte 0xE9, while 0x20AC becomes '?' and sets the caller's flag. The
        // replacement character the caller may pass is ignored. Each half of a surrogate pair is
        // replaced separately, so the output length equals the input length.
        out[i] = fits ? static_cast<char>(text[i]) : '?';
        if (!fits && used != nullptr) *used = 1;
    }
    return n;
}

QV_WINAPI void K32OutputDebugStringA(const char*) {}  // no debugger listens

QV_WINAPI void K32Sleep(DWORD milliseconds) {
    timespec t;
    t.tv_sec = milliseconds / 1000;
    t.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // When a signal interrupts it, nanosleep writes the remaining time into its second argument.
    // Passing t for both makes the next round sleep just the rest.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Thread-local slots: process-wide allocation, per-thread values.
constexpr DWORD kTlsSlots = 128;
constexpr DWORD kTlsOutOfIndexes = 0xFFFFFFFF;
// True while a slot is taken. Static storage starts zeroed, so every slot begins free.
std::atomic<bool> g_tls_used[kTlsSlots];
thread_local void* t_tls_values[kTlsSlots];

QV_WINAPI DWORD K32TlsAlloc() {
    for (DWORD i = 0; i < kTlsSlots; ++i) {
        // Must be reset on each round: a failed exchange writes the value it found, true, into
        // expected, and the next round would then match a taken slot. The exchange tests and
        // claims in one step, so two threads cannot get the same index.
        bool expected = false;
        if (g_tls_used[i].compare_exchange_strong(expected, true)) {
            // A fresh slot reads as null on every thread; values of an earlier owner on other
            // threads cannot be cleared from here, as on any system that reuses slots.
            t_tls_values[i] = nullptr;
            return i;
        }
    }
    return kTlsOutOfIndexes;
}
// Gives the index back without looking at the values. Whatever they point to belongs to the
// module, which must release it itself.
QV_WINAPI BOOL K32TlsFree(DWORD index) {
    if (index >= kTlsSlots) return 0;
    g_tls_used[index].store(false);
    return 1;
}
QV_WINAPI void* K32TlsGetValue(DWORD index) {
    if (index >= kTlsSlots) {
        t_last_error = 87;  // ERROR_INVALID_PARAMETER
        return nullptr;
    }
    t_last_error = 0;  // as documented: callers tell a null value from a failure this way
    return t_tls_values[index];
}
QV_WINAPI BOOL K32TlsSetValue(DWORD index, void* value) {
    if (index >= kTlsSlots) return 0;
    t_tls_values[index] = value;
    return 1;
}

// The whole image is mapped readable, writable and executable, so changing protections is a
// no-op that reports the mapping's protection.
QV_WINAPI BOOL K32VirtualProtect(void*, size_t, DWORD, DWORD* old_protection) {
    // The requested protection is not examined, so a later call that restores the value reported
    // here succeeds just the same.
    if (old_protection != nullptr) *old_protection = kPageExecuteReadWrite;
    return 1;
}

// The module reads this record by offset, so the order and width of the fields are fixed: seven
// fields of 4 bytes each on i386 make the 28 checked below.
struct MemoryBasicInformation {
    void* base_address;
    void* allocation_base;
    DWORD allocation_protect;
    size_t region_size;
    DWORD state;
    DWORD protect;
    DWORD type;
};
static_assert(sizeof(MemoryBasicInformation) == 28, "the Windows layout");

// Does not consult the real memory map: it describes the 4 KiB page around the address as
// committed. For 0x00401234 both bases are 0x00401000, so allocation_base is the page and not the
// start of the image. A null or too short record returns 0 and is left unwritten.
QV_WINAPI size_t K32VirtualQuery(const void* address, MemoryBasicInformation* info, size_t length) {
    if (info == nullptr || length < sizeof *info) return 0;
    const uintptr_t page = reinterpret_cast<uintptr_t>(address) & ~uintptr_t{0xFFF};
    memset(info, 0, sizeof *info);
    info->base_address = reinterpret_cast<void*>(page);
    info->allocation_base = reinterpret_cast<void*>(page);
    info->allocation_protect = kPageExecuteReadWrite;
    info->region_size = 0x1000;
    info->state = 0x1000;  // MEM_COMMIT
    info->protect = kPageExecuteReadWrite;
    info->type = 0x20000;  // MEM_PRIVATE
    return sizeof *info;
}

// -- msvcrt --

QV_CRTAPI void CrtAmsgExit(int code) {
    // Code 9 prints R6009. The flush comes first because _exit ends the process without running
    // exit handlers or flushing streams.
    fprintf(stderr, "runtime error R60%02d\n", code);
    fflush(stderr);
    _exit(255);
}
// Points at the calling thread's errno, so the address must not be passed to another thread. The
// codes in it are this platform's, the same ones CrtStrerror takes.
QV_CRTAPI int* CrtErrno() {
    return &errno;
}
typedef void (*InitFunction)();
// Runs a table of initialisers in order, from begin up to but not including end. Null entries are
// skipped, and an empty table, where begin equals end, runs nothing.
QV_CRTAPI void CrtInitterm(InitFunction* begin, InitFunction* end) {
    for (InitFunction* f = begin; f < end; ++f) {
        if (*f != nullptr) (*f)();
    }
}

// Recursive, so a thread that holds a numbered lock can take it again. CrtLock and CrtUnlock
// ignore the same out-of-range numbers, which keeps such pairs balanced.
std::recursive_mutex g_crt_locks[64];
QV_CRTAPI void CrtLock(int which) {
    if (which >= 0 && which < 64) g_crt_locks[which].lock();
}
QV_CRTAPI void CrtUnlock(int which) {
    if (which >= 0 && which < 64) g_crt_locks[which].unlock();
}

QV_CRTAPI void CrtAbort() {
    abort();
}
QV_CRTAPI int CrtAtoi(const char* text) {
    return atoi(text);
}

// Relaxed order is enough for a plain total, since no other data is published through the counter.
// Blocks come from this process's heap, so one from CrtMalloc, CrtCalloc or CrtRealloc may be
// released by CrtFree.
QV_CRTAPI void* CrtMalloc(size_t size) {
    g_malloc_calls.fetch_add(1, std::memory_order_relaxed);
    return malloc(size);
}
QV_CRTAPI void* CrtCalloc(size_t count, size_t size) {
    g_calloc_calls.fetch_add(1, std::memory_order_relaxed);
    return calloc(count, size);
}
// When this fails for a non-zero size, the old block stays valid and still belongs to the module.
QV_CRTAPI void* CrtRealloc(void* block, size_t size) {
    g_realloc_calls.fetch_add(1, std::memory_order_relaxed);
    return realloc(block, size);
}
QV_CRTAPI void CrtFree(void* block) {
    g_free_calls.fetch_add(1, std::memory_order_relaxed);
    free(block);
}

QV_CRTAPI int CrtFflush(void* file) {
    // Null means every open output stream, and that includes the host's own, since both share one
    // C library.
    if (file == nullptr) return fflush(nullptr);
    FILE* f = Stream(file);
    return f != nullptr ? fflush(f) : EOF;
}
QV_CRTAPI int CrtFputc(int c, void* file) {
    FILE* f = Stream(file);
    return f != nullptr ? fputc(c, f) : EOF;
}
QV_CRTAPI int CrtFputs(const char* text, void* file) {
    FILE* f = Stream(file);
    return f != nullptr ? fputs(text, f) : EOF;
}
// Returns whole items written, not bytes, so an unknown stream gives 0 where its neighbours give
// EOF.
QV_CRTAPI size_t CrtFwrite(const void* data, size_t size, size_t count, void* file) {
    FILE* f = Stream(file);
    return f != nullptr ? fwrite(data, size, count, f) : 0;
}
// On i386 both C libraries pass a va_list as a pointer to the arguments on the stack.
QV_CRTAPI int CrtVfprintf(void* file, const char* format, va_list args) {
    FILE* f = Stream(file);
    return f != nullptr ? vfprintf(f, format, args) : -1;
}

// msvcrt's lconv starts with the same three text fields as this library's.
QV_CRTAPI void* CrtLocaleconv() {
    return localeconv();
}
// The module's locale is the "C" locale and stays so: the host's own is never changed.
QV_CRTAPI const char* CrtSetlocale(int, const char* name) {
    // A null name is the query form and gets the current locale's name. Another name, such as
    // "de_DE", gets null, which is how setlocale refuses a request.
    if (name == nullptr || name[0] == '\0' || strcmp(name, "C") == 0) return "C";
    return nullptr;
}

// The two ranges must not overlap.
QV_CRTAPI void* CrtMemcpy(void* to, const void* from, size_t n) {
    return memcpy(to, from, n);
}
QV_CRTAPI void* CrtMemset(void* to, int value, size_t n) {
    return memset(to, value, n);
}
QV_CRTAPI const char* CrtStrchr(const char* text, int c) {
    return strchr(text, c);
}
QV_CRTAPI int CrtStrcmp(const char* a, const char* b) {
    return strcmp(a, b);
}
QV_CRTAPI int CrtStrncmp(const char* a, const char* b, size_t n) {
    return strncmp(a, b, n);
}
QV_CRTAPI size_t CrtStrlen(const char* text) {
    return strlen(text);
}
QV_CRTAPI const char* CrtStrerror(int code) {
    return strerror(code);
}
// wchar_t is 16 bits on Windows.
QV_CRTAPI size_t CrtWcslen(const WCHAR* text) {
    // Counts 16-bit units, not characters, so a surrogate pair counts as two. The library's own
    // wcslen would step 4 bytes at a time here.
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

}  // namespace

#endif  // QV_PE_LOADER_RUNS

// Every function and variable the loader binds, as X(dll, name, address).
#define QV_STAND_INS(X)                                                           \
    X("KERNEL32.dll", "CloseHandle", &K32CloseHandle)                             \
    X("KERNEL32.dll", "CreateSemaphoreW", &K32CreateSemaphoreW)                   \
    X("KERNEL32.dll", "DeleteCriticalSection", &K32DeleteCriticalSection)         \
    X("KERNEL32.dll", "EnterCriticalSection", &K32EnterCriticalSection)           \
    X("KERNEL32.dll", "FreeLibrary", &K32FreeLibrary)                             \
    X("KERNEL32.dll", "GetCurrentThreadId", &K32GetCurrentThreadId)               \
    X("KERNEL32.dll", "GetLastError", &K32GetLastError)                           \
    X("KERNEL32.dll", "GetModuleHandleA", &K32GetModuleHandleA)                   \
    X("KERNEL32.dll", "GetModuleHandleW", &K32GetModuleHandleW)                   \
    X("KERNEL32.dll", "GetProcAddress", &K32GetProcAddress)                       \
    X("KERNEL32.dll", "InitializeCriticalSection", &K32InitializeCriticalSection) \
    X("KERNEL32.dll", "IsDBCSLeadByteEx", &K32IsDBCSLeadByteEx)                   \
    X("KERNEL32.dll", "LeaveCriticalSection", &K32LeaveCriticalSection)           \
    X("KERNEL32.dll", "LoadLibraryA", &K32LoadLibraryA)                           \
    X("KERNEL32.dll", "MultiByteToWideChar", &K32MultiByteToWideChar)             \
    X("KERNEL32.dll", "OutputDebugStringA", &K32OutputDebugStringA)               \
    X("KERNEL32.dll", "ReleaseSemaphore", &K32ReleaseSemaphore)                   \
    X("KERNEL32.dll", "SetLastError", &K32SetLastError)                           \
    X("KERNEL32.dll", "Sleep", &K32Sleep)                                         \
    X("KERNEL32.dll", "TlsAlloc", &K32TlsAlloc)                                   \
    X("KERNEL32.dll", "TlsFree", &K32TlsFree)                                     \
    X("KERNEL32.dll", "TlsGetValue", &K32TlsGetValue)                             \
    X("KERNEL32.dll", "TlsSetValue", &K32TlsSetValue)                             \
    X("KERNEL32.dll", "VirtualProtect", &K32VirtualProtect)                       \
    X("KERNEL32.dll", "VirtualQuery", &K32VirtualQuery)                           \
    X("KERNEL32.dll", "WaitForSingleObject", &K32WaitForSingleObject)             \
    X("KERNEL32.dll", "WideCharToMultiByte", &K32WideCharToMultiByte)             \
    X("msvcrt.dll", "__mb_cur_max", &g_mb_cur_max)                                \
    X("msvcrt.dll", "_amsg_exit", &CrtAmsgExit)                                   \
    X("msvcrt.dll", "_errno", &CrtErrno)                                          \
    X("msvcrt.dll", "_initterm", &CrtInitterm)                                    \
    X("msvcrt.dll", "_iob", g_iob)                                                \
    X("msvcrt.dll", "_lock", &CrtLock)                                            \
    X("msvcrt.dll", "_unlock", &CrtUnlock)                                        \
    X("msvcrt.dll", "abort", &CrtAbort)                                           \
    X("msvcrt.dll", "atoi", &CrtAtoi)                                             \
    X("msvcrt.dll", "calloc", &CrtCalloc)                                         \
    X("msvcrt.dll", "fflush", &CrtFflush)                                         \
    X("msvcrt.dll", "fputc", &CrtFputc)                                           \
    X("msvcrt.dll", "fputs", &CrtFputs)                                           \
    X("msvcrt.dll", "free", &CrtFree)                                             \
    X("msvcrt.dll", "fwrite", &CrtFwrite)                                         \
    X("msvcrt.dll", "localeconv", &CrtLocaleconv)                                 \
    X("msvcrt.dll", "malloc", &CrtMalloc)                                         \
    X("msvcrt.dll", "memcpy", &CrtMemcpy)                                         \
    X("msvcrt.dll", "memset", &CrtMemset)                                         \
    X("msvcrt.dll", "realloc", &CrtRealloc)                                       \
    X("msvcrt.dll", "setlocale", &CrtSetlocale)                                   \
    X("msvcrt.dll", "strchr", &CrtStrchr)                                         \
    X("msvcrt.dll", "strcmp", &CrtStrcmp)                                         \
    X("msvcrt.dll", "strerror", &CrtStrerror)                                     \
    X("msvcrt.dll", "strlen", &CrtStrlen)                                         \
    X("msvcrt.dll", "strncmp", &CrtStrncmp)                                       \
    X("msvcrt.dll", "vfprintf", &CrtVfprintf)                                     \
    X("msvcrt.dll", "wcslen", &CrtWcslen)

namespace {

// One row of the import table. The strings are literals, so nothing is owned. The address may be a
// function or, as for _iob and __mb_cur_max, a variable.
struct StandIn {
    const char* dll;
    const char* name;
    void* address;
};

#ifdef QV_PE_LOADER_RUNS
// The C-style cast lets one column hold function pointers of differing types as well as data
// pointers.
#define QV_STAND_IN(dll, name, address) {dll, name, (void*)(address)},
#else
// Where the loader cannot run, the stand-ins are not built: the names serve CheckImports.
#define QV_STAND_IN(dll, name, address) {dll, name, nullptr},
#endif
const StandIn kStandIns[] = {QV_STAND_INS(QV_STAND_IN)};
#undef QV_STAND_IN

// Windows DLL names ignore case, so "kernel32.DLL" matches, but the whole name must agree,
// extension included.
bool SameDll(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// "Does any stand-in come from this DLL" decides between "unknown DLL" and "unknown function".
bool KnownDll(const std::string& dll) {
    for (const StandIn& s : kStandIns) {
        if (SameDll(dll, s.dll)) return true;
    }
    return false;
}

// Function names are compared exactly, unlike DLL names: "closehandle" finds nothing. The result
// points into the static table and must not be freed.
const StandIn* FindStandIn(const std::string& dll, const std::string& name) {
    for (const StandIn& s : kStandIns) {
        if (SameDll(dll, s.dll) && name == s.name) return &s;
    }
    return nullptr;
}

}  // namespace

// Stops at the first import that cannot be bound, so the error names one problem even if there are
// several. An image without imports passes. The error text is written on failure alone, and the
// pointer may be null. Names are all it looks at, so it gives the same verdict where the loader
// cannot run.
bool CheckImports(const Image& image, std::string* error) {
    for (const Import& im : image.imports) {
        std::string reason;
        // Tested first because the table is keyed by name, and an ordinal has nothing to look up
        // in it.
        if (im.by_ordinal) {
            reason = "import by ordinal " + std::to_string(im.ordinal) + " from " + im.dll +
                     " is not supported";
        } else if (!KnownDll(im.dll)) {
            reason = "imports " + im.dll + "!" + im.name + " from an unknown DLL";
        } else if (FindStandIn(im.dll, im.name) == nullptr) {
            reason = "imports " + im.dll + "!" + im.name + ", which this loader does not have";
        }
        // Reason stays empty when the import was found, so it doubles as the failure flag.
        if (!reason.empty()) {
            if (error) *error = reason;
            return false;
        }
    }
    return true;
}

// Entries follow table order with one space between them, starting "KERNEL32.dll!CloseHandle
// KERNEL32.dll!CreateSemaphoreW", with no space at the end.
std::string StandInList() {
    std::string list;
    for (const StandIn& s : kStandIns) {
        if (!list.empty()) list += ' ';
        list += std::string(s.dll) + "!" + s.name;
    }
    return list;
}

// Null has two causes: no such entry, or an entry whose address was not built on this platform.
// CheckImports tells them apart, since it accepts the second.
void* StandInAddress(const std::string& dll, const std::string& name) {
    const StandIn* s = FindStandIn(dll, name);
    return s != nullptr ? s->address : nullptr;
}

#ifdef QV_PE_LOADER_RUNS
// Needs to run before the module's code does, or K32GetModuleHandleA and K32GetModuleHandleW
// answer a null name with the previous base, or with null if none was set.
void SetCurrentModuleBase(uintptr_t base) {
    g_current_base.store(base);
}
#endif

}  // namespace pe
}  // namespace testhost
