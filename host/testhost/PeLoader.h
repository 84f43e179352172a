// Runs a 32-bit Windows module DLL (PE32, i386) inside a 32-bit Linux process.
//
// The image is mapped at its preferred base (or relocated), its imports from KERNEL32.dll and
// msvcrt.dll are bound to stand-ins written here (stdcall and cdecl as on Windows), FS points at
// a minimal thread information block, the static TLS block is set up, and the TLS callbacks and
// the entry point run with process attach; unloading runs them with process detach. Only
// imports with a stand-in are accepted: anything else is refused naming the DLL and function.
//
// Built on every platform; where the code cannot run (anything but i386 Linux) Load says that
// the 32-bit build is needed.
#ifndef QV_HOST_PELOADER_H
#define QV_HOST_PELOADER_H

#include <stdint.h>

#include <memory>
#include <string>

#include "PeImage.h"

namespace testhost {
namespace pe {

/// True where PeModule::Load can run a DLL (i386 Linux).
bool LoaderAvailable();

/// Calls of the module's C heap functions (msvcrt malloc, calloc, realloc, free), process-wide,
/// counted by the stand-ins since the process started. ModuleHeapCalls: any thread.
struct HeapCalls {
    uint64_t malloc_calls = 0;
    uint64_t calloc_calls = 0;
    uint64_t realloc_calls = 0;
    uint64_t free_calls = 0;
    /// malloc + calloc + realloc
    uint64_t Allocations() const { return malloc_calls + calloc_calls + realloc_calls; }
};
HeapCalls ModuleHeapCalls();

/// True when every import of `image` is by name and has a stand-in; otherwise false with a
/// one-line reason naming the DLL and function. Checked by Load before anything runs.
bool CheckImports(const Image& image, std::string* error);

/// The KERNEL32.dll and msvcrt.dll functions and data that have a stand-in, as "DLL!name".
/// CheckImports and StandInList: any thread.
std::string StandInList();

/// A loaded DLL. Load and the destructor run the module's start-up and shut-down code on the
/// calling thread (one thread at a time); the const members may be called from any thread.
class PeModule {
public:
    /// Reads, checks, maps and starts the DLL at `path`. Null with a one-line reason in `error`.
    /// With `start` false the start-up code (TLS callbacks, entry point) is left for Start.
    static std::unique_ptr<PeModule> Load(const std::string& path, std::string* error,
                                          bool start = true);
    /// Same, from bytes already in memory (`name` is used in messages).
    static std::unique_ptr<PeModule> LoadBytes(const std::string& name, const uint8_t* data,
                                               size_t size, std::string* error, bool start = true);
    /// Runs the start-up code (TLS callbacks, then the entry point, with process attach) unless
    /// it has run; false with a reason when the entry point refuses. A process that forks after
    /// a deferred load can run it in the child alone, where a crash costs only the child.
    bool Start(std::string* error);
    /// Whether the start-up code has run (and so the shut-down code will, on destruction).
    bool Started() const { return attached_; }
    /// Runs the entry point and TLS callbacks with process detach when started, then unmaps.
    ~PeModule();

    /// Address of the export `name`, or null (forwarded exports are not followed); valid while
    /// the module is loaded.
    void* Export(const char* name) const;
    /// True when `address` lies inside the mapped image.
    bool Contains(const void* address) const;
    uintptr_t Base() const { return base_; }
    uint32_t Size() const { return size_; }
    /// True when the image could not go to its preferred base and was relocated.
    bool Relocated() const { return relocated_; }
    /// The parsed headers; valid for the module's lifetime.
    const Image& Parsed() const { return image_; }

    /// Points FS of the calling thread at a thread information block with this process's
    /// module TLS, creating it on the thread's first call. Needed before a thread other than
    /// the loading one calls into a module; cheap after the first time. No-op without modules.
    static void PrepareThread();

private:
    PeModule() = default;
    Image image_;
    uintptr_t base_ = 0;
    uint32_t size_ = 0;
    bool relocated_ = false;
    bool attached_ = false;
    std::string name_;  ///< for messages
    // Used by the i386 loader only; the parser-only builds leave it unread.
    [[maybe_unused]] int tls_index_ = -1;
};

}  // namespace pe
}  // namespace testhost

#endif  // QV_HOST_PELOADER_H
