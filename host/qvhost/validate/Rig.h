// The validator's side of a module instance: what the pin table says about each pin, the
// signals a check feeds in, and a rig that drives one instance and checks every call into it.
//
// Every process call goes through Rig::Block, which
// - copies the block's input samples to buffer_offset in the input buffers and remembers every
//   input buffer's whole contents;
// - fills every output buffer with a sentinel NaN;
// - runs the call inside an allocation watch and the sandbox's stall watch;
// - then checks that every output sample of the block was written, that nothing else of any
//   output buffer changed, that the input buffers are as they were, that every guard zone is
//   intact, that nothing was allocated (unless a choice pin changed just before the call) and
//   that the output is finite when the input was finite and in range.
// The findings go to a per-child tally (Invariants) that the parent merges over all checks.
#ifndef QV_VALIDATE_RIG_H
#define QV_VALIDATE_RIG_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "AllocWatch.h"
#include "QVHost.h"
#include "Random.h"
#include "Report.h"
#include "Sandbox.h"

namespace qvhost::validate {

// ---- Pins ------------------------------------------------------------------------------------

/// What the validator assumes about each pin, from the pin table alone:
/// - a DT_FSAMPLE pin that is not DIR_OUT is an input, a DIR_OUT DT_FSAMPLE pin an output;
/// - an input's normal value is its default text on the host's scale (text / 10), else 0;
/// - an input's range is the span of the first two numbers of its range text (/ 10), else -1..1;
/// - an input without a range text whose default is 0 (or absent) carries audio;
/// - a DT_CHOICE pin takes the values of its choice list; a DIR_IN one with two or more values
///   shapes the processing itself (like an oversampling factor), and switching it to another
///   value and back is how the validator resets an instance.
struct PinModel {
    std::vector<testhost::PinInfo> pins;
    std::vector<int32_t> inputs;
    std::vector<int32_t> outputs;
    std::vector<int32_t> audio;           ///< inputs that carry audio
    std::vector<int32_t> controls;        ///< the other inputs
    std::vector<int32_t> choices;         ///< DT_CHOICE pins with at least one usable value
    std::vector<int32_t> stream_choices;  ///< DIR_IN choice pins with two or more values

    // Indexed by pin index.
    std::vector<float> normal;
    std::vector<float> lo;
    std::vector<float> hi;
    std::vector<std::vector<int16_t>> choice_values;
    std::vector<int16_t> choice_default;

    static PinModel From(const std::vector<testhost::PinInfo>& pins);
    /// "\"L1\"", or "pin 3" for a pin without a name.
    std::string Name(int32_t pin) const;
    int32_t Count() const { return static_cast<int32_t>(pins.size()); }
};

// ---- Signals ---------------------------------------------------------------------------------

/// The value of every input pin at every sample of a stream. A pin without samples holds its
/// constant; a pin whose samples run out holds the last one.
struct Signals {
    std::vector<std::vector<float>> samples;  ///< per pin index
    std::vector<float> constant;              ///< per pin index
    /// Every value finite and inside its pin's range: the output must then be finite.
    bool in_range = true;

