#include "PeLoader.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#if defined(__i386__) && defined(__linux__)
#define QV_PE_LOADER_RUNS 1
#include <asm/ldt.h>
#include <locale.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <sys/mman.h>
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

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        if (error) *error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes->insert(bytes->end(), chunk, chunk + n);
        if (bytes->size() > kMaxImageSize) break;
    }
    const bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) {
        if (error) *error = "cannot read " + path;
        return false;
    }
    return true;
}

}  // namespace

HeapCalls ModuleHeapCalls() {
    HeapCalls calls;
    calls.malloc_calls = g_malloc_calls.load();
    calls.calloc_calls = g_calloc_calls.load();
    calls.realloc_calls = g_realloc_calls.load();
    calls.free_calls = g_free_calls.load();
    return calls;
}

std::unique_ptr<PeModule> PeModule::Load(const std::string& path, std::string* error) {
    std::vector<uint8_t> bytes;
    if (!ReadFile(path, &bytes, error)) return nullptr;
    return LoadBytes(path, bytes.data(), bytes.size(), error);
}

void* PeModule::Export(const char* name) const {
    const pe::Export* e = image_.FindExport(name);
    if (e == nullptr || e->forwarded) return nullptr;
    return reinterpret_cast<void*>(base_ + e->rva);
}

bool PeModule::Contains(const void* address) const {
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    return base_ != 0 && a >= base_ && a - base_ < size_;
}

#ifndef QV_PE_LOADER_RUNS

#define QV_STAND_INS(X)                                     \
    X("KERNEL32.dll", "CloseHandle", nullptr)               \
    X("KERNEL32.dll", "CreateSemaphoreW", nullptr)          \
    X("KERNEL32.dll", "DeleteCriticalSection", nullptr)     \
    X("KERNEL32.dll", "EnterCriticalSection", nullptr)      \
    X("KERNEL32.dll", "FreeLibrary", nullptr)               \
    X("KERNEL32.dll", "GetCurrentThreadId", nullptr)        \
    X("KERNEL32.dll", "GetLastError", nullptr)              \
    X("KERNEL32.dll", "GetModuleHandleA", nullptr)          \
    X("KERNEL32.dll", "GetModuleHandleW", nullptr)          \
    X("KERNEL32.dll", "GetProcAddress", nullptr)            \
    X("KERNEL32.dll", "InitializeCriticalSection", nullptr) \
    X("KERNEL32.dll", "IsDBCSLeadByteEx", nullptr)          \
    X("KERNEL32.dll", "LeaveCriticalSection", nullptr)      \
    X("KERNEL32.dll", "LoadLibraryA", nullptr)              \
    X("KERNEL32.dll", "MultiByteToWideChar", nullptr)       \
    X("KERNEL32.dll", "OutputDebugStringA", nullptr)        \
    X("KERNEL32.dll", "ReleaseSemaphore", nullptr)          \
    X("KERNEL32.dll", "SetLastError", nullptr)              \
    X("KERNEL32.dll", "Sleep", nullptr)                     \
    X("KERNEL32.dll", "TlsAlloc", nullptr)                  \
    X("KERNEL32.dll", "TlsFree", nullptr)                   \
    X("KERNEL32.dll", "TlsGetValue", nullptr)               \
    X("KERNEL32.dll", "TlsSetValue", nullptr)               \
    X("KERNEL32.dll", "VirtualProtect", nullptr)            \
    X("KERNEL32.dll", "VirtualQuery", nullptr)              \
    X("KERNEL32.dll", "WaitForSingleObject", nullptr)       \
    X("KERNEL32.dll", "WideCharToMultiByte", nullptr)       \
    X("msvcrt.dll", "__mb_cur_max", nullptr)                \
    X("msvcrt.dll", "_amsg_exit", nullptr)                  \
    X("msvcrt.dll", "_errno", nullptr)                      \
    X("msvcrt.dll", "_initterm", nullptr)                   \
    X("msvcrt.dll", "_iob", nullptr)                        \
    X("msvcrt.dll", "_lock", nullptr)                       \
    X("msvcrt.dll", "_unlock", nullptr)                     \
    X("msvcrt.dll", "abort", nullptr)                       \
    X("msvcrt.dll", "atoi", nullptr)                        \
    X("msvcrt.dll", "calloc", nullptr)                      \
    X("msvcrt.dll", "fflush", nullptr)                      \
    X("msvcrt.dll", "fputc", nullptr)                       \
    X("msvcrt.dll", "fputs", nullptr)                       \
    X("msvcrt.dll", "free", nullptr)                        \
    X("msvcrt.dll", "fwrite", nullptr)                      \
    X("msvcrt.dll", "localeconv", nullptr)                  \
    X("msvcrt.dll", "malloc", nullptr)                      \
    X("msvcrt.dll", "memcpy", nullptr)                      \
    X("msvcrt.dll", "memset", nullptr)                      \
    X("msvcrt.dll", "realloc", nullptr)                     \
    X("msvcrt.dll", "setlocale", nullptr)                   \
    X("msvcrt.dll", "strchr", nullptr)                      \
    X("msvcrt.dll", "strcmp", nullptr)                      \
    X("msvcrt.dll", "strerror", nullptr)                    \
    X("msvcrt.dll", "strlen", nullptr)                      \
    X("msvcrt.dll", "strncmp", nullptr)                     \
    X("msvcrt.dll", "vfprintf", nullptr)                    \
    X("msvcrt.dll", "wcslen", nullptr)

