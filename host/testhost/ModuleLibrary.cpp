// Loading and unloading a module library (ModuleLibrary.h): the choice of loader by the file's
// first bytes, the two exports, the identity of module 0 and the address check.
#include "ModuleLibrary.h"

#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "PeLoader.h"
#include "PinInfo.h"

namespace testhost {
namespace {

// The first bytes of `path` (fewer when the file is shorter; none when it cannot be read).
std::string FileStart(const std::string& path) {
    char start[4] = {0};
    size_t n = 0;
    if (FILE* file = fopen(path.c_str(), "rb")) {
        n = fread(start, 1, sizeof start, file);
        fclose(file);
    }
    // The length is what fread delivered, so zero bytes in a binary file are kept and a short file
    // gives a short string.
    return std::string(start, n);
}

}  // namespace

std::unique_ptr<ModuleLibrary> ModuleLibrary::Load(const std::string& path, std::string* error,
                                                   bool start) {
#ifndef _WIN32
    // An unreadable or empty file gives an empty string, which compares unequal without throwing.
    // It then goes to LoadNative, where the system's loader supplies the reason for the failure.
    if (FileStart(path).compare(0, 2, "MZ") == 0) return LoadPe(path, error, start);
#else
    (void)start;
#endif
    return LoadNative(path, error);
}

bool ModuleLibrary::Start(std::string* error) const {
    // Only a PE library can still be waiting to start; the system's loader already ran the
    // start-up code inside LoadNative.
    if (pe_ != nullptr) return pe_->Start(error);
    if (error) error->clear();
    return true;
}

template <typename Lookup>
bool ModuleLibrary::FindExports(Lookup lookup, std::string* error) {
    void* properties = lookup(QV_EXPORT_GET_PROPERTIES);
    void* make = lookup(QV_EXPORT_MAKE_MODULE);
    if (properties == nullptr || make == nullptr) {
        if (error) {
            *error = path_ + ": missing export " +
                     (properties == nullptr ? QV_EXPORT_GET_PROPERTIES : QV_EXPORT_MAKE_MODULE);
        }
        return false;
    }
    // Both members are set together, only once both lookups have succeeded.
    get_properties_ = reinterpret_cast<GetModulePropertiesFunction>(properties);
    make_module_ = reinterpret_cast<MakeModuleFunction>(make);
    if (error) error->clear();
    return true;
}

std::unique_ptr<ModuleLibrary> ModuleLibrary::LoadPe(const std::string& path, std::string* error,
                                                     bool start) {
    std::unique_ptr<pe::PeModule> module = pe::PeModule::Load(path, error, start);
    if (module == nullptr) return nullptr;
    std::unique_ptr<ModuleLibrary> library(new ModuleLibrary);
    library->path_ = path;
    library->pe_ = std::move(module);
    // The lookup borrows the module through a raw pointer, because ownership has already moved
    // into the library.
    const pe::PeModule* pe = library->pe_.get();
    // Without both exports the library is unloaded again by its destructor.
    if (!library->FindExports([pe](const char* name) { return pe->Export(name); }, error)) {
        return nullptr;
    }
    return library;
}

std::unique_ptr<ModuleLibrary> ModuleLibrary::LoadNative(const std::string& path,
                                                         std::string* error) {
#ifdef _WIN32
    HMODULE handle = LoadLibraryA(path.c_str());
    if (handle == nullptr) {
        if (error) *error = "cannot load " + path + ": error " + std::to_string(GetLastError());
        return nullptr;
    }
    auto lookup = [handle](const char* name) {
        return reinterpret_cast<void*>(GetProcAddress(handle, name));
    };
#else
    // A name without a slash would make the loader search the system's library path instead
    // of opening the file the user named.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // Clears any earlier loader error, so the text read after a failed dlopen belongs to this
    // call.
    dlerror();
    // RTLD_NOW makes an unresolved function fail the load here rather than a later call.
    // RTLD_LOCAL keeps the module's symbols from being used to resolve those of libraries loaded
    // later.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = dlerror();
        if (error) *error = "cannot load " + path + ": " + (text ? text : "unknown error");
        return nullptr;
    }
    auto lookup = [handle](const char* name) { return dlsym(handle, name); };
#endif
    std::unique_ptr<ModuleLibrary> library(new ModuleLibrary);
    library->path_ = path;
    // The handle has to be stored before FindExports runs, because the destructor releases only
    // what handle_ holds.
    library->handle_ = reinterpret_cast<void*>(handle);
    // Without both exports the library is unloaded again by its destructor.
    if (!library->FindExports(lookup, error)) return nullptr;
    return library;
}

ModuleLibrary::~ModuleLibrary() {
    pe_.reset();
    // LoadPe never sets handle_, so for a PE library the work ends here.
    if (handle_ == nullptr) return;
#ifdef _WIN32
    FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

bool ModuleLibrary::Contains(const void* address) const {
    if (pe_ != nullptr) return pe_->Contains(address);
#ifdef _WIN32
    HMODULE owner = nullptr;
    // The unchanged-refcount flag means the lookup takes no reference, so there is nothing to
    // release afterwards.
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCSTR>(address), &owner) &&
           reinterpret_cast<void*>(owner) == handle_;
#else
    Dl_info info;
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    // RTLD_NOLOAD yields a handle only for a library that is already loaded, and it is the same
    // handle an earlier dlopen returned, which is why comparing handles identifies the owner. It
    // still adds a reference, so the dlclose below must balance it or the library would never
    // unload.
    void* owner = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (owner == nullptr) return false;
    dlclose(owner);
    return owner == handle_;
#endif
}

bool ModuleLibrary::Identity(ModuleIdentity* identity) const {
    QVModuleProperties properties;
    // Fields the module leaves alone then read as null or 0 instead of stack contents.
    memset(&properties, 0, sizeof properties);
    int32_t result;
    {
        // This call is made for no instance, so the thread is prepared directly rather than
        // through a CallScope.
        pe::PeModule::PrepareThread();
        result = get_properties_(0, &properties);
    }
    identity->name = TextOrEmpty(properties.name);
    identity->id = TextOrEmpty(properties.id);
    identity->about = TextOrEmpty(properties.about);
    identity->sdk_version = properties.sdk_version;
    // The identity is filled in whatever the result; only exactly 1 counts as success.
    return result == 1;
}

}  // namespace testhost
