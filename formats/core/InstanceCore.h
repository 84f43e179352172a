// One plug-in instance of a kit module, whatever the plug-in format: the core plays the modular
// host's part over the instance record, and each format's adapter (LV2, the browser's worklet,
// and the formats to come) is a thin layer over it.
//
// Each activation creates a module instance through the kit's factory, sets the sample rate and
// block size, binds every pin (a buffer of its own for each sample pin, the value for each
// setting), opens it, and per run writes the ports' values into the pins and calls the record's
// process entry in blocks; deactivation and destruction send OP_CLOSE.
//
// Ports (PortTable.h): control ports speak the host's scale, so a sample pin's buffer gets the
// port's value / 10 for every frame; a choice port's value is written as the nearest listed
// choice (as the modular host only ever writes listed values), except that the pin's default
// goes in as it is (the pin rules' default, listed or not) and NaN gives the default; a flag is
// on for a value above 0. Audio is copied into the input pin's buffer before the module runs
// and out of every output pin's buffer after, so the host may hand the same buffer for both (in
// place). One port more than the pins, the last, is the bypass: processing while it is above 0,
// with the crossfade of BypassFade.h.
//
// Rebuilds. Some pins make the module rebuild its buffers when their value changes inside the
// process entry ("rebuild pins", named by the build: the delay's "Oversample"). The instance
// that runs never sees such a change: a run that finds one asks its RebuildService for a fresh
// instance opened with the new values and goes on with the running instance meanwhile; the
// fresh one is swapped in at the start of the first run after it is ready, and the old one is
// closed by the service's next round. So a change lands a little later than it was made, and
// never with a wait: the sound goes on, with the old factor, until the new one is ready.
//
// The first run after an activation is the exception, for hosts that write their controls only
// after activate() (lv2file connects every port only then):
// - a rebuild port that is not connected at activation gets an instance opened ahead for each of
//   its listed values (every combination, up to kMaxPrebuilt; the lines' memory is not touched
//   until used), and the first run takes the one its ports ask for: the controls apply from the
//   first sample, with no wait, on any machine; the others are closed by the service;
// - a rebuild port that is connected at activation and changed before the first run makes that
//   run wait for the fresh instance, boundedly: a builder that has not started while the run
//   spent half its duration spinning (of at least one block, kBlock frames) cannot run beside
//   the audio thread (that thread at SCHED_FIFO on the only CPU), so the run gives up then,
//   still returning within its duration, and the change lands a few runs later. The half is
//   counted in the run's own spins, not on the clock, so that a busy machine running other
//   threads meanwhile does not cut the builder's chance short; a builder that has started is
//   waited for up to a distant backstop (a quarter of a second).
//
// Real time: Run allocates nothing, frees nothing, takes no lock and makes at most one system
// call, the service's wake-up post when a rebuild is asked for (see HelperThread.h). The first
// run's bounded wait reads the monotonic clock (no system call where the C library reads it in
// user space, as on x86_64 Linux).
//
// Threads: Create, Connect before the first run, Activate, Deactivate and destruction on the
// host's main thread; Run and Connect on the audio thread; Service on the service's thread.
#ifndef QV_CORE_INSTANCE_CORE_H
#define QV_CORE_INSTANCE_CORE_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "BypassFade.h"
#include "PortTable.h"
#include "QVTypes.h"

class QVModule_base;

namespace qvcore {

class RebuildService;

/// At most this many pins may be rebuild pins.
constexpr int32_t kMaxRebuildPins = 8;
/// At most this many instances are opened ahead for rebuild ports not connected at activation.
constexpr int32_t kMaxPrebuilt = 16;

class InstanceCore {
public:
    /// Frames per call of the process entry (and the block size the module is told).
    static constexpr int32_t kBlock = 512;

    /// A new core at `rate`, with a module instance opened at the pins' defaults, or null when
    /// the module or memory refuses. `rebuild_pins` is a comma-separated list of pin names (may
    /// be null or empty).
    static InstanceCore* Create(double rate, const char* rebuild_pins = nullptr);
    /// Deactivates (if active) and frees the core's buffers. Detach from the helper thread
    /// first, if attached.
    ~InstanceCore();
    InstanceCore(const InstanceCore&) = delete;
    InstanceCore& operator=(const InstanceCore&) = delete;

    /// Who builds fresh instances; null (the default) when the caller services the core
    /// itself (NeedsService, Service) between runs. Set before the first activation.
    void SetService(RebuildService* service);