bool LoaderAvailable() {
    return false;
}

std::unique_ptr<PeModule> PeModule::LoadBytes(const std::string& name, const uint8_t* data,
                                              size_t size, std::string* error) {
    Image image;
    std::string reason;
    if (!ParsePeImage(data, size, &image, &reason) || !CheckImports(image, &reason)) {
        if (error) *error = name + ": " + reason;
        return nullptr;
    }
    if (error) {
        *error = name +
                 ": a 32-bit Windows module (PE32); it runs only in the 32-bit (i386) build of "
                 "this tool, e.g. build/linux32 under qemu-i386";
    }
    return nullptr;
}

PeModule::~PeModule() = default;

void PeModule::PrepareThread() {}

#else  // QV_PE_LOADER_RUNS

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

constexpr DWORD kWaitObject0 = 0;
constexpr DWORD kWaitTimeout = 0x102;
constexpr DWORD kWaitFailed = 0xFFFFFFFF;
constexpr DWORD kInfinite = 0xFFFFFFFF;
constexpr DWORD kPageExecuteReadWrite = 0x40;
constexpr DWORD kErrorModNotFound = 126;
constexpr DWORD kErrorProcNotFound = 127;
constexpr DWORD kErrorInvalidHandle = 6;

thread_local DWORD t_last_error = 0;

// msvcrt's _iob: three FILE records (32 bytes each in that library). The module only passes
// their addresses back to the stream functions below, which map them to this process's streams.
uint8_t g_iob[3][32];
int g_mb_cur_max = 1;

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
    uint32_t magic;
    sem_t sem;
};
constexpr uint32_t kSemaphoreMagic = 0x53454D41;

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

QV_WINAPI void* K32CreateSemaphoreW(void*, int32_t initial, int32_t maximum, const WCHAR*) {
    if (initial < 0 || maximum <= 0 || initial > maximum) return nullptr;
    // Never an exception through the module's frames: a failed allocation is a null handle.
    Semaphore* s = static_cast<Semaphore*>(malloc(sizeof(Semaphore)));
    if (s == nullptr) {
        t_last_error = 8;  // ERROR_NOT_ENOUGH_MEMORY
        return nullptr;
    }
    s->magic = kSemaphoreMagic;
    sem_init(&s->sem, 0, static_cast<unsigned>(initial));
    return s;
}

QV_WINAPI BOOL K32ReleaseSemaphore(void* handle, int32_t count, int32_t* previous) {
    Semaphore* s = static_cast<Semaphore*>(handle);
    if (s == nullptr || s->magic != kSemaphoreMagic || count <= 0) return 0;
    if (previous != nullptr) {
        int value = 0;
        sem_getvalue(&s->sem, &value);
        *previous = value;
    }
    for (int32_t i = 0; i < count; ++i) sem_post(&s->sem);
    return 1;
}

QV_WINAPI DWORD K32WaitForSingleObject(void* handle, DWORD milliseconds) {
    Semaphore* s = static_cast<Semaphore*>(handle);
    if (s == nullptr || s->magic != kSemaphoreMagic) return kWaitFailed;
    if (milliseconds == kInfinite) {
        while (sem_wait(&s->sem) != 0) {
            if (errno != EINTR) return kWaitFailed;
        }
        return kWaitObject0;
    }
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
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
QV_WINAPI void K32LeaveCriticalSection(void* section) {
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(section));
}

