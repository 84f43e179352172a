// The pin buffers a HostInstance owns (each between two guard zones) and the module variables
// it writes: buffer addresses, first setting values, SetChoice and the like.
#include <string.h>

#include <algorithm>

#include "HostBinding.h"
#include "HostInstance.h"
#include "HostScopes.h"
#include "PinRules.h"

namespace testhost {

// Builds a pin's buffer on first use as guard, samples, guard: 16 guard frames and 64 buffer
// frames make 96 floats, with the samples at 16 to 79. The index must already be checked, as
// Buffer and RawBuffer do. Growing the outer list moves the inner vectors, so sample addresses
// already bound stay valid, but a reference returned earlier may not.
std::vector<float>& HostInstance::EnsureBuffer(int32_t index) {
    HostSide host_side;
    if (static_cast<size_t>(index) >= buffers_.size()) buffers_.resize(index + 1);
    std::vector<float>& raw = buffers_[index];
    if (raw.empty()) {
        float guard;
        memcpy(&guard, &kGuardBits, sizeof guard);
        const size_t g = static_cast<size_t>(options_.guard_frames);
        raw.assign(g + static_cast<size_t>(options_.buffer_frames) + g, 0.0f);
        std::fill(raw.begin(), raw.begin() + g, guard);
        std::fill(raw.end() - g, raw.end(), guard);
    }
    return raw;
}

float* HostInstance::Buffer(int32_t index) {
    if (index < 0 || index >= kMaxPins) return nullptr;
    return EnsureBuffer(index).data() + options_.guard_frames;
}

std::vector<float>* HostInstance::RawBuffer(int32_t index) {
    if (index < 0 || index >= kMaxPins) return nullptr;
    return &EnsureBuffer(index);
}

// Creates nothing: a buffer that was never made has no guards to damage and counts as intact.
bool HostInstance::GuardsIntact(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= buffers_.size()) return true;
    const std::vector<float>& raw = buffers_[index];
    if (raw.empty()) return true;
    const size_t g = static_cast<size_t>(options_.guard_frames);
    for (size_t k = 0; k < g; ++k) {
        uint32_t before, after;
        memcpy(&before, &raw[k], sizeof before);
        // Walks both zones inwards from the outer ends: with 96 floats and 16 guards, k = 0 checks
        // 0 and 95, and k = 15 checks 15 and 80. The comparison is on bits because float equality
        // treats 0.0 and -0.0 as equal and a NaN as unequal to itself.
        memcpy(&after, &raw[raw.size() - 1 - k], sizeof after);
        if (before != kGuardBits || after != kGuardBits) return false;
    }
    return true;
}

bool HostInstance::AllGuardsIntact() const {
    for (size_t i = 0; i < buffers_.size(); ++i) {
        if (!GuardsIntact(static_cast<int32_t>(i))) return false;
    }
    return true;
}

void HostInstance::FillPin(int32_t index, float value) {
    float* buffer = Buffer(index);
    if (buffer != nullptr) std::fill(buffer, buffer + options_.buffer_frames, value);
}

// The datatype must match the pin's own, so a setter cannot write a value of the wrong kind into
// the variable. On a mismatch SetSetting does nothing and reports nothing.
void* HostInstance::VariableOf(int32_t index, int32_t datatype) const {
    if (index < 0 || static_cast<size_t>(index) >= pins_.size()) return nullptr;
    const PinInfo& pin = pins_[index];
    if (pin.datatype != datatype) return nullptr;
    return pin.value_ptr;
}

void HostInstance::SetSetting(int32_t index, int32_t datatype, uint32_t value) {
    void* variable = VariableOf(index, datatype);
    if (variable != nullptr) qvbind::WriteSetting(variable, datatype, value);
}

void HostInstance::SetChoice(int32_t index, int16_t value) {
    // Going through uint16_t avoids sign extension: -1 is passed as 0x0000FFFF, not 0xFFFFFFFF.
    SetSetting(index, DT_CHOICE, static_cast<uint16_t>(value));
}

void HostInstance::SetFlag(int32_t index, uint8_t value) {
    SetSetting(index, DT_FLAG, value);
}

void HostInstance::SetWord32(int32_t index, uint32_t value) {
    SetSetting(index, DT_WORD32, value);
}

void HostInstance::BindPins() {
    HostSide host_side;
    bound_ = true;
    for (const PinInfo& pin : pins_) {
        if (pin.value_ptr == nullptr) continue;
        const char* default_text = pin.has_default ? pin.default_text.c_str() : nullptr;
        // Settings get their first value written straight into the module's variable; sample pins
        // go on to receive a buffer address instead.
        if (pin.datatype != DT_FSAMPLE) {
            const char* extra_text = pin.has_extra ? pin.extra_text.c_str() : nullptr;
            qvbind::WriteSetting(pin.value_ptr, pin.datatype,
                                 qvpins::SettingDefault(pin.datatype, default_text, extra_text));
            continue;
        }
        float* buffer = Buffer(pin.index);
        double figure = 0.0;
        // An input whose default parses is filled before its address is bound, so the module finds
        // the default samples there from the start. Other sample pins keep the buffer's present
        // contents, zeros if it is new.
        if (pin.direction == DIR_IN && qvpins::ParseNumber(default_text, &figure)) {
            FillPin(pin.index, qvpins::PinSampleOfFigure(figure));
        }
        qvbind::BindSampleBuffer(pin.value_ptr, buffer);
    }
}

}  // namespace testhost
