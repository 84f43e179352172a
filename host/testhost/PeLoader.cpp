// The PE loader (PeLoader.h): reading the file, mapping and relocating the image, binding its
// imports to the stand-ins (PeStandIns.cpp), the thread information block and static TLS of
// every thread that calls in, and the module's start-up and shut-down.
#include "PeLoader.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "PeStandIns.h"

#ifdef QV_PE_LOADER_RUNS
#include <asm/ldt.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#endif

namespace testhost {
namespace pe {

namespace {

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

std::unique_ptr<PeModule> PeModule::Load(const std::string& path, std::string* error, bool start) {
    std::vector<uint8_t> bytes;
    if (!ReadFile(path, &bytes, error)) return nullptr;
    return LoadBytes(path, bytes.data(), bytes.size(), error, start);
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

bool LoaderAvailable() {
    return false;
}

std::unique_ptr<PeModule> PeModule::LoadBytes(const std::string& name, const uint8_t* data,
                                              size_t size, std::string* error, bool) {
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

bool PeModule::Start(std::string* error) {
    if (error) error->clear();
    return true;  // never made: LoadBytes refuses every image here
}

void PeModule::PrepareThread() {}

#else  // QV_PE_LOADER_RUNS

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

typedef int32_t(__attribute__((stdcall)) * EntryFunction)(void* instance, uint32_t reason,
                                                          void* reserved);
typedef void(__attribute__((stdcall)) * TlsCallback)(void* instance, uint32_t reason,
                                                     void* reserved);
constexpr uint32_t kProcessDetach = 0;
constexpr uint32_t kProcessAttach = 1;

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

namespace {

// ---- Loading in steps ------------------------------------------------------------------------

// Maps the image at its preferred base, or anywhere when it can be relocated; copies the headers
// and sections, applies the relocations and binds every import to its stand-in (CheckImports
// has passed). Null with a reason when no mapping was possible.
uint8_t* MapImage(const Image& image, const uint8_t* data, size_t* mapped, bool* relocated,
                  std::string* reason) {
    *mapped = (static_cast<size_t>(image.image_size) + 0xFFF) & ~size_t{0xFFF};
    void* hint = reinterpret_cast<void*>(static_cast<uintptr_t>(image.image_base));
    void* at =
        mmap(hint, *mapped, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) {
        *reason = std::string("cannot map the image: ") + strerror(errno);
        return nullptr;
    }
    if (at != hint && image.relocations.empty()) {
        munmap(at, *mapped);
        *reason = "the preferred base is taken and the image has no relocations";
        return nullptr;
    }
    uint8_t* base = static_cast<uint8_t*>(at);
    *relocated = at != hint;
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
        const uint32_t address =
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(StandInAddress(im.dll, im.name)));
        memcpy(base + im.slot_rva, &address, sizeof address);
    }
    return base;
}

// Registers the mapped module: a static TLS index when it has TLS (every thread that calls in
// gets a block), the count of live modules, and the calling thread prepared. False with a
// reason, and the registration undone, when no index is free or the thread cannot be prepared.
bool RegisterModule(const Image& image, uint8_t* base, int* tls_index, std::string* reason) {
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
            *reason = "too many modules with thread-local storage";
            return false;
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
    if (!PrepareThreadLocked(reason)) {
        if (index != kMaxModules) g_tls_modules[index] = TlsModule();
        g_live_modules.fetch_sub(1);
        return false;
    }
    *tls_index = index == kMaxModules ? -1 : static_cast<int>(index);
    return true;
}

// Start-up: the TLS callbacks, then the entry point, with process attach. False when the entry
// point refuses.
bool Attach(const Image& image, uint8_t* base) {
    SetCurrentModuleBase(reinterpret_cast<uintptr_t>(base));
    for (uint32_t rva : image.tls.callback_rvas) {
        reinterpret_cast<TlsCallback>(base + rva)(base, kProcessAttach, nullptr);
    }
    if (image.entry_rva == 0) return true;
    return reinterpret_cast<EntryFunction>(base + image.entry_rva)(base, kProcessAttach, nullptr) !=
           0;
}

}  // namespace

std::unique_ptr<PeModule> PeModule::LoadBytes(const std::string& name, const uint8_t* data,
                                              size_t size, std::string* error, bool start) {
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

    size_t mapped = 0;
    uint8_t* base = MapImage(image, data, &mapped, &module->relocated_, &reason);
    if (base == nullptr) return fail(reason);
    if (!RegisterModule(image, base, &module->tls_index_, &reason)) {
        munmap(base, mapped);
        return fail(reason);
    }
    // From here on the destructor undoes the mapping and the registration.
    module->base_ = reinterpret_cast<uintptr_t>(base);
    module->size_ = static_cast<uint32_t>(mapped);
    module->name_ = name;

    // Not attached: nothing to detach, only the mapping and registration to undo.
    if (start && !module->Start(error)) return nullptr;
    if (error) error->clear();
    return module;
}

bool PeModule::Start(std::string* error) {
    if (attached_) return true;
    PrepareThread();
    if (!Attach(image_, reinterpret_cast<uint8_t*>(base_))) {
        if (error) *error = name_ + ": the entry point refused process attach";
        return false;
    }
    attached_ = true;
    if (error) error->clear();
    return true;
}

PeModule::~PeModule() {
    if (base_ == 0) return;
    uint8_t* base = reinterpret_cast<uint8_t*>(base_);
    if (attached_) {
        PrepareThread();
        SetCurrentModuleBase(base_);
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