    float At(int32_t pin, int64_t pos) const {
        const std::vector<float>& s = samples[static_cast<size_t>(pin)];
        if (s.empty()) return constant[static_cast<size_t>(pin)];
        return pos < static_cast<int64_t>(s.size()) ? s[static_cast<size_t>(pos)] : s.back();
    }
};

/// Controls at their normal values, audio inputs carrying noise of `amplitude`.
Signals NormalSignals(const PinModel& model, Random& rng, int64_t frames, double amplitude = 0.5);
/// Every input moving inside its range: held values, ramps and jumps; audio as noise.
Signals RandomAutomation(const PinModel& model, Random& rng, int64_t frames);

// ---- Per-call checks -------------------------------------------------------------------------

enum class Invariant {
    kWritesBlock,      ///< call.writes-block
    kStaysInBlock,     ///< call.stays-in-block
    kGuardZones,       ///< call.guard-zones
    kInputsUntouched,  ///< call.inputs-untouched
    kNoAllocation,     ///< call.no-allocation
    kFiniteOutput,     ///< output.finite
    kFpState,          ///< call.fp-state (compared by the Channel around every module call)
};
constexpr int kInvariantCount = 7;
const char* InvariantName(Invariant invariant);
/// The name of the check that stands for calls that did not return in time.
constexpr const char* kTimeBoundName = "call.time-bound";

/// A child's findings. The first violation of each invariant is sent to the parent at once
/// (it survives a later crash); the counts are sent by Flush.
class Tally {
public:
    explicit Tally(Channel& channel) : channel_(channel) {}
    void Checked(Invariant invariant, bool exempt = false);
    void Violation(Invariant invariant, const std::string& message);
    bool Violated(Invariant invariant) const { return entry(invariant).violations > 0; }
    void Flush();

private:
    struct Entry {
        uint64_t checked = 0;
        uint64_t violations = 0;
        uint64_t exempt = 0;
    };
    Entry& entry(Invariant i) { return entries_[static_cast<int>(i)]; }
    const Entry& entry(Invariant i) const { return entries_[static_cast<int>(i)]; }
    Channel& channel_;
    Entry entries_[kInvariantCount];
};

// ---- The child's context ---------------------------------------------------------------------

/// How much each check does at a level.
struct Plan {
    int level = 1;
    int open_close_cycles = 0;
    int many_instances = 0;
    std::vector<float> rates;
    std::vector<int32_t> blocks;
    /// Block sizes tried at rates above 96 kHz, where an instance is costly to make (empty: all
    /// of `blocks`).
    std::vector<int32_t> high_rate_blocks;
    int64_t rate_frames = 0;  ///< samples per rate configuration (at least two blocks)
    int invariance_runs = 0;
    int64_t invariance_frames = 0;
    int isolation_runs = 0;
    int64_t isolation_frames = 0;
    int fuzz_blocks = 0;        ///< blocks per fuzzed value
    int fuzz_mixed_rounds = 0;  ///< rounds of every pin at once
    int64_t automation_frames = 0;
    int64_t event_frames = 0;
    double tail_seconds = 0.0;
    int perf_pairs = 0;
    int memory_cycles = 0;        ///< measured open/close cycles (after two to warm up)
    int realtime_calls = 0;       ///< timed calls per configuration
    int64_t threads_frames = 0;   ///< samples per instance on its own thread
    int threads_passes = 0;       ///< passes of the two threads, each with fresh instances
    int64_t long_run_frames = 0;  ///< one uninterrupted render (0: not at this level)

    static Plan ForLevel(int level);
};

/// Everything one check needs inside its child.
class Context {
public:
    Context(Channel& channel, const testhost::ModuleLibrary& library, const Plan& plan,
            uint64_t seed);
    ~Context();

    /// Reads the pin table from a fresh instance (kept open so that a module that cannot be
    /// closed unopened does not stop every check). False with a reason when it cannot.
    bool LoadModel(std::string* error);

    /// Sends the result of check `name`.
    void Result(const std::string& name, Status status, const std::string& message);
    /// A generator for one named part of the run.
    Random Rng(const std::string& part) const { return Random(seed_, part); }

