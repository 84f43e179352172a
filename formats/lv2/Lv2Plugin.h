// One LV2 instance of a kit module: the adapter plays the modular host's part over the
// instance record. Each activation creates a module instance through the kit's factory, sets
// the sample rate and block size, binds every pin (a buffer of its own for each sample pin, the
// value for each setting), opens it, and per run writes the ports' values into the pins and
// calls the record's process entry in blocks; deactivate and cleanup send OP_CLOSE.
//
// Ports (see PortTable.h): control ports speak the host's scale, so a sample pin's buffer gets
// the port's value / 10 for every frame; a choice port's value is written as the nearest listed
// choice (as the modular host only ever writes listed values), except that the pin's default
// goes in as it is (the pin rules' default, listed or not) and NaN gives the default; a flag is
// on for a value above 0 (lv2:toggled). Audio is copied into the input pin's buffer before the
// module runs and out of every output pin's buffer after, so the host may hand the same buffer
// for both (in place). One port more than the pins, the last, is the bypass
// (lv2:enabled): see Run.
//
// Real time: some pins make the module rebuild its buffers when their value changes inside the
// process entry ("rebuild pins", named by the build: the delay's "Oversample"). The instance
// that runs never sees such a change: run() asks a thread of the adapter's own for a fresh
// instance opened with the new values, keeps running the old one meanwhile, and swaps the new
// one in at the start of the first run() after it is ready; the old one is closed on that
// thread. run() itself allocates nothing, frees nothing, takes no lock and makes no system
// call: it talks to the thread through atomics only, and the thread polls them.
#ifndef QV_LV2_LV2_PLUGIN_H
#define QV_LV2_LV2_PLUGIN_H

#include <stdint.h>

#include <atomic>
#include <thread>

#include "PortTable.h"
#include "QVTypes.h"

class QVModule_base;

namespace qvlv2 {

/// At most this many pins may be rebuild pins.
constexpr int32_t kMaxRebuildPins = 8;

class Lv2Plugin {
public:
    /// Frames per call of the process entry (and the block size the module is told).
    static constexpr int32_t kBlock = 512;
    /// The bypass crossfade's length in seconds (a straight line from one end to the other).
    static constexpr double kCrossfadeSeconds = 0.005;
    /// How often the adapter's thread looks for work, in milliseconds.
    static constexpr int kPollMilliseconds = 1;

    /// A new instance at `rate`, with a module instance opened at the pins' defaults, or null
    /// when the module or memory refuses. `rebuild_pins` is a comma-separated list of pin names
    /// (may be null or empty). Without `own_thread` no thread is started: the caller must call
    /// Service() outside Run() whenever NeedsService(), and the first run does not wait.
    static Lv2Plugin* Create(double rate, const char* rebuild_pins = nullptr,
                             bool own_thread = true);
    /// Deactivates (if active) and frees the adapter's buffers.
    ~Lv2Plugin();
    Lv2Plugin(const Lv2Plugin&) = delete;
    Lv2Plugin& operator=(const Lv2Plugin&) = delete;

    void Connect(uint32_t port, void* data);
    /// Opens a fresh module instance with the connected ports' values (the defaults for ports
    /// not connected yet), unless the one open is unused and has exactly those values, and
    /// starts the adapter's thread. A second Activate without a
    /// Deactivate between does nothing.
    void Activate();
    /// Stops the thread and closes every module instance; a run before the next Activate
    /// gives silence.
    void Deactivate();
    /// Processes `frames` frames (any count, 0 included) in blocks of at most kBlock.
    void Run(uint32_t frames);

    /// The module's pins as ports; the bypass port (index PortCount()) is not among them.
    int32_t PortCount() const { return port_count_; }
    const Port& PortAt(int32_t index) const { return ports_[index]; }
    /// Index of the bypass port.
    uint32_t EnabledPort() const { return static_cast<uint32_t>(port_count_); }

    /// True when Service() has work: an instance to build or one to close.
    bool NeedsService() const;
    /// One round of the adapter thread's work (not for the audio thread: it allocates and
    /// frees): closes a retired instance and builds the asked-for one. True when it built.
    bool Service();

    /// For tests: true while a fresh instance is asked for or built and not yet swapped in.
    bool ChangePending() const;
    /// For tests: true when a fresh instance is ready; the next run() swaps it in.
    bool FreshReady() const { return state_.load() == kReady; }
    /// For tests: the rebuild pins' values the running instance was opened with, in the order
    /// of the build's list.
    int32_t RunningRebuildValue(int32_t which) const;

private:
    struct Engine;

    Lv2Plugin() = default;
    void ReadPortTable(QVModuleRecord* record, const char* rebuild_pins);
    Engine* OpenEngine(const float* values, QVModule_base* module);
    void CloseEngine(Engine* engine);
    void BindPins(Engine& engine, const float* values);
    void WriteSettings(Engine& engine, const float* values, bool rebuild_too);
    void SendInitialStatuses(Engine& engine);
    void RunBlocks(Engine& engine, uint32_t frames);
    void Crossfade(uint32_t offset, int32_t frames);
    float PortValue(int32_t port) const;
    void SnapshotControls(float* values) const;
    bool RebuildValuesDiffer(const Engine& engine) const;
    void RequestFresh();
    void TakeFresh();
    void Builder();

    static intptr_t QV_CDECL Callback(QVModuleRecord* record, int32_t opcode, int32_t index,
                                      int32_t value, void* ptr, float opt);

    double rate_ = 44100.0;
    Port ports_[kMaxPorts];
    int32_t port_count_ = 0;
    int32_t rebuild_port_[kMaxRebuildPins] = {};
    int32_t rebuild_count_ = 0;
    const float* port_data_[kMaxPorts + 1] = {};
    int32_t audio_in_ = -1;

    Engine* running_ = nullptr;  // touched by run() only, between Activate and Deactivate
    bool active_ = false;
    bool first_run_ = true;  // the first run since Activate (or Create) may wait, see Run
    bool own_thread_ = true;

    // The bypass: gain of the module's output, moving toward the port's value by step_ a frame.
    float wet_gain_ = 1.0f;
    float step_ = 1.0f;
    float dry_[kBlock] = {};

    // The exchange with the adapter's thread. state_: kIdle, kAsked (request_ holds the control
    // values), kBuilding, kReady (fresh_ holds the instance). retired_ holds an instance for the
    // thread to close; run() fills it only when it is empty.
    enum : int { kIdle, kAsked, kBuilding, kReady };
    std::atomic<int> state_{kIdle};
    std::atomic<float> request_[kMaxPorts] = {};
    std::atomic<Engine*> fresh_{nullptr};
    std::atomic<Engine*> retired_{nullptr};
    std::atomic<bool> stop_{false};
    std::thread builder_;
};

}  // namespace qvlv2

#endif  // QV_LV2_LV2_PLUGIN_H
