// The adapter of Lv2Plugin.h.
#include "Lv2Plugin.h"

#include <string.h>
#include <time.h>

#include <cmath>
#include <new>

#include "HostBinding.h"
#include "PinRules.h"
#include "QVFactory.h"
#include "QVModule_base.h"

namespace qvlv2 {

// One module instance and what the adapter keeps for it: the addresses of its pin variables
// (they differ from instance to instance), a buffer for each sample pin, the figure last written
// into each control pin, its sample clock, and the rebuild pins' values it was opened with.
struct Lv2Plugin::Engine final : qvbind::HostAnswers {
    Lv2Plugin* owner = nullptr;
    QVModuleRecord* record = nullptr;
    void* variable[kMaxPorts] = {};
    float* buffer[kMaxPorts] = {};  // kBlock floats for each sample pin
    uint32_t figure_bits[kMaxPorts] = {};
    bool filled[kMaxPorts] = {};
    int32_t rebuild_value[kMaxRebuildPins] = {};
    uint32_t opened_bits[kMaxPorts] = {};  // the control values it was opened with
    uint32_t clock = 0;
    bool statuses_sent = false;
    bool ran = false;

    virtual ~Engine() {
        for (float*& b : buffer) {
            delete[] b;
            b = nullptr;
        }
    }