    void Connect(uint32_t port, void* data);
    /// Opens a fresh module instance with the connected ports' values (the defaults for ports
    /// not connected yet), unless the one open is unused and has exactly those values. A second
    /// Activate without a Deactivate between does nothing.
    void Activate();
    /// Closes every module instance; a run before the next Activate gives silence.
    void Deactivate();
    /// Processes `frames` frames (any count, 0 included) in blocks of at most kBlock.
    void Run(uint32_t frames);

    /// The module's pins as ports; the bypass port (index PortCount()) is not among them.
    int32_t PortCount() const { return port_count_; }
    const Port& PortAt(int32_t index) const { return ports_[index]; }
    /// Index of the bypass port.
    uint32_t EnabledPort() const { return static_cast<uint32_t>(port_count_); }
    /// True when the core has rebuild pins (and so needs a service to change them).
    bool Rebuilds() const { return rebuild_count_ > 0; }

    /// True when Service() has work: an instance to build or one to close.
    bool NeedsService() const;
    /// One round of the service's work (never on the audio thread: it allocates and frees):
    /// closes a retired instance and builds the asked-for one. True when it built.
    bool Service();

private:
    struct Engine;
    friend class HelperThread;

    InstanceCore();
    void ReadPortTable(QVModuleRecord* record, const char* rebuild_pins);
    Engine* OpenEngine(const float* values, QVModule_base* module);
    void CloseEngine(Engine* engine);
    void BindPins(Engine& engine, const float* values);
    void WriteSettings(Engine& engine, const float* values, bool rebuild_too);
    void SendInitialStatuses(Engine& engine);
    void RunBlocks(Engine& engine, uint32_t frames);
    void Crossfade(uint32_t offset, int32_t frames);
    void Silence(uint32_t frames);
    float PortValue(int32_t port) const;
    bool Processing() const;
    void SnapshotControls(float* values) const;
    bool RebuildValuesDiffer(const Engine& engine) const;
    void RequestFresh();
    void PostWork();
    void TakeFresh();
    void WaitForFresh(uint32_t frames);
    void Prebuild(const float* values);
    void TakePrebuilt();
    void ClosePrebuilt();

    static intptr_t QV_CDECL Callback(QVModuleRecord* record, int32_t opcode, int32_t index,
                                      int32_t value, void* ptr, float opt);

    double rate_ = 44100.0;
    Port ports_[kMaxPorts];
    int32_t port_count_ = 0;
    int32_t rebuild_port_[kMaxRebuildPins] = {};
    int32_t rebuild_count_ = 0;
    const float* port_data_[kMaxPorts + 1] = {};
    int32_t audio_in_ = -1;

    Engine* running_ = nullptr;  // touched by runs only, between Activate and Deactivate
    bool active_ = false;
    bool first_run_ = true;  // the first run since Activate (or Create) may wait, see Run
    double spins_per_microsecond_ = 1.0;  // of the first run's wait loop (WaitForFresh)

    BypassFade fade_;
    float dry_[kBlock] = {};

    // The exchange with the service. state_: kIdle, kAsked (request_ holds the control values),
    // kBuilding, kReady (fresh_ holds the instance). retired_ holds an instance for the service
    // to close; a run fills it only when it is empty. posted_: a post is on its way and the
    // service has not started its round yet, so a run need not post again.
    enum : int { kIdle, kAsked, kBuilding, kReady };
    std::atomic<int> state_{kIdle};
    std::atomic<float> request_[kMaxPorts] = {};
    std::atomic<Engine*> fresh_{nullptr};
    std::atomic<Engine*> retired_{nullptr};
    std::atomic<bool> posted_{false};
    // Instances opened by Activate for rebuild ports it found unconnected, one for each
    // combination of their listed values; the first run takes the one the ports then ask for.
    // Touched by Activate, Deactivate and the first run; once that run has set
    // prebuilt_spent_, by the service, which closes them.
    Engine* prebuilt_[kMaxPrebuilt] = {};
    std::atomic<bool> prebuilt_spent_{false};
    RebuildService* service_ = nullptr;
    // Serialises Service with Activate, Deactivate and destruction (never taken by a run).
    pthread_mutex_t service_lock_ = PTHREAD_MUTEX_INITIALIZER;
    InstanceCore* helper_next_ = nullptr;  // the helper thread's list of attached cores
};

}  // namespace qvcore

#endif  // QV_CORE_INSTANCE_CORE_H
