// The browser format's C entries: what the AudioWorkletProcessor calls in the WebAssembly
// module. One instance plays the modular host's part over the instance record through the
// instance core every plug-in format shares (qvcore::InstanceCore over its port table), so the
// formats read the pins alike and write the same bits into them: the factory creates the instance,
// the rate is the context's, every pin is bound to a buffer of the adapter's own, each render
// quantum runs through the record's process entry, and destroying the instance sends OP_CLOSE.
//
// Real time: the pins whose change makes the module rebuild its lines (QVWEB_REBUILD_PINS, named
// by the build) never change inside qvweb_run. qvweb_run only notices the change and asks for a
// fresh instance; the caller builds it with qvweb_service outside its process() (the worklet
// does it in a microtask after the quantum), and the next qvweb_run swaps it in at the quantum
// boundary. The old instance is closed by the next qvweb_service. Every malloc, calloc,
// realloc, aligned allocation and free made while qvweb_run runs (or between the caller's
// qvweb_process_begin and qvweb_process_end) is counted (see
// AllocationCount.cpp), so a test can prove that none happens there.
//
// The JavaScript side owns the audio and control buffers it connects (allocated on the wasm
// heap with qvweb_alloc before the first quantum); it writes a control's value on the host's
// scale as a float, as a WAM or an AudioParam holds it.
#include <stdint.h>
#include <stdlib.h>

#include "AllocationCount.h"
#include "InstanceCore.h"

#ifndef QVWEB_REBUILD_PINS
#define QVWEB_REBUILD_PINS ""
#endif

#define QVWEB_EXPORT extern "C" __attribute__((used, visibility("default")))

namespace {

qvcore::InstanceCore* Plugin(void* handle) {
    return static_cast<qvcore::InstanceCore*>(handle);
}

bool ValidPort(void* handle, int32_t index) {
    return handle != nullptr && index >= 0 && index < Plugin(handle)->PortCount();
}

}  // namespace

/// A new opened instance at `rate` (frames per second), or null when the rate is unusable or
/// memory runs out.
QVWEB_EXPORT void* qvweb_create(double rate) {
    if (!(rate > 0.0) || rate > 16.0e6) return nullptr;
    return qvcore::InstanceCore::Create(rate, QVWEB_REBUILD_PINS);
}

/// Opens a fresh instance with the connected controls' values unless the one open already has
/// them (call after connecting and writing the controls, before the first run).
QVWEB_EXPORT void qvweb_activate(void* handle) {
    if (handle != nullptr) Plugin(handle)->Activate();
}

/// Closes the open instance (OP_CLOSE); the next qvweb_activate opens a fresh one.
QVWEB_EXPORT void qvweb_deactivate(void* handle) {
    if (handle != nullptr) Plugin(handle)->Deactivate();
}

/// 1 when qvweb_service has work (an instance to build or to close), else 0.
QVWEB_EXPORT int32_t qvweb_needs_service(void* handle) {
    return handle != nullptr && Plugin(handle)->NeedsService() ? 1 : 0;
}

/// Builds the fresh instance qvweb_run asked for and closes the one it retired. Allocates and
/// frees: never from inside the worklet's process(). 1 when it built one.
QVWEB_EXPORT int32_t qvweb_service(void* handle) {
    return handle != nullptr && Plugin(handle)->Service() ? 1 : 0;
}

/// The caller's process() begins and ends: allocations and frees between the two are counted
/// (qvweb_run counts its own in any case).
QVWEB_EXPORT void qvweb_process_begin() {
    qvweb::EnterRun();
}
QVWEB_EXPORT void qvweb_process_end() {
    qvweb::LeaveRun();
}

/// How many allocations and frees were counted since the module was instantiated.
QVWEB_EXPORT uint32_t qvweb_process_allocations() {
    return qvweb::RunAllocations();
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
    const qvcore::Port& port = Plugin(handle)->PortAt(index);
    return which == 0 ? port.minimum : which == 1 ? port.maximum : port.initial;
}

/// Binds a port to a float of the caller (a control) or to a run of frames (audio).
QVWEB_EXPORT void qvweb_connect(void* handle, int32_t index, float* data) {
    if (ValidPort(handle, index)) Plugin(handle)->Connect(static_cast<uint32_t>(index), data);
}

/// Processes `frames` frames through the record's process entry.
QVWEB_EXPORT void qvweb_run(void* handle, int32_t frames) {
    if (handle == nullptr || frames <= 0) return;
    qvweb::EnterRun();
    Plugin(handle)->Run(static_cast<uint32_t>(frames));
    qvweb::LeaveRun();
}
