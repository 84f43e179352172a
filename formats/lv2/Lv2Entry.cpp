// The LV2 format of a kit module: the library's one export, lv2_descriptor, for the plug-in
// whose URI the build gives (QV_LV2_URI), a thin layer over the instance core
// (formats/core/InstanceCore.h). QV_LV2_REBUILD_PINS names the pins whose change makes the
// module rebuild its buffers.
//
// Rebuilds go to the host's worker (work:schedule) when the host offers one: run() schedules
// work, and the host calls work() on its worker thread, which builds the fresh instance and
// closes the old one; the plug-in needs no response. A host without a worker gets the library's
// helper thread (HelperThread.h), one for every instance of the process, asleep while nothing
// changes. When that thread cannot be had, instantiate() refuses the instance: a plug-in whose
// "Oversample" would never change is worse than one that says it cannot run.
#include <lv2/core/lv2.h>
#include <lv2/worker/worker.h>
#include <string.h>

#include <new>

#include "HelperThread.h"
#include "InstanceCore.h"
#include "RebuildService.h"

#ifndef QV_LV2_URI
#error "QV_LV2_URI must name the plug-in"
#endif
#ifndef QV_LV2_REBUILD_PINS
#define QV_LV2_REBUILD_PINS ""
#endif

namespace qvlv2 {
namespace {

using qvcore::InstanceCore;

// The host's worker as the core's rebuild service. schedule_work is real-time safe by the
// worker's contract; what it posts carries nothing, since the core keeps its own requests.
class HostWorker final : public qvcore::RebuildService {
public:
    explicit HostWorker(const LV2_Worker_Schedule* schedule) : schedule_(schedule) {}
    bool Post(InstanceCore&) override {
        const char token = 0;
        return schedule_->schedule_work(schedule_->handle, sizeof token, &token) ==
               LV2_WORKER_SUCCESS;
    }
    bool Concurrent() const override { return true; }

private:
    const LV2_Worker_Schedule* schedule_;
};

struct Instance {
    InstanceCore* core = nullptr;
    HostWorker* worker = nullptr;
    bool helper = false;

    ~Instance() {
        if (helper) qvcore::HelperThread::Detach(*core);
        delete core;
        delete worker;
    }
};

const LV2_Worker_Schedule* FindWorker(const LV2_Feature* const* features) {
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
        const LV2_Feature* feature = features[i];
        if (feature->URI != nullptr && strcmp(feature->URI, LV2_WORKER__schedule) == 0 &&
            feature->data != nullptr)
            return static_cast<const LV2_Worker_Schedule*>(feature->data);
    }
    return nullptr;
}

LV2_Handle Instantiate(const LV2_Descriptor*, double rate, const char*,
                       const LV2_Feature* const* features) {
    if (!(rate > 0.0) || rate > 16.0e6) return nullptr;
    Instance* instance = new (std::nothrow) Instance();
    if (instance == nullptr) return nullptr;
    instance->core = InstanceCore::Create(rate, QV_LV2_REBUILD_PINS);
    if (instance->core == nullptr) {
        delete instance;
        return nullptr;
    }
    if (!instance->core->Rebuilds()) return instance;
    const LV2_Worker_Schedule* schedule = FindWorker(features);
    if (schedule != nullptr) {
        instance->worker = new (std::nothrow) HostWorker(schedule);
        instance->core->SetService(instance->worker);
        if (instance->worker != nullptr) return instance;
    }
    qvcore::RebuildService* helper = qvcore::HelperThread::Attach(*instance->core);
    if (helper == nullptr) {
        delete instance;
        return nullptr;
    }
    instance->helper = true;
    instance->core->SetService(helper);
    return instance;
}

InstanceCore* Core(LV2_Handle handle) {
    return static_cast<Instance*>(handle)->core;
}

void ConnectPort(LV2_Handle handle, uint32_t port, void* data) {
    Core(handle)->Connect(port, data);
}

void Activate(LV2_Handle handle) {
    Core(handle)->Activate();
}

void Run(LV2_Handle handle, uint32_t frames) {
    Core(handle)->Run(frames);
}

void Deactivate(LV2_Handle handle) {
    Core(handle)->Deactivate();
}

void Cleanup(LV2_Handle handle) {
    delete static_cast<Instance*>(handle);
}

// The worker's thread: one round of the core's service. Nothing to respond.
LV2_Worker_Status Work(LV2_Handle handle, LV2_Worker_Respond_Function, LV2_Worker_Respond_Handle,
                       uint32_t, const void*) {
    Core(handle)->Service();
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status WorkResponse(LV2_Handle, uint32_t, const void*) {
    return LV2_WORKER_SUCCESS;
}

const LV2_Worker_Interface kWorker = {Work, WorkResponse, nullptr};

const void* ExtensionData(const char* uri) {
    if (uri != nullptr && strcmp(uri, LV2_WORKER__interface) == 0) return &kWorker;
    return nullptr;
}

const LV2_Descriptor kDescriptor = {QV_LV2_URI, Instantiate, ConnectPort, Activate,
                                    Run,        Deactivate,  Cleanup,     ExtensionData};

}  // namespace
}  // namespace qvlv2

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &qvlv2::kDescriptor : nullptr;
}