QV_WINAPI BOOL K32FreeLibrary(void*) {
    return 1;
}
// The start-up code asks for optional runtime DLLs (the shared libgcc) by name: none exist here.
QV_WINAPI void* K32GetModuleHandleA(const char* name) {
    if (name == nullptr) return reinterpret_cast<void*>(g_current_base.load());
    t_last_error = kErrorModNotFound;
    return nullptr;
}
QV_WINAPI void* K32GetModuleHandleW(const WCHAR* name) {
    if (name == nullptr) return reinterpret_cast<void*>(g_current_base.load());
    t_last_error = kErrorModNotFound;
    return nullptr;
}
QV_WINAPI void* K32LoadLibraryA(const char*) {
    t_last_error = kErrorModNotFound;
    return nullptr;
}
QV_WINAPI void* K32GetProcAddress(void*, const char*) {
    t_last_error = kErrorProcNotFound;
    return nullptr;
}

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
    const int32_t n = length < 0 ? static_cast<int32_t>(strlen(text)) + 1 : length;
    if (capacity == 0) return n;
    if (n > capacity) {
        t_last_error = 122;  // ERROR_INSUFFICIENT_BUFFER
        return 0;
    }
    for (int32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(text[i]);
    return n;
}
QV_WINAPI int32_t K32WideCharToMultiByte(uint32_t, DWORD, const WCHAR* text, int32_t length,
                                         char* out, int32_t capacity, const char*, BOOL* used) {
    if (text == nullptr || capacity < 0) return 0;
    int32_t n = length;
    if (n < 0) {
        n = 0;
        while (text[n] != 0) ++n;
        ++n;
    }
    if (used != nullptr) *used = 0;
    if (capacity == 0) return n;
    if (n > capacity) {
        t_last_error = 122;
        return 0;
    }
    for (int32_t i = 0; i < n; ++i) {
        const bool fits = text[i] < 0x100;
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
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Thread-local slots: process-wide allocation, per-thread values.
constexpr DWORD kTlsSlots = 128;
constexpr DWORD kTlsOutOfIndexes = 0xFFFFFFFF;
std::atomic<bool> g_tls_used[kTlsSlots];
thread_local void* t_tls_values[kTlsSlots];

QV_WINAPI DWORD K32TlsAlloc() {
    for (DWORD i = 0; i < kTlsSlots; ++i) {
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
    if (old_protection != nullptr) *old_protection = kPageExecuteReadWrite;
    return 1;
}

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
    fprintf(stderr, "runtime error R60%02d\n", code);
    fflush(stderr);
    _exit(255);
}
QV_CRTAPI int* CrtErrno() {
    return &errno;
}
typedef void (*InitFunction)();
QV_CRTAPI void CrtInitterm(InitFunction* begin, InitFunction* end) {
    for (InitFunction* f = begin; f < end; ++f) {
        if (*f != nullptr) (*f)();
    }
}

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

QV_CRTAPI void* CrtMalloc(size_t size) {
    g_malloc_calls.fetch_add(1, std::memory_order_relaxed);
    return malloc(size);
}
QV_CRTAPI void* CrtCalloc(size_t count, size_t size) {
    g_calloc_calls.fetch_add(1, std::memory_order_relaxed);
    return calloc(count, size);
}
QV_CRTAPI void* CrtRealloc(void* block, size_t size) {
    g_realloc_calls.fetch_add(1, std::memory_order_relaxed);
    return realloc(block, size);
}
QV_CRTAPI void CrtFree(void* block) {
    g_free_calls.fetch_add(1, std::memory_order_relaxed);
    free(block);
}

QV_CRTAPI int CrtFflush(void* file) {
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
    if (name == nullptr || name[0] == '\0' || strcmp(name, "C") == 0) return "C";
    return nullptr;
}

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
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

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

}  // namespace

#endif  // QV_PE_LOADER_RUNS

namespace {

struct StandIn {
    const char* dll;
    const char* name;
    void* address;
};

#define QV_STAND_IN(dll, name, address) {dll, name, (void*)(address)},
const StandIn kStandIns[] = {QV_STAND_INS(QV_STAND_IN)};
#undef QV_STAND_IN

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

const StandIn* FindStandIn(const std::string& dll, const std::string& name) {
    for (const StandIn& s : kStandIns) {
        if (SameDll(dll, s.dll) && name == s.name) return &s;
    }
    return nullptr;
}

}  // namespace

bool CheckImports(const Image& image, std::string* error) {
    for (const Import& im : image.imports) {
        std::string reason;
        if (im.by_ordinal) {
            reason = "import by ordinal " + std::to_string(im.ordinal) + " from " + im.dll +
                     " is not supported";
        } else if (!KnownDll(im.dll)) {
            reason = "imports " + im.dll + "!" + im.name + " from an unknown DLL";
        } else if (FindStandIn(im.dll, im.name) == nullptr) {
            reason = "imports " + im.dll + "!" + im.name + ", which this loader does not have";
        }
        if (!reason.empty()) {
            if (error) *error = reason;
            return false;
        }
    }
    return true;
}

std::string StandInList() {
    std::string list;
    for (const StandIn& s : kStandIns) {
        if (!list.empty()) list += ' ';
        list += std::string(s.dll) + "!" + s.name;
    }
    return list;
}

#ifdef QV_PE_LOADER_RUNS

namespace {

// ---- Threads: FS, thread information block, static TLS ---------------------------------------

constexpr uint32_t kMaxModules = 64;  // TLS indexes, and so loaded modules with static TLS

struct TlsModule {
    bool used = false;
    const uint8_t* image_template = nullptr;  // inside the mapped (relocated) image
    uint32_t template_size = 0;
    uint32_t zero_fill = 0;
    uint32_t serial = 0;  // distinguishes successive modules in the same slot
};
uint32_t g_next_tls_serial = 1;

std::mutex g_thread_mutex;
TlsModule g_tls_modules[kMaxModules];
std::atomic<uint32_t> g_tls_generation{0};  // bumped when a module with TLS comes or goes
std::atomic<int> g_live_modules{0};
std::vector<int> g_free_ldt_entries;
int g_next_ldt_entry = 0;

// Per thread: the information block (FS points here), its TLS array and the TLS blocks.
struct ThreadState {
    uint8_t* tib = nullptr;  // one page: the block, then the TLS array
    int ldt_entry = -1;
    uint32_t generation = ~0u;
    void* blocks[kMaxModules] = {};

    // A thread that ends gives its block, LDT entry and TLS blocks back. The main thread
    // keeps them: its thread-local objects end before the static ones, and a module still
    // loaded then is detached on this thread afterwards.
    ~ThreadState() {
        if (tib == nullptr || syscall(SYS_gettid) == getpid()) return;
        asm volatile("movw %w0, %%fs" ::"r"(0));
        for (uint32_t i = 0; i < kMaxModules; ++i) DropBlock(i);
        munmap(tib, 0x2000);
        tib = nullptr;
        std::lock_guard<std::mutex> lock(g_thread_mutex);
        g_free_ldt_entries.push_back(ldt_entry);
    }
    void** TlsArray() { return reinterpret_cast<void**>(tib + 0x1000); }
    // TLS blocks are mapped, not taken from the heap: the heap is the module's (and may be
    // failing on purpose in a test).
    void DropBlock(uint32_t i) {
        if (blocks[i] != nullptr) munmap(blocks[i], block_sizes[i]);
        blocks[i] = nullptr;
        block_sizes[i] = 0;
        block_serials[i] = 0;
    }
    size_t block_sizes[kMaxModules] = {};
    uint32_t block_serials[kMaxModules] = {};  // which module's block it is
};
thread_local ThreadState t_thread;

void Put32(uint8_t* at, uint32_t value) {
    memcpy(at, &value, sizeof value);
}

// Caller holds g_thread_mutex.
bool SetUpThreadBlock(ThreadState* t, std::string* error) {
    void* page = mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        if (error) *error = "cannot allocate a thread information block";
        return false;
    }
    uint8_t* tib = static_cast<uint8_t*>(page);
    uintptr_t stack_low = 0, stack_high = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* address = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &address, &size) == 0) {
            stack_low = reinterpret_cast<uintptr_t>(address);
            stack_high = stack_low + size;
        }
        pthread_attr_destroy(&attr);
    }
    if (stack_high == 0) {  // unknown: a unique, plausible value
        stack_high = reinterpret_cast<uintptr_t>(&attr) + 0x10000;
        stack_low = reinterpret_cast<uintptr_t>(&attr) - 0x10000;
    }
    Put32(tib + 0x00, 0xFFFFFFFFu);  // no exception handler frames
    Put32(tib + 0x04, static_cast<uint32_t>(stack_high));
    Put32(tib + 0x08, static_cast<uint32_t>(stack_low));
    Put32(tib + 0x18, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tib)));
    Put32(tib + 0x20, static_cast<uint32_t>(getpid()));
    Put32(tib + 0x24, static_cast<uint32_t>(syscall(SYS_gettid)));
    Put32(tib + 0x2C, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tib + 0x1000)));

    int entry;  // the caller holds g_thread_mutex
    if (!g_free_ldt_entries.empty()) {
        entry = g_free_ldt_entries.back();
        g_free_ldt_entries.pop_back();
    } else {
        entry = g_next_ldt_entry++;
    }
    user_desc desc;
    memset(&desc, 0, sizeof desc);
    desc.entry_number = static_cast<unsigned>(entry);
    desc.base_addr = static_cast<unsigned>(reinterpret_cast<uintptr_t>(tib));
    desc.limit = 0x1FFF;
    desc.seg_32bit = 1;
    desc.contents = 0;  // data
    desc.read_exec_only = 0;
    desc.limit_in_pages = 0;
    desc.seg_not_present = 0;
    desc.useable = 1;
    if (syscall(SYS_modify_ldt, 1, &desc, sizeof desc) != 0) {
        if (error) *error = std::string("modify_ldt failed: ") + strerror(errno);
        munmap(page, 0x2000);
        return false;
    }
    t->tib = tib;
    t->ldt_entry = entry;
    const unsigned selector = (static_cast<unsigned>(entry) << 3) | 7;  // LDT, privilege 3
    asm volatile("movw %w0, %%fs" ::"r"(selector));
    return true;
}

