// Runs a module over a signal block by block, as the modular host does: one instance per
// channel, pin buffers filled per block, automation evaluated per sample, pin status events at
// the samples where automation starts and stops (splitting the block there, so that the module
// sees a non-zero buffer_offset like it does in the host).
#ifndef QV_QVHOST_RENDERENGINE_H
#define QV_QVHOST_RENDERENGINE_H

#include <signal.h>
#include <stdint.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "NoiseDetector.h"
#include "PinSettings.h"
#include "QVHost.h"

namespace qvhost {

/// Where the signal comes from.
class SignalSource {
public:
    virtual ~SignalSource() = default;
    virtual int Channels() const = 0;
    /// Length of the signal (without any tail) as far as known beforehand, -1 when unknown.
    /// Only a hint: the signal ends where Read first returns fewer frames than asked for.
    virtual int64_t Frames() const = 0;
    /// Up to `frames` interleaved frames; fewer (or 0) only at the end.
    virtual int64_t Read(float* interleaved, int64_t frames) = 0;
};

/// Where the module's output goes.
class SignalSink {
public:
    virtual ~SignalSink() = default;
    virtual void Write(const float* interleaved, int64_t frames) = 0;
};

struct RenderOptions {
    double rate = 48000.0;
    int32_t block = 1024;
    /// Silence rendered after the signal, so that echoes can decay.
    int64_t tail_frames = 0;
    /// When non-zero, every allocation of at least this many bytes that the module makes
    /// fails (to see what the module does without memory).
    size_t fail_alloc_bytes = 0;
    /// Called after every block with (frames done, frames in all or -1 while unknown).
    std::function<void(int64_t, int64_t)> progress;
    /// Set asynchronously (by a signal handler) to stop the render.
    const volatile sig_atomic_t* stop = nullptr;
};

/// The levels of the samples measured so far.
struct Levels {
    double peak = 0.0;
    int64_t over_full_scale = 0;  ///< samples with magnitude above 1
    bool non_finite = false;      ///< a NaN or infinity among them
    double sum_squares = 0.0;     ///< of the finite samples

    void Add(const float* samples, size_t count);
    /// The RMS level over `count` samples (a non-finite one counts as silence).
    double Rms(double count) const { return count > 0.0 ? std::sqrt(sum_squares / count) : 0.0; }
};

struct RenderResult {
    int64_t frames = 0;
    int channels = 0;
    double rate = 0.0;
    double wall_seconds = 0.0;
    double peak = 0.0;
    double rms = 0.0;
    int64_t over_full_scale = 0;  ///< samples with magnitude above 1
    bool non_finite = false;      ///< a NaN or infinity reached the output
    bool noise = false;           ///< the module fell into noise output
    std::string noise_evidence;   ///< how that was seen
    double noise_start_seconds = 0.0;
    /// Allocations of the module that failed, by --fail-alloc or for real.
    size_t failed_allocations = 0;
};

/// Creates, sets up and opens one instance at `rate` with pin buffers of `block` samples:
/// settings written, sample pins filled with their constant (or first) values,
/// OP_SET_BLOCK_SIZE and OP_SET_SAMPLE_RATE sent before OP_OPEN.
std::unique_ptr<testhost::HostInstance> OpenInstance(const testhost::ModuleLibrary& library,
                                                     const ControlPlan& plan, double rate,
                                                     int32_t block);

/// What a render of `channels` channels will hold in memory, in bytes: one instance is opened
/// and run for a block at `rate` while the allocation watch counts what the module asks for,
/// plus the host's pin buffers, times the channels, plus the tool's own blocks. Large requests
/// are granted one at a time, so that measuring never takes more than `limit` bytes; past the
/// limit the figure is a lower bound (still past the limit). `per_instance` receives the share
/// of one instance.
uint64_t EstimateRenderMemory(const testhost::ModuleLibrary& library, const ControlPlan& plan,
                              double rate, int32_t block, int channels, size_t pin_count,
                              uint64_t limit, uint64_t* per_instance);

/// Renders the whole signal plus the tail into `sink`. Throws ToolError.
RenderResult RenderModule(const testhost::ModuleLibrary& library, const ControlPlan& plan,
                          SignalSource& source, SignalSink& sink, const RenderOptions& options);

}  // namespace qvhost

#endif  // QV_QVHOST_RENDERENGINE_H
