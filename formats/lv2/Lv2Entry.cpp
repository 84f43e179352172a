// The library's one export, lv2_descriptor: the plug-in whose URI the build gives
// (QV_LV2_URI), driven by Lv2Plugin; QV_LV2_REBUILD_PINS names the pins whose change makes the
// module rebuild its buffers (see Lv2Plugin.h).
#include <lv2/core/lv2.h>

#include "Lv2Plugin.h"

#ifndef QV_LV2_URI
#error "QV_LV2_URI must name the plug-in"
#endif
#ifndef QV_LV2_REBUILD_PINS
#define QV_LV2_REBUILD_PINS ""
#endif

namespace qvlv2 {
namespace {

LV2_Handle Instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const*) {
    if (!(rate > 0.0) || rate > 16.0e6) return nullptr;
    return Lv2Plugin::Create(rate, QV_LV2_REBUILD_PINS);
}

void ConnectPort(LV2_Handle handle, uint32_t port, void* data) {
    static_cast<Lv2Plugin*>(handle)->Connect(port, data);
}

void Activate(LV2_Handle handle) {
    static_cast<Lv2Plugin*>(handle)->Activate();
}

void Run(LV2_Handle handle, uint32_t frames) {
    static_cast<Lv2Plugin*>(handle)->Run(frames);
}

void Deactivate(LV2_Handle handle) {
    static_cast<Lv2Plugin*>(handle)->Deactivate();
}

void Cleanup(LV2_Handle handle) {
    delete static_cast<Lv2Plugin*>(handle);
}

const void* ExtensionData(const char*) {
    return nullptr;
}

const LV2_Descriptor kDescriptor = {QV_LV2_URI, Instantiate, ConnectPort, Activate,
                                    Run,        Deactivate,  Cleanup,     ExtensionData};

}  // namespace
}  // namespace qvlv2

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &qvlv2::kDescriptor : nullptr;
}