// Brings the calling thread's TLS blocks in line with the loaded modules. Caller holds
// g_thread_mutex.
bool SyncThreadTls(ThreadState* t, std::string* error) {
    for (uint32_t i = 0; i < kMaxModules; ++i) {
        const TlsModule& m = g_tls_modules[i];
        if (!m.used || t->block_serials[i] != m.serial) t->DropBlock(i);
        if (m.used && t->blocks[i] == nullptr) {
            const size_t size =
                (static_cast<size_t>(m.template_size) + m.zero_fill + 16 + 0xFFF) & ~size_t{0xFFF};
            void* block =
                mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block == MAP_FAILED) {
                if (error) *error = "cannot allocate a TLS block";
                return false;
            }
            if (m.template_size != 0) memcpy(block, m.image_template, m.template_size);
            t->blocks[i] = block;
            t->block_sizes[i] = size;
            t->block_serials[i] = m.serial;
        }
        t->TlsArray()[i] = t->blocks[i];
    }
    t->generation = g_tls_generation.load();
    return true;
}

bool PrepareThreadLocked(std::string* error) {
    ThreadState* t = &t_thread;
    if (t->tib == nullptr && !SetUpThreadBlock(t, error)) return false;
    return SyncThreadTls(t, error);
}

bool SyncThread(std::string* error) {
    std::lock_guard<std::mutex> lock(g_thread_mutex);
    return PrepareThreadLocked(error);
}

