// A HostInstance's life: creation through makeModule, dispatch, open and close. Its pin buffers
// are in PinBuffers.cpp, its requests in HostRequests.cpp, processing in Render.cpp.
#include "HostInstance.h"

#include "HostScopes.h"
#include "InstanceRegistry.h"

namespace testhost {

std::unique_ptr<HostInstance> HostInstance::Create(const ModuleLibrary& library,
                                                   const InstanceOptions& options,
                                                   std::string* error) {
    HostSide host_side;
    std::unique_ptr<HostInstance> instance(new HostInstance);
    instance->options_ = options;
    // Clamps the instance's own copy, not the caller's options: buffer_frames 0 becomes 1,
    // guard_frames -8 becomes 0.
    if (instance->options_.buffer_frames < 1) instance->options_.buffer_frames = 1;
    if (instance->options_.guard_frames < 0) instance->options_.guard_frames = 0;
    instance->requests_.reserve(256);

    intptr_t host_value =
        options.custom_host_value ? options.host_value : reinterpret_cast<intptr_t>(instance.get());
    QVModuleRecord* record = nullptr;
    {
        // The scope is open before a record exists, so requests made inside makeModule can still
        // be matched to this instance; the record is registered only after the call returns.
        CallScope call(instance.get());
        record = library.MakeModule()(0, QV_MODULE_TYPE_PROCESS,
                                      options.null_callback ? nullptr : &HostInstance::Callback,
                                      host_value);
    }
    // record_ is still null here, so the destructor of the discarded instance dispatches no
    // OP_CLOSE.
    if (record == nullptr) {
        if (error) *error = library.Path() + ": makeModule(0, 1) returned null";
        return nullptr;
    }
    instance->record_ = record;
    RegisterRecord(record, instance.get());
    {
        CallScope call(instance.get());
        instance->pins_ = ReadPins(record);
    }
    if (options.bind_pins) instance->BindPins();
    if (error) error->clear();
    return instance;
}

HostInstance::~HostInstance() {
    if (!IsClosed()) Close();
}

// After Close this returns 0 without calling the module, which a caller cannot tell from a module
// that answered 0.
int32_t HostInstance::Dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt) {
    if (record_ == nullptr) return 0;
    CallScope call(this);
    return record_->dispatch(record_, opcode, index, value, ptr, opt);
}

void HostInstance::Open() {
    if (record_ == nullptr) return;
    // Pin variables and sample rate must be in place first, because the module may read them while
    // handling OP_OPEN.
    if (!bound_) BindPins();
    if (options_.sample_rate > 0.0f) {
        Dispatch(OP_SET_SAMPLE_RATE, 0, 0, nullptr, options_.sample_rate);
    }
    Dispatch(OP_OPEN);
}

int32_t HostInstance::Close() {
    if (record_ == nullptr) return 0;
    QVModuleRecord* record = record_;
    // record_ must stay set during OP_CLOSE, since Dispatch does nothing without it. Clearing it
    // afterwards makes a second Close return 0 and keeps the destructor from closing again.
    int32_t result = Dispatch(OP_CLOSE);
    // The record is gone with the object; only its address is used from here on.
    UnregisterRecord(record);
    record_ = nullptr;
    return result;
}

// Returns the pin's own index field, not its position in pins_; with duplicate names the first one
// wins.
int32_t HostInstance::PinIndex(const std::string& name) const {
    for (const PinInfo& pin : pins_) {
        if (pin.name == name) return pin.index;
    }
    return -1;
}

int32_t HostInstance::OutPin() const {
    for (const PinInfo& pin : pins_) {
        if (pin.direction == DIR_OUT && pin.datatype == DT_FSAMPLE) return pin.index;
    }
    return -1;
}

}  // namespace testhost
