// The adapter of Lv2Plugin.h.
#include "Lv2Plugin.h"

#include <string.h>

#include <cmath>
#include <new>

#include "PinRules.h"
#include "QVFactory.h"
#include "QVModule_base.h"

namespace qvlv2 {
namespace {

uint32_t BitsOf(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A control port's value as a whole number for an integer variable: truncated toward zero,
// held to [low, high]; NaN gives `fallback`.
int64_t WholeValue(float value, int64_t low, int64_t high, int64_t fallback) {
    if (std::isnan(value)) return fallback;
    if (value <= static_cast<float>(low)) return low;
    if (value >= static_cast<float>(high)) return high;
    return static_cast<int64_t>(value);
}

}  // namespace

Lv2Plugin* Lv2Plugin::Create(double rate) {
    Lv2Plugin* plugin = new (std::nothrow) Lv2Plugin();
    if (plugin == nullptr) return nullptr;
    plugin->rate_ = rate;
    if (!plugin->Open()) {
        delete plugin;
        return nullptr;
    }
    return plugin;
}

Lv2Plugin::~Lv2Plugin() {
    Close();
    for (float*& buffer : pin_buffer_) {
        delete[] buffer;
        buffer = nullptr;
    }
}

bool Lv2Plugin::Open() {
    QVModule_base* module = QVCreateModule(&Lv2Plugin::Callback, reinterpret_cast<intptr_t>(this));
    if (module == nullptr) return false;
    record_ = module->Record();
    if (port_count_ == 0) {
        port_count_ = ReadPorts(record_, ports_);
        for (int32_t i = 0; i < port_count_; ++i) {
            const PortKind kind = ports_[i].kind;
            if (kind == PortKind::AudioIn && audio_in_ < 0) audio_in_ = i;
            if (kind == PortKind::AudioOut && audio_out_ < 0) audio_out_ = i;
            if (kind == PortKind::AudioIn || kind == PortKind::AudioOut ||
                kind == PortKind::Sample) {
                pin_buffer_[i] = new (std::nothrow) float[kBlock]();
                if (pin_buffer_[i] == nullptr) return false;
            }
        }
    }
    record_->dispatch(record_, OP_SET_SAMPLE_RATE, 0, 0, nullptr, static_cast<float>(rate_));
    record_->dispatch(record_, OP_SET_BLOCK_SIZE, 0, kBlock, nullptr, 0.0f);
    BindPins();
    WriteSettings();
    record_->dispatch(record_, OP_OPEN, 0, 0, nullptr, 0.0f);
    clock_ = 0;
    statuses_sent_ = false;
    return true;
}

void Lv2Plugin::Close() {
    if (record_ == nullptr) return;
    record_->dispatch(record_, OP_CLOSE, 0, 0, nullptr, 0.0f);
    record_ = nullptr;
}

// Every sample pin's variable gets the address of its buffer, filled with the default; the
// audio buffers start silent.
void Lv2Plugin::BindPins() {
    for (int32_t i = 0; i < port_count_; ++i) {
        Port& port = ports_[i];
        filled_[i] = false;
        if (pin_buffer_[i] == nullptr) continue;
        const float initial =
            port.kind == PortKind::Sample ? qvpins::PinSampleOfFigure(port.initial) : 0.0f;
        for (int32_t k = 0; k < kBlock; ++k) pin_buffer_[i][k] = initial;
        if (port.kind == PortKind::Sample) {
            figure_[i] = static_cast<float>(port.initial);
            figure_bits_[i] = BitsOf(figure_[i]);
        }
        if (port.pin.value_ptr != nullptr) {
            // Written byte-wise: the variable is a float* inside the module object.
            memcpy(port.pin.value_ptr, &pin_buffer_[i], sizeof pin_buffer_[i]);
        }
    }
}

// The settings' values from the ports (the default where a port is not connected). Only the
// listed values of a choice reach the module.
void Lv2Plugin::WriteSettings() {
    for (int32_t i = 0; i < port_count_; ++i) {
        const Port& port = ports_[i];
        void* variable = port.pin.value_ptr;
        if (variable == nullptr) continue;
        const float value =
            port_data_[i] != nullptr ? *port_data_[i] : static_cast<float>(port.initial);
        const int64_t fallback = static_cast<int64_t>(port.initial);
        switch (port.kind) {
            case PortKind::Choice: {
                // The default goes in as it is (listed or not), any other value as the
                // nearest listed one.
                const int32_t chosen = value == static_cast<float>(port.initial)
                                           ? static_cast<int32_t>(fallback)
                                           : qvpins::NearestChoice(port.pin.extra_text, value,
                                                                   static_cast<int32_t>(fallback));
                const int16_t narrow = static_cast<int16_t>(
                    WholeValue(static_cast<float>(chosen), INT16_MIN, INT16_MAX, fallback));
                memcpy(variable, &narrow, sizeof narrow);
                break;
            }
            case PortKind::Flag: {
                const uint8_t flag = WholeValue(value, 0, 1, fallback) != 0 ? 1 : 0;
                memcpy(variable, &flag, sizeof flag);
                break;
            }
            case PortKind::Word32: {
                const uint32_t word =
                    static_cast<uint32_t>(WholeValue(value, 0, UINT32_MAX, fallback));
                memcpy(variable, &word, sizeof word);
                break;
            }
            default:
                break;
        }
    }
}

// The statuses the modular host announces before the first block: the audio input running,
// every other sample input static.
void Lv2Plugin::SendInitialStatuses() {
    statuses_sent_ = true;
    for (int32_t i = 0; i < port_count_; ++i) {
        const PortKind kind = ports_[i].kind;
        if (kind != PortKind::AudioIn && kind != PortKind::Sample) continue;
        QVEvent event;
        memset(&event, 0, sizeof event);
        event.time_stamp = clock_;
        event.type = EVT_PIN_STATUS;
        event.value1 = kind == PortKind::AudioIn ? PIN_RUNNING : PIN_STATIC;
        event.pointer = i;
        record_->event(record_->object, &event);
    }
}

void Lv2Plugin::Connect(uint32_t port, void* data) {
    if (port < static_cast<uint32_t>(port_count_)) port_data_[port] = static_cast<float*>(data);
}

void Lv2Plugin::Activate() {
    if (!deactivated_) return;
    deactivated_ = false;
    Close();
    Open();
}

void Lv2Plugin::Run(uint32_t frames) {
    if (record_ == nullptr) return;
    WriteSettings();
    if (!statuses_sent_) SendInitialStatuses();
    // The control ports hold one value for the whole run.
    for (int32_t i = 0; i < port_count_; ++i) {
        if (ports_[i].kind != PortKind::Sample || port_data_[i] == nullptr) continue;
        const float figure = *port_data_[i];
        if (BitsOf(figure) == figure_bits_[i]) continue;
        figure_[i] = figure;
        figure_bits_[i] = BitsOf(figure);
        filled_[i] = false;
    }
    const float* in = audio_in_ >= 0 ? port_data_[audio_in_] : nullptr;
    float* out = audio_out_ >= 0 ? const_cast<float*>(port_data_[audio_out_]) : nullptr;
    uint32_t done = 0;
    while (done < frames) {
        const int32_t n = static_cast<int32_t>(
            frames - done < static_cast<uint32_t>(kBlock) ? frames - done : kBlock);
        for (int32_t i = 0; i < port_count_; ++i) {
            if (ports_[i].kind != PortKind::Sample || filled_[i]) continue;
            const float sample = qvpins::PinSampleOfFloatFigure(figure_[i]);
            for (int32_t k = 0; k < kBlock; ++k) pin_buffer_[i][k] = sample;
            filled_[i] = true;
        }
        if (audio_in_ >= 0) {
            if (in != nullptr) {
                memcpy(pin_buffer_[audio_in_], in + done, sizeof(float) * n);
            } else {
                memset(pin_buffer_[audio_in_], 0, sizeof(float) * n);
            }
        }
        record_->process(record_->object, 0, n);
        if (out != nullptr && audio_out_ >= 0) {
            memcpy(out + done, pin_buffer_[audio_out_], sizeof(float) * n);
        }
        clock_ += static_cast<uint32_t>(n);
        done += static_cast<uint32_t>(n);
    }
}

intptr_t QV_CDECL Lv2Plugin::Callback(QVModuleRecord* record, int32_t opcode, int32_t index,
                                      int32_t, void*, float) {
    if (record == nullptr) return 0;
    const Lv2Plugin* self = reinterpret_cast<const Lv2Plugin*>(record->host_value);
    if (self == nullptr) return 0;
    switch (opcode) {
        case HOST_PIN_COUNT:
            return self->port_count_;
        case HOST_SAMPLE_CLOCK:
            return static_cast<intptr_t>(self->clock_);
        case HOST_PIN_BUFFER:
            if (index < 0 || index >= self->port_count_) return 0;
            return reinterpret_cast<intptr_t>(self->pin_buffer_[index]);
        default:
            return 0;
    }
}

}  // namespace qvlv2