typedef BOOL(__attribute__((stdcall)) * EntryFunction)(void* instance, DWORD reason,
                                                       void* reserved);
typedef void(__attribute__((stdcall)) * TlsCallback)(void* instance, DWORD reason, void* reserved);
constexpr DWORD kProcessDetach = 0;
constexpr DWORD kProcessAttach = 1;

}  // namespace

bool LoaderAvailable() {
    return true;
}

void PeModule::PrepareThread() {
    if (g_live_modules.load(std::memory_order_acquire) == 0) return;
    const ThreadState& t = t_thread;
    if (t.tib != nullptr && t.generation == g_tls_generation.load(std::memory_order_acquire)) {
        // FS may have been reset by code that does not know about it; load it again.
        const unsigned selector = (static_cast<unsigned>(t.ldt_entry) << 3) | 7;
        asm volatile("movw %w0, %%fs" ::"r"(selector));
        return;
    }
    SyncThread(nullptr);
}

std::unique_ptr<PeModule> PeModule::LoadBytes(const std::string& name, const uint8_t* data,
                                              size_t size, std::string* error) {
    auto fail = [&](const std::string& reason) -> std::unique_ptr<PeModule> {
        if (error) *error = name + ": " + reason;
        return nullptr;
    };
    std::unique_ptr<PeModule> module(new PeModule);
    Image& image = module->image_;
    std::string reason;
    if (!ParsePeImage(data, size, &image, &reason)) return fail(reason);
    if ((image.characteristics & 0x2000) == 0) return fail("not a DLL");

    // Every import must have a stand-in before anything is mapped or run.
    if (!CheckImports(image, &reason)) return fail(reason);

    // Map at the preferred base, or anywhere when the image can be relocated.
    const size_t mapped = (static_cast<size_t>(image.image_size) + 0xFFF) & ~size_t{0xFFF};
    void* hint = reinterpret_cast<void*>(static_cast<uintptr_t>(image.image_base));
    void* at =
        mmap(hint, mapped, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return fail(std::string("cannot map the image: ") + strerror(errno));
    if (at != hint && image.relocations.empty()) {
        munmap(at, mapped);
        return fail("the preferred base is taken and the image has no relocations");
    }
    uint8_t* base = static_cast<uint8_t*>(at);
    module->relocated_ = at != hint;
    memcpy(base, data, image.headers_size);
    for (const Section& s : image.sections) {
        if (s.raw_size != 0) memcpy(base + s.rva, data + s.raw_offset, s.raw_size);
    }
    const uint32_t delta =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base)) - image.image_base;
    if (delta != 0) {
        for (uint32_t rva : image.relocations) {
            uint32_t value;
            memcpy(&value, base + rva, sizeof value);
            value += delta;
            memcpy(base + rva, &value, sizeof value);
        }
    }
    for (const Import& im : image.imports) {
        const uint32_t address = static_cast<uint32_t>(
            reinterpret_cast<uintptr_t>(FindStandIn(im.dll, im.name)->address));
        memcpy(base + im.slot_rva, &address, sizeof address);
    }

    // Static TLS: one index per module; every thread that calls in gets a block.
    {
        std::lock_guard<std::mutex> lock(g_thread_mutex);
        uint32_t index = kMaxModules;
        if (image.tls.present) {
            for (uint32_t i = 0; i < kMaxModules; ++i) {
                if (!g_tls_modules[i].used) {
                    index = i;
                    break;
                }
            }
            if (index == kMaxModules) {
                munmap(at, mapped);
                return fail("too many modules with thread-local storage");
            }
            TlsModule& m = g_tls_modules[index];
            m.used = true;
            m.image_template = base + image.tls.template_rva;
            m.template_size = image.tls.template_size;
            m.zero_fill = image.tls.zero_fill;
            m.serial = g_next_tls_serial++;
            if (image.tls.index_rva != 0) Put32(base + image.tls.index_rva, index);
            g_tls_generation.fetch_add(1);
        }
        g_live_modules.fetch_add(1);
        if (!PrepareThreadLocked(&reason)) {
            if (index != kMaxModules) g_tls_modules[index] = TlsModule();
            g_live_modules.fetch_sub(1);
            munmap(at, mapped);
            return fail(reason);
        }
        // From here on the destructor undoes the mapping and the registration.
        module->base_ = reinterpret_cast<uintptr_t>(base);
        module->size_ = static_cast<uint32_t>(mapped);
        module->tls_index_ = index == kMaxModules ? -1 : static_cast<int>(index);
    }

    // Start-up: TLS callbacks, then the entry point, with process attach.
    g_current_base.store(module->base_);
    for (uint32_t rva : image.tls.callback_rvas) {
        reinterpret_cast<TlsCallback>(base + rva)(base, kProcessAttach, nullptr);
    }
    if (image.entry_rva != 0) {
        if (!reinterpret_cast<EntryFunction>(base + image.entry_rva)(base, kProcessAttach,
                                                                     nullptr)) {
            // Not attached: nothing to detach, only the mapping to undo.
            module->attached_ = false;
            return fail("the entry point refused process attach");
        }
    }
    module->attached_ = true;
    if (error) error->clear();
    return module;
}

PeModule::~PeModule() {
    if (base_ == 0) return;
    uint8_t* base = reinterpret_cast<uint8_t*>(base_);
    if (attached_) {
        PrepareThread();
        g_current_base.store(base_);
        if (image_.entry_rva != 0) {
            reinterpret_cast<EntryFunction>(base + image_.entry_rva)(base, kProcessDetach, nullptr);
        }
        for (uint32_t rva : image_.tls.callback_rvas) {
            reinterpret_cast<TlsCallback>(base + rva)(base, kProcessDetach, nullptr);
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_thread_mutex);
        if (tls_index_ >= 0) {
            g_tls_modules[tls_index_] = TlsModule();
            g_tls_generation.fetch_add(1);
        }
        g_live_modules.fetch_sub(1);
        // Blocks of other threads are freed when they next call in or end.
        PrepareThreadLocked(nullptr);
    }
    munmap(base, size_);
}

#endif  // QV_PE_LOADER_RUNS

}  // namespace pe
}  // namespace testhost