    // What the module's requests are answered with.
    int32_t PinCount() override { return owner->port_count_; }
    uint32_t SampleClock() override { return clock; }
    float* PinBuffer(int32_t index) override {
        return index >= 0 && index < owner->port_count_ ? buffer[index] : nullptr;
    }
};

namespace {

uint32_t BitsOf(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

bool IsSamplePin(PortKind kind) {
    return kind == PortKind::AudioIn || kind == PortKind::AudioOut || kind == PortKind::Sample;
}

// The value a choice pin gets for a host value: the default as it is (listed or not), any other
// value as the nearest listed one, held to 16 bits.
int16_t ChoiceOf(const Port& port, float value) {
    const int32_t fallback = static_cast<int32_t>(port.initial);
    const int32_t chosen = value == static_cast<float>(port.initial)
                               ? fallback
                               : qvpins::NearestChoice(port.pin.extra_text, value, fallback);
    if (chosen < INT16_MIN) return INT16_MIN;
    if (chosen > INT16_MAX) return INT16_MAX;
    return static_cast<int16_t>(chosen);
}

// A hint to the processor inside a spin-wait.
inline void SpinPause() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

bool SameName(const char* list_item, size_t length, const char* name) {
    return name != nullptr && strlen(name) == length && strncmp(list_item, name, length) == 0;
}

}  // namespace

Lv2Plugin* Lv2Plugin::Create(double rate, const char* rebuild_pins, bool own_thread) {
    Lv2Plugin* plugin = new (std::nothrow) Lv2Plugin();
    if (plugin == nullptr) return nullptr;
    plugin->rate_ = rate;
    plugin->own_thread_ = own_thread;
    plugin->step_ = static_cast<float>(1.0 / std::ceil(kCrossfadeSeconds * rate));
    QVModule_base* module = QVCreateModule(&Lv2Plugin::Callback, 0);
    if (module == nullptr) {
        delete plugin;
        return nullptr;
    }
    plugin->ReadPortTable(module->Record(), rebuild_pins);
    // Opened now with the defaults, so that even a host that runs without activating gets
    // sound; Activate opens a fresh one unless this one is unused and has the ports' values.
    float values[kMaxPorts];
    plugin->SnapshotControls(values);
    plugin->running_ = plugin->OpenEngine(values, module);
    if (plugin->running_ == nullptr) {
        delete plugin;
        return nullptr;
    }
    return plugin;
}

Lv2Plugin::~Lv2Plugin() {
    Deactivate();
    CloseEngine(running_);
}

// The port table from the first instance's pin descriptions (before it is opened).
void Lv2Plugin::ReadPortTable(QVModuleRecord* record, const char* rebuild_pins) {
    port_count_ = ReadPorts(record, ports_);
    for (int32_t i = 0; i < port_count_; ++i) {
        if (ports_[i].kind == PortKind::AudioIn && audio_in_ < 0) audio_in_ = i;
    }
    const char* item = rebuild_pins != nullptr ? rebuild_pins : "";
    while (*item != '\0' && rebuild_count_ < kMaxRebuildPins) {
        const char* comma = strchr(item, ',');
        const size_t length = comma != nullptr ? static_cast<size_t>(comma - item) : strlen(item);
        for (int32_t i = 0; i < port_count_; ++i) {
            if (ports_[i].kind == PortKind::Choice && SameName(item, length, ports_[i].pin.name)) {
                rebuild_port_[rebuild_count_++] = i;
                break;
            }
        }
        item += comma != nullptr ? length + 1 : length;
    }
}

// A fresh, opened instance with the control values `values` (one per port; the defaults where
// a port was not connected), from `module` when given (created with a null host value), else
// from a new one. Null when the module or memory refuses. Not for the audio thread.
Lv2Plugin::Engine* Lv2Plugin::OpenEngine(const float* values, QVModule_base* module) {
    Engine* engine = new (std::nothrow) Engine();
    if (module == nullptr) module = QVCreateModule(&Lv2Plugin::Callback, 0);
    if (module == nullptr || engine == nullptr) {
        if (module != nullptr) {
            module->Record()->dispatch(module->Record(), OP_CLOSE, 0, 0, nullptr, 0.0f);
        }
        delete engine;
        return nullptr;
    }
    engine->owner = this;
    engine->record = module->Record();
    QVModuleRecord* record = engine->record;
    record->host_value = reinterpret_cast<intptr_t>(engine);
    for (int32_t i = 0; i < port_count_; ++i) {
        engine->opened_bits[i] = BitsOf(values[i]);
        if (!IsSamplePin(ports_[i].kind)) continue;
        engine->buffer[i] = new (std::nothrow) float[kBlock]();
        if (engine->buffer[i] == nullptr) {
            CloseEngine(engine);
            return nullptr;
        }
    }
    for (int32_t i = 0; i < port_count_; ++i) {
        // This instance's variables: the same pins at other addresses.
        QVPinProperties pin;
        if (qvbind::DescribePin(record, i, &pin)) engine->variable[i] = pin.value_ptr;
    }
    record->dispatch(record, OP_SET_SAMPLE_RATE, 0, 0, nullptr, static_cast<float>(rate_));
    record->dispatch(record, OP_SET_BLOCK_SIZE, 0, kBlock, nullptr, 0.0f);
    BindPins(*engine, values);
    WriteSettings(*engine, values, true);
    record->dispatch(record, OP_OPEN, 0, 0, nullptr, 0.0f);
    return engine;
}

void Lv2Plugin::CloseEngine(Engine* engine) {
    if (engine == nullptr) return;
    engine->record->dispatch(engine->record, OP_CLOSE, 0, 0, nullptr, 0.0f);
    delete engine;
}

// Every sample pin's variable gets the address of its buffer, filled with the control's value;
// the audio buffers start silent.
void Lv2Plugin::BindPins(Engine& engine, const float* values) {
    for (int32_t i = 0; i < port_count_; ++i) {
        if (engine.buffer[i] == nullptr) continue;
        float initial = 0.0f;
        if (ports_[i].kind == PortKind::Sample) {
            initial = qvpins::PinSampleOfFloatFigure(values[i]);
            engine.figure_bits[i] = BitsOf(values[i]);
            engine.filled[i] = true;
        }
        for (int32_t k = 0; k < kBlock; ++k) engine.buffer[i][k] = initial;
        if (engine.variable[i] != nullptr)
            qvbind::BindSampleBuffer(engine.variable[i], engine.buffer[i]);
    }
}

// The settings' values. Only the listed values of a choice reach the module. The rebuild pins
// keep the values the instance was opened with unless `rebuild_too`.
void Lv2Plugin::WriteSettings(Engine& engine, const float* values, bool rebuild_too) {
    for (int32_t i = 0; i < port_count_; ++i) {
        const Port& port = ports_[i];
        void* variable = engine.variable[i];
        if (variable == nullptr) continue;
        const float value = values != nullptr ? values[i] : PortValue(i);
        switch (port.kind) {
            case PortKind::Choice: {
                int16_t narrow = ChoiceOf(port, value);
                for (int32_t r = 0; r < rebuild_count_; ++r) {
                    if (rebuild_port_[r] != i) continue;
                    if (rebuild_too) engine.rebuild_value[r] = narrow;
                    narrow = static_cast<int16_t>(engine.rebuild_value[r]);
                }
                qvbind::WriteSetting(variable, DT_CHOICE, static_cast<uint16_t>(narrow));
                break;
            }
            case PortKind::Flag:
                qvbind::WriteSetting(
                    variable, DT_FLAG,
                    qvpins::FlagOfValue(value, static_cast<uint8_t>(port.initial != 0.0)));
                break;
            case PortKind::Word32:
                qvbind::WriteSetting(
                    variable, DT_WORD32,
                    qvpins::Word32OfValue(value, static_cast<uint32_t>(port.initial)));
                break;
            default:
                break;
        }
    }
}

// The statuses the modular host announces before the first block: the audio input running,
// every other sample input static.
void Lv2Plugin::SendInitialStatuses(Engine& engine) {
    engine.statuses_sent = true;
    for (int32_t i = 0; i < port_count_; ++i) {
        const PortKind kind = ports_[i].kind;
        if (kind != PortKind::AudioIn && kind != PortKind::Sample) continue;
        QVEvent event = qvbind::PinStatusEvent(
            engine.clock, i, kind == PortKind::AudioIn ? PIN_RUNNING : PIN_STATIC);
        engine.record->event(engine.record->object, &event);
    }
}

// A control port's value (its default when it is not connected); 0 for the other ports.
float Lv2Plugin::PortValue(int32_t port) const {
    const PortKind kind = ports_[port].kind;
    if (kind == PortKind::AudioIn || kind == PortKind::AudioOut ||
        kind == PortKind::OutputControl) {
        return 0.0f;
    }
    return port_data_[port] != nullptr ? *port_data_[port]
                                       : static_cast<float>(ports_[port].initial);
}

void Lv2Plugin::SnapshotControls(float* values) const {
    for (int32_t i = 0; i < port_count_; ++i) values[i] = PortValue(i);
}

void Lv2Plugin::Connect(uint32_t port, void* data) {
    if (port <= static_cast<uint32_t>(port_count_)) port_data_[port] = static_cast<float*>(data);
}

void Lv2Plugin::Activate() {
    if (active_) return;
    float values[kMaxPorts];
    SnapshotControls(values);
    bool unchanged = running_ != nullptr && !running_->ran;
    for (int32_t i = 0; unchanged && i < port_count_; ++i) {
        unchanged = BitsOf(values[i]) == running_->opened_bits[i];
    }
    if (!unchanged) {
        CloseEngine(running_);
        running_ = OpenEngine(values, nullptr);
    }
    wet_gain_ = port_data_[port_count_] == nullptr || *port_data_[port_count_] > 0.0f ? 1.0f : 0.0f;
    state_.store(kIdle);
    stop_.store(false);
    active_ = true;
    first_run_ = true;
    if (rebuild_count_ > 0 && own_thread_) builder_ = std::thread(&Lv2Plugin::Builder, this);
}

void Lv2Plugin::Deactivate() {
    if (!active_) return;
    active_ = false;
    stop_.store(true);
    if (builder_.joinable()) builder_.join();
    CloseEngine(fresh_.exchange(nullptr));
    CloseEngine(retired_.exchange(nullptr));
    CloseEngine(running_);
    running_ = nullptr;
    state_.store(kIdle);
}

bool Lv2Plugin::ChangePending() const {
    return state_.load() != kIdle;
}

int32_t Lv2Plugin::RunningRebuildValue(int32_t which) const {
    return running_ != nullptr ? running_->rebuild_value[which] : 0;
}

// The adapter's thread: closes what run() retired and builds what run() asked for. It polls,
// so that run() never has to wake it with a system call.
void Lv2Plugin::Builder() {
    while (!stop_.load()) {
        if (Service()) continue;
        const struct timespec pause = {0, kPollMilliseconds * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

bool Lv2Plugin::NeedsService() const {
    return state_.load() == kAsked || retired_.load() != nullptr;
}

bool Lv2Plugin::Service() {
    CloseEngine(retired_.exchange(nullptr));
    int asked = kAsked;
    if (!state_.compare_exchange_strong(asked, kBuilding)) return false;
    float values[kMaxPorts];
    for (int32_t i = 0; i < port_count_; ++i) values[i] = request_[i].load();
    Engine* engine = OpenEngine(values, nullptr);
    // What run() retired while this one was built goes first, so that the slot is free when
    // run() swaps.
    CloseEngine(retired_.exchange(nullptr));
    if (engine != nullptr) {
        fresh_.store(engine);
        state_.store(kReady);
    } else {
        state_.store(kIdle);  // no memory: the running instance stays
    }
    return true;
}

bool Lv2Plugin::RebuildValuesDiffer(const Engine& engine) const {
    for (int32_t r = 0; r < rebuild_count_; ++r) {
        const int32_t port = rebuild_port_[r];
        if (ChoiceOf(ports_[port], PortValue(port)) != engine.rebuild_value[r]) return true;
    }
    return false;
}

// Asks the thread for an instance opened with the ports' present values.
void Lv2Plugin::RequestFresh() {
    for (int32_t i = 0; i < port_count_; ++i) request_[i].store(PortValue(i));
    state_.store(kAsked);
}

// At a block boundary: a ready instance with the wanted values replaces the running one; one
// that a later change made stale is retired and asked for anew.
void Lv2Plugin::TakeFresh() {
    if (state_.load() != kReady || retired_.load() != nullptr) return;
    Engine* fresh = fresh_.exchange(nullptr);
    if (RebuildValuesDiffer(*fresh)) {
        retired_.store(fresh);
        RequestFresh();
        return;
    }
    retired_.store(running_);
    running_ = fresh;
    state_.store(kIdle);
}

void Lv2Plugin::Run(uint32_t frames) {
    if (rebuild_count_ > 0) {
        TakeFresh();
        if (running_ != nullptr && state_.load() == kIdle && RebuildValuesDiffer(*running_)) {
            RequestFresh();
        }
        // A host that sets its controls only after activate (lv2file does) gets them from the
        // first sample, as the module would: the first run waits for the fresh instance,
        // before anything has been heard. Later changes never wait.
        if (first_run_ && active_ && own_thread_ && state_.load() != kIdle) {
            int state = state_.load();
            while (state == kAsked || state == kBuilding) {
                SpinPause();
                state = state_.load();
            }
            TakeFresh();
        }
        first_run_ = false;
    }
    if (running_ == nullptr) {
        for (int32_t i = 0; i < port_count_; ++i) {
            if (ports_[i].kind != PortKind::AudioOut || port_data_[i] == nullptr) continue;
            memset(const_cast<float*>(port_data_[i]), 0, sizeof(float) * frames);
        }
        return;
    }
    RunBlocks(*running_, frames);
}

// The bypass crossfade over one block of the main output (every other output fades to
// silence): the module's output times wet_gain_ plus the dry input times the rest. When the
// gain is 1 and stays 1 the module's output passes untouched.
void Lv2Plugin::Crossfade(uint32_t offset, int32_t frames) {
    const float* enabled = port_data_[port_count_];
    const float target = enabled == nullptr || *enabled > 0.0f ? 1.0f : 0.0f;
    if (wet_gain_ == 1.0f && target == 1.0f) return;
    bool main_output = true;
    for (int32_t i = 0; i < port_count_; ++i) {
        if (ports_[i].kind != PortKind::AudioOut || port_data_[i] == nullptr) continue;
        float* out = const_cast<float*>(port_data_[i]) + offset;
        float gain = wet_gain_;
        for (int32_t k = 0; k < frames; ++k) {
            if (target > gain) gain = std::fmin(gain + step_, 1.0f);
            if (target < gain) gain = std::fmax(gain - step_, 0.0f);
            const float dry = main_output ? dry_[k] : 0.0f;
            out[k] = static_cast<float>(static_cast<double>(out[k]) * gain +
                                        static_cast<double>(dry) * (1.0 - gain));
        }
        if (main_output) wet_gain_ = gain;
        main_output = false;
    }
    if (main_output) wet_gain_ = target;  // no output connected: the fade is over at once
}

void Lv2Plugin::RunBlocks(Engine& engine, uint32_t frames) {
    engine.ran = true;
    WriteSettings(engine, nullptr, false);
    if (!engine.statuses_sent) SendInitialStatuses(engine);
    // The control ports hold one value for the whole run.
    for (int32_t i = 0; i < port_count_; ++i) {
        if (ports_[i].kind != PortKind::Sample || port_data_[i] == nullptr) continue;
        const uint32_t bits = BitsOf(*port_data_[i]);
        if (bits == engine.figure_bits[i]) continue;
        engine.figure_bits[i] = bits;
        engine.filled[i] = false;
    }
    const float* in = audio_in_ >= 0 ? port_data_[audio_in_] : nullptr;
    uint32_t done = 0;
    while (done < frames) {
        const int32_t n = static_cast<int32_t>(
            frames - done < static_cast<uint32_t>(kBlock) ? frames - done : kBlock);
        for (int32_t i = 0; i < port_count_; ++i) {
            if (ports_[i].kind != PortKind::Sample || engine.filled[i]) continue;
            float figure;
            memcpy(&figure, &engine.figure_bits[i], sizeof figure);
            const float sample = qvpins::PinSampleOfFloatFigure(figure);
            for (int32_t k = 0; k < kBlock; ++k) engine.buffer[i][k] = sample;
            engine.filled[i] = true;
        }
        if (in != nullptr) {
            memcpy(dry_, in + done, sizeof(float) * n);
        } else {
            memset(dry_, 0, sizeof(float) * n);
        }
        if (audio_in_ >= 0) memcpy(engine.buffer[audio_in_], dry_, sizeof(float) * n);
        engine.record->process(engine.record->object, 0, n);
        for (int32_t i = 0; i < port_count_; ++i) {
            if (ports_[i].kind != PortKind::AudioOut || port_data_[i] == nullptr) continue;
            memcpy(const_cast<float*>(port_data_[i]) + done, engine.buffer[i], sizeof(float) * n);
        }
        Crossfade(done, n);
        engine.clock += static_cast<uint32_t>(n);
        done += static_cast<uint32_t>(n);
    }
}

intptr_t QV_CDECL Lv2Plugin::Callback(QVModuleRecord* record, int32_t opcode, int32_t index,
                                      int32_t, void*, float) {
    if (record == nullptr) return 0;
    Engine* engine = reinterpret_cast<Engine*>(record->host_value);
    if (engine == nullptr) return 0;
    return qvbind::AnswerRequest(*engine, opcode, index);
}

}  // namespace qvlv2
