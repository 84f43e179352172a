// The instance core of InstanceCore.h.
#include "InstanceCore.h"

#include <string.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <new>

#include "HostBinding.h"
#include "PinRules.h"
#include "QVFactory.h"
#include "QVModule_base.h"
#include "RebuildService.h"

namespace qvcore {

// One module instance and what the adapter keeps for it: the addresses of its pin variables
// (they differ from instance to instance), a buffer for each sample pin, the figure last written
// into each control pin, its sample clock, and the rebuild pins' values it was opened with.
struct InstanceCore::Engine final : qvbind::HostAnswers {
    InstanceCore* owner = nullptr;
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

// How long the first run waits at most for a builder that has started.
constexpr int64_t kBuildBackstopNanos = 250000000;
// The most spins one try of the wait loop's measurement takes.
constexpr double kMaxCalibrationSpins = 1.0e8;

// The monotonic clock in nanoseconds (read in user space where the C library can).
int64_t MonotonicNanos() {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;  // no clock: the spins bound alone
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Spins of the first run's wait loop per microsecond on this machine, measured once: the fastest
// of three tries of a millisecond, so that a try in which other threads ran does not count.
// The loop measured is the wait's own: a clock read, a pause and two atomic loads.
double MeasureSpinsPerMicrosecond() {
    static std::atomic<double> measured{0.0};
    const double known = measured.load();
    if (known > 0.0) return known;
    std::atomic<int> probe{0};
    std::atomic<bool> other{false};
    double best = 1.0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int64_t start = MonotonicNanos();
        int64_t now = start;
        double spins = 0.0;
        // The cap ends a try on a system without a clock.
        while (now - start < 1000000 && spins < kMaxCalibrationSpins) {
            SpinPause();
            spins += 1.0;
            if (!other.load() && probe.load() == 1) break;
            now = MonotonicNanos();
        }
        if (now <= start) continue;
        const double rate = spins / (static_cast<double>(now - start) / 1000.0);
        if (rate > best) best = rate;
    }
    measured.store(best);
    return best;
}

bool SameName(const char* list_item, size_t length, const char* name) {
    return name != nullptr && strlen(name) == length && strncmp(list_item, name, length) == 0;
}

}  // namespace

InstanceCore::InstanceCore() = default;

InstanceCore* InstanceCore::Create(double rate, const char* rebuild_pins) {
    InstanceCore* core = new (std::nothrow) InstanceCore();
    if (core == nullptr) return nullptr;
    core->rate_ = rate;
    core->fade_.Reset(rate, true);
    QVModule_base* module = QVCreateModule(&InstanceCore::Callback, 0);
    if (module == nullptr) {
        delete core;
        return nullptr;
    }
    core->ReadPortTable(module->Record(), rebuild_pins);
    // Opened now with the defaults, so that even a host that runs without activating gets
    // sound; Activate opens a fresh one unless this one is unused and has the ports' values.
    float values[kMaxPorts];
    core->SnapshotControls(values);
    core->running_ = core->OpenEngine(values, module);
    if (core->running_ == nullptr) {
        delete core;
        return nullptr;
    }
    return core;
}

void InstanceCore::SetService(RebuildService* service) {
    service_ = service;
    // Only a run that can wait for a builder on another thread needs the wait loop's speed.
    if (service != nullptr && service->Concurrent() && rebuild_count_ > 0)
        spins_per_microsecond_ = MeasureSpinsPerMicrosecond();
}

InstanceCore::~InstanceCore() {
    Deactivate();
    CloseEngine(running_);
    pthread_mutex_destroy(&service_lock_);
}

// The port table from the first instance's pin descriptions (before it is opened).
void InstanceCore::ReadPortTable(QVModuleRecord* record, const char* rebuild_pins) {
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
InstanceCore::Engine* InstanceCore::OpenEngine(const float* values, QVModule_base* module) {
    Engine* engine = new (std::nothrow) Engine();
    if (module == nullptr) module = QVCreateModule(&InstanceCore::Callback, 0);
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

void InstanceCore::CloseEngine(Engine* engine) {
    if (engine == nullptr) return;
    engine->record->dispatch(engine->record, OP_CLOSE, 0, 0, nullptr, 0.0f);
    delete engine;
}

// Every sample pin's variable gets the address of its buffer, filled with the control's value;
// the audio buffers start silent.
void InstanceCore::BindPins(Engine& engine, const float* values) {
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
void InstanceCore::WriteSettings(Engine& engine, const float* values, bool rebuild_too) {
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
void InstanceCore::SendInitialStatuses(Engine& engine) {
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
float InstanceCore::PortValue(int32_t port) const {
    const PortKind kind = ports_[port].kind;
    if (kind == PortKind::AudioIn || kind == PortKind::AudioOut ||
        kind == PortKind::OutputControl) {
        return 0.0f;
    }
    return port_data_[port] != nullptr ? *port_data_[port]
                                       : static_cast<float>(ports_[port].initial);
}

void InstanceCore::SnapshotControls(float* values) const {
    for (int32_t i = 0; i < port_count_; ++i) values[i] = PortValue(i);
}

void InstanceCore::Connect(uint32_t port, void* data) {
    if (port <= static_cast<uint32_t>(port_count_)) port_data_[port] = static_cast<float*>(data);
}

void InstanceCore::Activate() {
    if (active_) return;
    pthread_mutex_lock(&service_lock_);
    float values[kMaxPorts];
    SnapshotControls(values);
    bool unchanged = running_ != nullptr && !running_->ran;
    for (int32_t i = 0; unchanged && i < port_count_; ++i) {
        unchanged = BitsOf(values[i]) == running_->opened_bits[i];
    }
    if (!unchanged) {
        // The new instance first: its buffers then come from memory the allocator has not
        // handed out before (fresh zero pages it need not clear), not from the old one's.
        Engine* fresh = OpenEngine(values, nullptr);
        CloseEngine(running_);
        running_ = fresh;
    }
    Prebuild(values);
    fade_.Settle(Processing());
    state_.store(kIdle);
    posted_.store(false);
    active_ = true;
    first_run_ = true;
    pthread_mutex_unlock(&service_lock_);
}

// For rebuild ports not connected yet: an instance for every combination of their listed
// values (the other ports at `values`), unless there are more than kMaxPrebuilt.
void InstanceCore::Prebuild(const float* values) {
    prebuilt_spent_.store(false);
    int32_t open_ports[kMaxRebuildPins];
    qvpins::Choice choices[kMaxRebuildPins][kMaxPrebuilt];
    int counts[kMaxRebuildPins];
    int32_t open_count = 0, combinations = 1;
    for (int32_t r = 0; r < rebuild_count_; ++r) {
        const int32_t port = rebuild_port_[r];
        if (port_data_[port] != nullptr) continue;
        counts[open_count] =
            qvpins::ParseChoices(ports_[port].pin.extra_text, choices[open_count], kMaxPrebuilt);
        if (counts[open_count] <= 0) return;
        combinations *= counts[open_count];
        if (combinations > kMaxPrebuilt) return;
        open_ports[open_count++] = port;
    }
    if (open_count == 0) return;
    float wanted[kMaxPorts];
    for (int32_t n = 0; n < combinations; ++n) {
        memcpy(wanted, values, sizeof(float) * static_cast<size_t>(port_count_));
        for (int32_t k = 0, rest = n; k < open_count; rest /= counts[k], ++k) {
            wanted[open_ports[k]] = static_cast<float>(choices[k][rest % counts[k]].value);
        }
        prebuilt_[n] = OpenEngine(wanted, nullptr);
    }
}

// The first run: the instance opened ahead whose rebuild values the ports ask for, if any,
// replaces the unused running one; every other one is left to the service to close.
void InstanceCore::TakePrebuilt() {
    for (Engine*& engine : prebuilt_) {
        if (engine == nullptr || running_ == nullptr || running_->ran) break;
        if (!RebuildValuesDiffer(*running_)) break;
        if (RebuildValuesDiffer(*engine)) continue;
        Engine* unused = running_;
        running_ = engine;
        engine = unused;
        break;
    }
    bool any = false;
    for (Engine* engine : prebuilt_) any = any || engine != nullptr;
    if (!any) return;
    prebuilt_spent_.store(true);
    PostWork();
}

void InstanceCore::ClosePrebuilt() {
    for (Engine*& engine : prebuilt_) {
        CloseEngine(engine);
        engine = nullptr;
    }
}

void InstanceCore::Deactivate() {
    if (!active_) return;
    pthread_mutex_lock(&service_lock_);
    active_ = false;
    ClosePrebuilt();
    CloseEngine(fresh_.exchange(nullptr));
    CloseEngine(retired_.exchange(nullptr));
    CloseEngine(running_);
    running_ = nullptr;
    state_.store(kIdle);
    pthread_mutex_unlock(&service_lock_);
}

bool InstanceCore::NeedsService() const {
    return state_.load() == kAsked || retired_.load() != nullptr || prebuilt_spent_.load();
}

// Closes what a run retired and builds what a run asked for. Under the service lock, so that an
// activation or deactivation never meets a half-built instance.
bool InstanceCore::Service() {
    pthread_mutex_lock(&service_lock_);
    posted_.store(false);  // from here on, new work needs a new post
    CloseEngine(retired_.exchange(nullptr));
    if (prebuilt_spent_.exchange(false)) ClosePrebuilt();
    int asked = kAsked;
    const bool building = active_ && state_.compare_exchange_strong(asked, kBuilding);
    if (building) {
        float values[kMaxPorts];
        for (int32_t i = 0; i < port_count_; ++i) values[i] = request_[i].load();
        Engine* engine = OpenEngine(values, nullptr);
        if (engine != nullptr) {
            fresh_.store(engine);
            state_.store(kReady);
        } else {
            state_.store(kIdle);  // no memory: the running instance stays
        }
    }
    pthread_mutex_unlock(&service_lock_);
    return building;
}

bool InstanceCore::RebuildValuesDiffer(const Engine& engine) const {
    for (int32_t r = 0; r < rebuild_count_; ++r) {
        const int32_t port = rebuild_port_[r];
        if (ChoiceOf(ports_[port], PortValue(port)) != engine.rebuild_value[r]) return true;
    }
    return false;
}

// Asks the service for an instance opened with the ports' present values.
void InstanceCore::RequestFresh() {
    for (int32_t i = 0; i < port_count_; ++i) request_[i].store(PortValue(i));
    state_.store(kAsked);
    PostWork();
}

// Tells the service there is work, unless a post is already on its way. A post the service did
// not take is made again by a later run.
void InstanceCore::PostWork() {
    if (service_ == nullptr || posted_.exchange(true)) return;
    if (!service_->Post(*this)) posted_.store(false);
}

// At a block boundary: a ready instance with the wanted values replaces the running one; one
// that a later change made stale is retired and asked for anew.
void InstanceCore::TakeFresh() {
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
    PostWork();  // the old instance is closed by the service's next round
}

// The first run after an activation waits for a fresh instance it asked for while it is built on
// another thread. A builder that has not started while this thread spun for half the run's
// duration (of at least one block, so that a host that runs a frame at a time still gives it a
// fair chance) is one that cannot run beside this thread (the audio thread at SCHED_FIFO on the
// only CPU): the run gives up then, and the other half of its time is left for its own work.
// The time is counted in spins of this thread, not on the clock, so that time in which a busy
// machine ran other threads (the builder among them) is not counted against the builder. A
// builder that has started is making progress and is waited for, up to a distant backstop.
void InstanceCore::WaitForFresh(uint32_t frames) {
    if (service_ == nullptr || !service_->Concurrent()) return;
    const uint32_t counted = frames > static_cast<uint32_t>(kBlock) ? frames : kBlock;
    const double start_spins = spins_per_microsecond_ * 0.5e6 * counted / rate_;
    const double backstop_spins = spins_per_microsecond_ * 1.0e-3 * kBuildBackstopNanos;
    const int64_t start = MonotonicNanos();
    double spins = 0.0;
    int state = state_.load();
    while (state == kAsked || state == kBuilding) {
        if (state == kAsked && spins >= start_spins) break;
        // The backstop, on the clock and in spins (which hold where no clock can be read).
        if (MonotonicNanos() - start >= kBuildBackstopNanos || spins >= backstop_spins) break;
        SpinPause();
        spins += 1.0;
        if (state == kAsked) PostWork();  // a post the service did not take
        state = state_.load();
    }
}

void InstanceCore::Run(uint32_t frames) {
    if (rebuild_count_ > 0) {
        if (first_run_) TakePrebuilt();
        TakeFresh();
        if (running_ != nullptr && state_.load() == kIdle && RebuildValuesDiffer(*running_)) {
            RequestFresh();
        } else if (NeedsService()) {
            PostWork();  // a post the service did not take
        }
        if (first_run_ && active_ && state_.load() != kIdle) WaitForFresh(frames);
        first_run_ = false;
        // Built already (a service that builds inside its post, or the first run's wait):
        // it plays from this run on.
        TakeFresh();
    }
    if (running_ == nullptr) {
        Silence(frames);
        return;
    }
    RunBlocks(*running_, frames);
}

void InstanceCore::Silence(uint32_t frames) {
    for (int32_t i = 0; i < port_count_; ++i) {
        if (ports_[i].kind != PortKind::AudioOut || port_data_[i] == nullptr) continue;
        memset(const_cast<float*>(port_data_[i]), 0, sizeof(float) * frames);
    }
}

// True while the bypass port asks for processing (unconnected: always).
bool InstanceCore::Processing() const {
    const float* enabled = port_data_[port_count_];
    return enabled == nullptr || *enabled > 0.0f;
}

// The bypass crossfade over one block of the outputs (see BypassFade.h): the main output
// blends with the dry input, every other output fades to silence.
void InstanceCore::Crossfade(uint32_t offset, int32_t frames) {
    const bool processing = Processing();
    if (fade_.Untouched(processing)) return;
    int32_t main_output = -1;
    for (int32_t i = 0; i < port_count_; ++i) {
        if (ports_[i].kind != PortKind::AudioOut || port_data_[i] == nullptr) continue;
        if (main_output < 0) {
            main_output = i;
            continue;
        }
        fade_.Other(const_cast<float*>(port_data_[i]) + offset, frames, processing);
    }
    if (main_output < 0) {
        fade_.Settle(processing);  // no output connected: the fade is over at once
        return;
    }
    fade_.Main(const_cast<float*>(port_data_[main_output]) + offset, dry_, frames, processing);
}

void InstanceCore::RunBlocks(Engine& engine, uint32_t frames) {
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

intptr_t QV_CDECL InstanceCore::Callback(QVModuleRecord* record, int32_t opcode, int32_t index,
                                         int32_t, void*, float) {
    if (record == nullptr) return 0;
    Engine* engine = reinterpret_cast<Engine*>(record->host_value);
    if (engine == nullptr) return 0;
    return qvbind::AnswerRequest(*engine, opcode, index);
}

}  // namespace qvcore
