// Who builds an instance core's fresh module instances, off the audio thread.
//
// The audio thread only posts; whoever receives the post later calls InstanceCore::Service() on
// a thread where allocating, freeing and waiting are allowed. Three receivers exist:
// - the LV2 host's worker (work:schedule): the host calls the plug-in's work() on its own
//   worker thread (formats/lv2);
// - the library's helper thread (HelperThread.h), for hosts that offer no worker;
// - nobody: the caller polls InstanceCore::NeedsService() and calls Service() itself between
//   two runs (the browser's worklet, which has no other thread).
#ifndef QV_CORE_REBUILD_SERVICE_H
#define QV_CORE_REBUILD_SERVICE_H

namespace qvcore {

class InstanceCore;

class RebuildService {
public:
    /// Audio thread: asks for `core`'s Service() to be called soon. Never allocates or locks;
    /// it may make one system call to wake a sleeping thread (the helper thread's semaphore
    /// post). False when the post was not taken (a full queue): the core posts again on a
    /// later run.
    virtual bool Post(InstanceCore& core) = 0;
    /// True when Service() runs on another thread while the audio thread goes on, so that the
    /// first run after an activation may wait for it, boundedly (see InstanceCore::Run).
    virtual bool Concurrent() const = 0;

protected:
    ~RebuildService() = default;
};

}  // namespace qvcore

#endif  // QV_CORE_REBUILD_SERVICE_H