    Channel& channel;
    Tally tally;
    const testhost::ModuleLibrary& library;
    const Plan& plan;
    PinModel model;

private:
    uint64_t seed_;
    std::unique_ptr<testhost::HostInstance> probe_;
};

// ---- The rig ---------------------------------------------------------------------------------

struct RigSetup {
    float sample_rate = 44100.0f;
    /// Buffer capacity in samples: the largest buffer_offset + sample_frames the rig will use.
    int32_t capacity = 4096;
    /// Sent with OP_SET_BLOCK_SIZE before OP_OPEN when positive.
    int32_t block_size = 0;
    /// Choice values written before OP_OPEN (pin index, value); others keep their defaults.
    std::vector<std::pair<int32_t, int16_t>> choices;
    /// A short description for messages ("44100 Hz, block 64").
    std::string label;
};

/// One process call as it was made.
struct BlockSpan {
    int64_t pos;  ///< stream position of the block's first sample
    int32_t frames;
    int32_t offset;
};

/// The output of a render: one stream per output pin of the model.
struct Output {
    std::vector<std::vector<float>> streams;
};

/// The first sample at which two outputs differ bit for bit; false when they are equal.
bool FirstDifference(const Output& a, const Output& b, size_t* stream, size_t* sample);
/// True for the pattern written over output buffers before each call: a sample the module did
/// not write.
bool IsUnwritten(float value);
/// That pattern as a float.
float UnwrittenSentinel();
/// "0.25", "nan", "-inf", "unwritten", with enough digits to tell floats apart.
std::string FloatText(float value);

class Rig {
public:
    /// Creates and opens an instance. Null with a reason when makeModule fails.
    static std::unique_ptr<Rig> Create(Context& context, const RigSetup& setup, std::string* error);
    ~Rig();

    /// Writes a choice value; when it differs from the current one, the next process call is
    /// exempt from the allocation check (a module may rebuild its buffers then).
    void SetChoice(int32_t pin, int16_t value);
    int16_t Choice(int32_t pin) const { return choice_[static_cast<size_t>(pin)]; }
    /// The choice value the module saw at the last process call (its default before any).
    int16_t SeenChoice(int32_t pin) const { return seen_[static_cast<size_t>(pin)]; }

    /// One process call for stream samples pos .. pos + frames - 1 at `offset` in the buffers;
    /// appends the block's output to `out` when given.
    void Block(const Signals& signals, int64_t pos, int32_t frames, int32_t offset, Output* out);
    /// Renders `frames` samples from stream position `pos` in blocks of `block` at `offset`.
    void Render(const Signals& signals, int64_t pos, int64_t frames, int32_t block, int32_t offset,
                Output* out);
    /// Renders with random block sizes from 1 to `max_block` and random offsets.
    void RenderRandom(const Signals& signals, int64_t pos, int64_t frames, int32_t max_block,
                      Random& rng, Output* out);

    /// Delivers an event through the event entry (inside the allocation and stall watches).
    void Event(const QVEvent& event);
    /// OP_CLOSE; returns the dispatcher's answer.
    int32_t Close();

    testhost::HostInstance& Instance() { return *instance_; }
    int32_t Capacity() const { return setup_.capacity; }
    /// Seconds the last process call took.
    double LastCallSeconds() const { return last_seconds_; }
    /// Process calls made so far.
    uint64_t Calls() const { return calls_; }
    const std::string& Label() const { return setup_.label; }
    /// Every process call made so far, in order.
    const std::vector<BlockSpan>& Spans() const { return spans_; }
    /// The call that processed stream sample `pos` (the last one, if several did).
    const BlockSpan* SpanOf(int64_t pos) const;
    /// Text for messages, e.g. "44100 Hz, ..." plus what the check is doing now.
    void SetPhase(const std::string& phase) { phase_ = phase; }

private:
    Rig(Context& context, const RigSetup& setup) : context_(context), setup_(setup) {}
    void CheckCall(const Signals& signals, int32_t frames, int32_t offset, bool exempt,
                   const testhost::alloc::Stats& stats);
    std::string Where(int32_t frames, int32_t offset) const;

    Context& context_;
    RigSetup setup_;
    std::unique_ptr<testhost::HostInstance> instance_;
    std::vector<int16_t> choice_;
    std::vector<int16_t> seen_;
    bool exempt_next_ = false;
    std::vector<std::vector<float>> mirror_;  ///< expected raw contents of each input buffer
    std::vector<int32_t> buffered_;           ///< pins with a host buffer (inputs and outputs)
    std::vector<BlockSpan> spans_;
    std::string phase_;
    double last_seconds_ = 0.0;
    uint64_t calls_ = 0;
    int64_t pos_ = 0;
};

}  // namespace qvhost::validate

#endif  // QV_VALIDATE_RIG_H
