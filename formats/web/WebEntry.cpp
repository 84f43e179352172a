// The browser format's C entries: what the AudioWorkletProcessor calls in the WebAssembly
// module. One instance plays the modular host's part over the instance record exactly as the
// LV2 adapter does (qvlv2::Lv2Plugin over the same port table), so the two formats read the
// pins alike and write the same bits into them: the factory creates the instance, the rate is
// the context's, every pin is bound to a buffer of the adapter's own, each render quantum runs
// through the record's process entry, and destroying the instance sends OP_CLOSE.
//
// The JavaScript side owns the audio and control buffers it connects (allocated on the wasm
// heap with qvweb_alloc before the first quantum); it writes a control's value on the host's
// scale as a float, as a WAM or an AudioParam holds it.
#include <stdint.h>
#include <stdlib.h>

#include "Lv2Plugin.h"

#define QVWEB_EXPORT extern "C" __attribute__((used, visibility("default")))

namespace {

qvlv2::Lv2Plugin* Plugin(void* handle) {
    return static_cast<qvlv2::Lv2Plugin*>(handle);
}

bool ValidPort(void* handle, int32_t index) {
    return handle != nullptr && index >= 0 && index < Plugin(handle)->PortCount();
}

}  // namespace

/// A new opened instance at `rate` (frames per second), or null when the rate is unusable or
/// memory runs out.
QVWEB_EXPORT void* qvweb_create(double rate) {
    if (!(rate > 0.0) || rate > 16.0e6) return nullptr;
    return qvlv2::Lv2Plugin::Create(rate);
}

/// OP_CLOSE, then the adapter's own buffers go.
QVWEB_EXPORT void qvweb_destroy(void* handle) {
    delete Plugin(handle);
}

/// Heap memory for the buffers the JavaScript side connects (16-byte aligned), and its release.
QVWEB_EXPORT void* qvweb_alloc(int32_t bytes) {
    return bytes > 0 ? aligned_alloc(16, (static_cast<size_t>(bytes) + 15) & ~size_t{15}) : nullptr;
}
QVWEB_EXPORT void qvweb_free(void* memory) {
    free(memory);
}

QVWEB_EXPORT int32_t qvweb_port_count(void* handle) {
    return handle != nullptr ? Plugin(handle)->PortCount() : 0;
}

/// 0 audio input, 1 audio output, 2 control on the host's scale, 3 choice, 4 flag, 5 32-bit
/// word, 6 an output control that stays 0.
QVWEB_EXPORT int32_t qvweb_port_kind(void* handle, int32_t index) {
    if (!ValidPort(handle, index)) return -1;
    return static_cast<int32_t>(Plugin(handle)->PortAt(index).kind);
}

QVWEB_EXPORT const char* qvweb_port_name(void* handle, int32_t index) {
    if (!ValidPort(handle, index)) return nullptr;
    const char* name = Plugin(handle)->PortAt(index).pin.name;
    return name != nullptr ? name : "";
}

QVWEB_EXPORT const char* qvweb_port_symbol(void* handle, int32_t index) {
    return ValidPort(handle, index) ? Plugin(handle)->PortAt(index).symbol : nullptr;
}

/// The pin's extra text: the choice list "label=value,..." of a choice, else the range text.
QVWEB_EXPORT const char* qvweb_port_extra(void* handle, int32_t index) {
    if (!ValidPort(handle, index)) return nullptr;
    const char* extra = Plugin(handle)->PortAt(index).pin.extra_text;
    return extra != nullptr ? extra : "";
}

/// Range and default on the host's scale: which = 0 minimum, 1 maximum, 2 default.
QVWEB_EXPORT double qvweb_port_value(void* handle, int32_t index, int32_t which) {
    if (!ValidPort(handle, index)) return 0.0;
    const qvlv2::Port& port = Plugin(handle)->PortAt(index);
    return which == 0 ? port.minimum : which == 1 ? port.maximum : port.initial;
}

/// Binds a port to a float of the caller (a control) or to a run of frames (audio).
QVWEB_EXPORT void qvweb_connect(void* handle, int32_t index, float* data) {
    if (ValidPort(handle, index)) Plugin(handle)->Connect(static_cast<uint32_t>(index), data);
}

/// Processes `frames` frames through the record's process entry.
QVWEB_EXPORT void qvweb_run(void* handle, int32_t frames) {
    if (handle != nullptr && frames > 0) Plugin(handle)->Run(static_cast<uint32_t>(frames));
}
