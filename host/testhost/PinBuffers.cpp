// The pin buffers a HostInstance owns (each between two guard zones) and the module variables
// it writes: buffer addresses, first setting values, SetChoice and the like.
#include <string.h>

#include <algorithm>

#include "HostInstance.h"
#include "HostScopes.h"
#include "PinRules.h"

namespace testhost {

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

bool HostInstance::GuardsIntact(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= buffers_.size()) return true;
    const std::vector<float>& raw = buffers_[index];
    if (raw.empty()) return true;
    const size_t g = static_cast<size_t>(options_.guard_frames);
    for (size_t k = 0; k < g; ++k) {
        uint32_t before, after;
        memcpy(&before, &raw[k], sizeof before);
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

void* HostInstance::VariableOf(int32_t index, int32_t datatype) const {
    if (index < 0 || static_cast<size_t>(index) >= pins_.size()) return nullptr;
    const PinInfo& pin = pins_[index];
    if (pin.datatype != datatype) return nullptr;
    return pin.value_ptr;
}

void HostInstance::SetChoice(int32_t index, int16_t value) {
    void* variable = VariableOf(index, DT_CHOICE);
    if (variable != nullptr) memcpy(variable, &value, sizeof value);
}

void HostInstance::SetFlag(int32_t index, uint8_t value) {
    void* variable = VariableOf(index, DT_FLAG);
    if (variable != nullptr) memcpy(variable, &value, sizeof value);
}

void HostInstance::SetWord32(int32_t index, uint32_t value) {
    void* variable = VariableOf(index, DT_WORD32);
    if (variable != nullptr) memcpy(variable, &value, sizeof value);
}

void HostInstance::BindPins() {
    HostSide host_side;
    bound_ = true;
    for (const PinInfo& pin : pins_) {
        if (pin.value_ptr == nullptr) continue;
        double number = 0.0;
        const bool numeric = pin.has_default && ParseNumber(pin.default_text, &number);
        switch (pin.datatype) {
            case DT_FSAMPLE: {
                float* buffer = Buffer(pin.index);
                if (pin.direction == DIR_IN && numeric) {
                    FillPin(pin.index, qvpins::PinSampleOfFigure(number));
                }
                // Written byte-wise: the variable is a float* inside the module object.
                memcpy(pin.value_ptr, &buffer, sizeof buffer);
                break;
            }
            case DT_CHOICE: {
                const int16_t value = static_cast<int16_t>(
                    qvpins::ChoiceDefault(pin.has_default ? pin.default_text.c_str() : nullptr,
                                          pin.has_extra ? pin.extra_text.c_str() : nullptr));
                memcpy(pin.value_ptr, &value, sizeof value);
                break;
            }
            case DT_FLAG: {
                const uint8_t value =
                    qvpins::FlagDefault(pin.has_default ? pin.default_text.c_str() : nullptr);
                memcpy(pin.value_ptr, &value, sizeof value);
                break;
            }
            case DT_WORD32: {
                const uint32_t value =
                    qvpins::Word32Default(pin.has_default ? pin.default_text.c_str() : nullptr);
                memcpy(pin.value_ptr, &value, sizeof value);
                break;
            }
            default:
                break;  // width unknown: not touched
        }
    }
}

}  // namespace testhost
