// The scopes of HostScopes.h: the weak hooks into the allocation watch and the thread's current
// instance.
#include "HostScopes.h"

#include "PeLoader.h"

// Hooks of the allocation interposer (AllocWatch.cpp). Weak, so that executables without the
// interposer link too.
#if defined(__GNUC__) && !defined(_WIN32)
extern "C" {
__attribute__((weak)) void testhost_alloc_ignore_begin();
__attribute__((weak)) void testhost_alloc_ignore_end();
__attribute__((weak)) int testhost_alloc_module_enter();
__attribute__((weak)) void testhost_alloc_module_leave(int saved);
}
#define QV_HAVE_ALLOC_HOOKS 1
#endif

namespace testhost {
namespace {

thread_local HostInstance* t_current = nullptr;

}  // namespace

HostSide::HostSide() {
#ifdef QV_HAVE_ALLOC_HOOKS
    if (testhost_alloc_ignore_begin) testhost_alloc_ignore_begin();
#endif
}

HostSide::~HostSide() {
#ifdef QV_HAVE_ALLOC_HOOKS
    if (testhost_alloc_ignore_end) testhost_alloc_ignore_end();
#endif
}

CallScope::CallScope(HostInstance* instance) : saved_(t_current) {
    t_current = instance;
    pe::PeModule::PrepareThread();
#ifdef QV_HAVE_ALLOC_HOOKS
    if (testhost_alloc_module_enter) saved_depth_ = testhost_alloc_module_enter();
#endif
}

CallScope::~CallScope() {
#ifdef QV_HAVE_ALLOC_HOOKS
    if (testhost_alloc_module_leave) testhost_alloc_module_leave(saved_depth_);
#endif
    t_current = saved_;
}

HostInstance* CurrentInstance() {
    return t_current;
}

}  // namespace testhost
