// Scopes the host opens around its own work and around its calls into a module: HostSide keeps
// the allocation watch off the host's own allocations, CallScope says which instance a request
// arriving on this thread belongs to. Internal to the test host library.
#ifndef QV_HOST_HOSTSCOPES_H
#define QV_HOST_HOSTSCOPES_H

namespace testhost {

class HostInstance;

/// Marks the host's own work for the allocation watch (AllocWatch.h): what the host allocates
/// on a module's behalf (recording a request, a pin buffer) is neither counted nor failed.
/// Calls into the module (CallScope) lift the mark again for their duration, so the module's
/// allocations count even when the host calls it from here. Nestable; this thread only.
class HostSide {
public:
    HostSide();
    ~HostSide();
    HostSide(const HostSide&) = delete;
    HostSide& operator=(const HostSide&) = delete;
};

/// Wraps one call of the host into a module on this thread: the instance it is made for becomes
/// the thread's current instance (requests are synchronous: the module calls back before it
/// returns, so this is who a request belongs to, including requests during makeModule and
/// requests with a wrong record), the thread is prepared for PE modules, and the module's
/// allocations count. Nested calls save and restore the previous state.
class CallScope {
public:
    explicit CallScope(HostInstance* instance);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    HostInstance* saved_;
    int saved_depth_ = 0;
};

/// The instance whose call into a module is running on this thread, or null.
HostInstance* CurrentInstance();

}  // namespace testhost

#endif  // QV_HOST_HOSTSCOPES_H
