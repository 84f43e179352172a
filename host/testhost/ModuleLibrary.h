// Loading a module library (.qvp) like the modular host does: the system's loader (dlopen,
// LoadLibrary) or, for a Windows DLL on 32-bit Linux, the PE loader; then the two exports by
// name. Also the identity of module 0.
#ifndef QV_HOST_MODULELIBRARY_H
#define QV_HOST_MODULELIBRARY_H

#include <stdint.h>

#include <memory>
#include <string>

#include "QVTypes.h"

namespace testhost {

namespace pe {
class PeModule;
}

/// The module identity of index 0.
struct ModuleIdentity {
    std::string name;
    std::string id;
    std::string about;
    int32_t sdk_version = 0;
};

/// A loaded module library. Unloaded when destroyed; every instance must be closed first.
/// Load and the destructor run on one thread at a time (the loaders run the library's start-up
/// and shut-down code); the const members may be called from any thread while it is loaded.
class ModuleLibrary {
public:
    /// Loads `path` and looks up both exports. Null with a one-line reason in `error` when the
    /// file cannot be loaded or lacks an export. The loader follows the file's format: a
    /// Windows DLL ("MZ") goes to the PE loader (which runs only in 32-bit builds), anything
    /// else to the system's loader.
    /// With `start` false, a library that the PE loader maps is not started (its TLS callbacks
    /// and entry point are not run) until Start; the system's loader always starts it.
    static std::unique_ptr<ModuleLibrary> Load(const std::string& path, std::string* error,
                                               bool start = true);
    ~ModuleLibrary();

    /// Runs the start-up code that Load left out (nothing when there is none); false with a
    /// one-line reason when the library refuses to start. Meant for a child process: the
    /// parent never runs it, so a start-up that crashes costs only the child.
    bool Start(std::string* error) const;

    /// The exports; valid while the library is loaded.
    GetModulePropertiesFunction GetProperties() const { return get_properties_; }
    MakeModuleFunction MakeModule() const { return make_module_; }
    const std::string& Path() const { return path_; }

    /// getModuleProperties(0, ...) into `identity` (texts copied); false when the library has
    /// no module 0.
    bool Identity(ModuleIdentity* identity) const;

    /// True when the library was loaded by the PE loader.
    bool IsPe() const { return pe_ != nullptr; }
    /// The PE loader's view of the library, or null; owned by the library.
    const pe::PeModule* Pe() const { return pe_.get(); }
    /// True when `address` lies inside the library's mapped image.
    bool Contains(const void* address) const;

private:
    ModuleLibrary() = default;
    /// Through the PE loader (i386 Linux; elsewhere it says so in `error`).
    static std::unique_ptr<ModuleLibrary> LoadPe(const std::string& path, std::string* error,
                                                 bool start);
    /// Through the system's loader.
    static std::unique_ptr<ModuleLibrary> LoadNative(const std::string& path, std::string* error);
    /// Looks up both exports with `lookup(name)`; false with the first missing one named.
    template <typename Lookup>
    bool FindExports(Lookup lookup, std::string* error);

    void* handle_ = nullptr;
    std::unique_ptr<pe::PeModule> pe_;
    std::string path_;
    GetModulePropertiesFunction get_properties_ = nullptr;
    MakeModuleFunction make_module_ = nullptr;
};

}  // namespace testhost

#endif  // QV_HOST_MODULELIBRARY_H
