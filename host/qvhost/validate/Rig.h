// The rig: one module instance driven by a check, with the buffers it owns, and the per-call
// checks made around every process call into it.
#ifndef QV_VALIDATE_RIG_H
#define QV_VALIDATE_RIG_H

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AllocWatch.h"
#include "BlockingWatch.h"
#include "CallCost.h"
#include "Context.h"
#include "QVHost.h"
#include "Random.h"
#include "Signals.h"

namespace qvhost::validate {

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

/// Every process call goes through Rig::Block, which
/// - copies the block's input samples to buffer_offset in the input buffers and remembers every
///   input buffer's whole contents;
/// - fills every output buffer with a sentinel NaN;
/// - runs the call inside an allocation watch and the sandbox's stall watch;
/// - then checks that every output sample of the block was written, that nothing else of any
///   output buffer changed, that the input buffers are as they were, that every guard zone is
///   intact, that nothing was allocated (unless a choice pin changed just before the call) and
///   that the output is finite when the input was finite and in range; and that the call took
///   no lock and made no system call (BlockingWatch).
/// The findings go to a per-child tally (Invariants) that the parent merges over all checks.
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
    /// From now on, each process call's cost on this thread is measured too (CallCost): the
    /// rig must then be driven from the calling thread only.
    void MeasureCosts() { meter_ = std::make_unique<CostMeter>(); }
    /// The last process call's cost (after MeasureCosts).
    const CallCost& LastCallCost() const { return last_cost_; }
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
    // The per-call checks, each reporting its first finding to the tally.
    void CheckBlocking(const BlockingStats& stats, bool exempt, const std::string& where);
    void CheckGuardZones(int32_t frames, int32_t offset);
    void CheckWritten(int32_t pin, const float* buffer, int32_t frames, int32_t offset,
                      int32_t end);
    void CheckStaysInBlock(int32_t pin, const float* buffer, int32_t frames, int32_t offset,
                           int32_t end);
    void CheckFinite(int32_t pin, const float* buffer, int32_t frames, int32_t offset, int32_t end);
    void CheckInputs(int32_t frames, int32_t offset);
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
    std::unique_ptr<CostMeter> meter_;
    CallCost last_cost_;
    uint64_t calls_ = 0;
    int64_t pos_ = 0;
};

}  // namespace qvhost::validate

#endif  // QV_VALIDATE_RIG_H
