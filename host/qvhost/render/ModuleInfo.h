// Loading a module library for the tool, and describing it: identity and pin table.
#ifndef QV_QVHOST_MODULEINFO_H
#define QV_QVHOST_MODULEINFO_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "QVHost.h"

namespace qvhost {

struct LoadedModule {
    std::unique_ptr<testhost::ModuleLibrary> library;
    testhost::ModuleIdentity identity;
    std::vector<testhost::PinInfo> pins;  ///< as a fresh instance describes them
};

/// Loads `path`, reads its identity and the pin descriptions of a throw-away instance. Throws
/// ToolError (kExitUsage) when the file is missing, not a library, lacks an export, has no
/// module 0 or cannot make an instance.
LoadedModule LoadModule(const std::string& path);

/// "in", "out", "setting" (or the number).
std::string DirectionName(int32_t direction);
/// "sample", "choice", "flag", "word32" (or the number).
std::string DatatypeName(int32_t datatype);

/// The identity, the about text and the pin table as aligned text.
std::string InfoText(const LoadedModule& module);
/// The same as a JSON document.
std::string InfoJson(const LoadedModule& module);

}  // namespace qvhost

#endif  // QV_QVHOST_MODULEINFO_H
