// What the PE loader needs of its stand-ins (PeStandIns.cpp): where the one for an import is,
// and which module GetModuleHandle(NULL) names. Internal to the test host library.
#ifndef QV_HOST_PESTANDINS_H
#define QV_HOST_PESTANDINS_H

#include <stdint.h>

#include <string>

#include "PeLoader.h"

// Where the stand-ins and the loader are built to run (elsewhere only the names exist).
#if defined(__i386__) && defined(__linux__)
#define QV_PE_LOADER_RUNS 1
#endif

namespace testhost {
namespace pe {

/// Address of the stand-in for `dll`!`name` (the DLL name compared without case), or null;
/// always null where the loader does not run. Any thread; valid for the process's lifetime.
void* StandInAddress(const std::string& dll, const std::string& name);

#ifdef QV_PE_LOADER_RUNS
/// The base of the module that GetModuleHandle(NULL) answers: the one being loaded or unloaded
/// last (the stand-ins cannot tell callers apart). Any thread.
void SetCurrentModuleBase(uintptr_t base);
#endif

}  // namespace pe
}  // namespace testhost

#endif  // QV_HOST_PESTANDINS_H
