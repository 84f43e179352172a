/*
 * Runs one instance of the module and judges every process call against the invariants of the
 * shared tally. Create sets the choices, opens the instance and copies its input buffers; Render
 * and RenderRandom then cut a stretch of the stream into calls of Block. Block fills the inputs,
 * paints the outputs with a sentinel, calls the module under several watches and hands the buffers
 * and counts to the checks. The mirror of the inputs and the one-call exemption after a choice
 * change carry over from call to call. Before each call into the module, the channel's context is
 * set to say what is running.
 */
#include "Rig.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "Partition.h"

namespace qvhost::validate {

namespace {

/// Bit pattern written over every output buffer before each call: a quiet NaN that differs from
/// the host's guard pattern, so an unwritten sample and a guard are told apart.
constexpr uint32_t kOutSentinelBits = 0x7FC0B10Cu;
// Samples of guard zone around each buffer. Create asks the host for this many and CheckGuardZones
// relies on the same number to find where the buffer starts.
constexpr int32_t kGuardFrames = 64;

// Comparing bits instead of floats lets a NaN equal itself and tells 0.0 from -0.0, which the
// sentinel and guard tests depend on.
uint32_t Bits(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

float FromBits(uint32_t bits) {
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

// Lists at most four sizes: five recorded allocations of 64 bytes read "5 allocations (320 bytes:
// 64, 64, 64, 64, ...)".
std::string AllocationText(const testhost::alloc::Stats& stats) {
    std::string text = std::to_string(stats.allocations) + " allocation" +
                       (stats.allocations == 1 ? "" : "s") + " (" + std::to_string(stats.bytes) +
                       " bytes";
    if (stats.recorded > 0) {
        text += ": ";
        const size_t shown = std::min<size_t>(stats.recorded, 4);
        for (size_t i = 0; i < shown; ++i) {
            text += (i > 0 ? ", " : "") + std::to_string(stats.sizes[i]);
        }
        if (stats.recorded > shown) text += ", ...";
    }
    if (stats.system > 0) {
        text += "; " + std::to_string(stats.system) + " of them mmap, munmap, mremap, brk or sbrk";
    }
    return text + ")";
}

}  // namespace

// Looks for the first sample whose bits differ, stream by stream, among the streams both outputs
// have. The two results are set only when it returns true.
bool FirstDifference(const Output& a, const Output& b, size_t* stream, size_t* sample) {
    const size_t streams = std::min(a.streams.size(), b.streams.size());
    for (size_t s = 0; s < streams; ++s) {
        const std::vector<float>& x = a.streams[s];
        const std::vector<float>& y = b.streams[s];
        const size_t n = std::min(x.size(), y.size());
        for (size_t i = 0; i < n; ++i) {
            if (Bits(x[i]) != Bits(y[i])) {
                *stream = s;
                *sample = i;
                return true;
            }
        }
        // With equal samples up to the end of the shorter stream, the difference is at its length:
        // 96 and 100 samples give sample 96, an index that only the longer one has.
        if (x.size() != y.size()) {
            *stream = s;
            *sample = n;
            return true;
        }
    }
    return false;
}

float UnwrittenSentinel() {
    return FromBits(kOutSentinelBits);
}

// Matches the exact pattern, so a NaN computed by the module still counts as written.
bool IsUnwritten(float value) {
    return Bits(value) == kOutSentinelBits;
}

// The sentinel is itself a NaN and so has to be tested first. Nine significant digits are enough
// to tell any two different finite floats apart in a message.
std::string FloatText(float value) {
    if (IsUnwritten(value)) return "unwritten";
    if (isnan(value)) return "nan";
    if (isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[32];
    snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

// Makes an instance, applies its choices and opens it, in that order, so the choices are in place
// when the module opens. Returns null if the instance could not be created; the error text is left
// to HostInstance::Create.
std::unique_ptr<Rig> Rig::Create(Context& context, const RigSetup& setup, std::string* error) {
    std::unique_ptr<Rig> rig(new Rig(context, setup));
    const PinModel& model = context.model;
    testhost::InstanceOptions options;
    options.sample_rate = setup.sample_rate;
    options.buffer_frames = std::max(1, setup.capacity);
    options.guard_frames = kGuardFrames;
    // Kept as adjusted, since all later bounds checks must use the real buffer size, which is at
    // least 1.
    rig->setup_.capacity = options.buffer_frames;

    context.channel.SetContext("creating an instance (" + setup.label + ")");
    {
        // The inner scope ends the ModuleCall right after the call, which keeps the host's own
        // work outside it.
        ModuleCall call(context.channel);
        rig->instance_ = testhost::HostInstance::Create(context.library, options, error);
    }
    if (!rig->instance_) return nullptr;
    testhost::HostInstance& instance = *rig->instance_;

    rig->choice_.assign(model.pins.size(), 0);
    for (int32_t pin : model.choices) {
        rig->choice_[static_cast<size_t>(pin)] = model.choice_default[static_cast<size_t>(pin)];
        instance.SetChoice(pin, model.choice_default[static_cast<size_t>(pin)]);
    }
    // The setup's choices override the defaults, and the last one wins if a pin is listed twice.
    // They go straight to the instance, so they do not set the exemption that Rig::SetChoice
    // grants.
    for (const auto& c : setup.choices) {
        rig->choice_[static_cast<size_t>(c.first)] = c.second;
        instance.SetChoice(c.first, c.second);
    }
    rig->seen_ = rig->choice_;
    context.channel.SetContext("opening an instance (" + setup.label + ")");
    {
        ModuleCall call(context.channel);
        // A block size of 0 means the module is not told one.
        if (setup.block_size > 0) instance.Dispatch(OP_SET_BLOCK_SIZE, 0, setup.block_size);
        instance.Open();
    }
    const size_t cap = static_cast<size_t>(rig->setup_.capacity);
    rig->mirror_.assign(model.pins.size(), {});
    // The whole buffer is copied, not just a block, because CheckInputs also compares the samples
    // that no block has written yet. Pins that are not inputs keep an empty mirror.
    for (int32_t pin : model.inputs) {
        const float* buffer = instance.Buffer(pin);
        rig->mirror_[static_cast<size_t>(pin)].assign(buffer, buffer + cap);
        rig->buffered_.push_back(pin);
    }
    for (int32_t pin : model.outputs) rig->buffered_.push_back(pin);
    return rig;
}

// A rig whose creation failed has no instance to close, and one closed by hand is not closed
// twice. Closing uses the context, which must therefore outlive the rig.
Rig::~Rig() {
    if (instance_ && !instance_->IsClosed()) Close();
}

void Rig::SetChoice(int32_t pin, int16_t value) {
    // Must be tested before the value is stored. Setting the current value again grants nothing,
    // while changing from 1 to 2 and back to 1 before the next block still exempts that block.
    if (choice_[static_cast<size_t>(pin)] != value) exempt_next_ = true;
    choice_[static_cast<size_t>(pin)] = value;
    instance_->SetChoice(pin, value);
}

// Searches from the newest call backwards, so a position rendered twice gives its latest block. A
// span at 64 of 32 frames covers 64 to 95, and an empty one matches nothing. The pointer is good
// only until the next Block, which may move the list.
const BlockSpan* Rig::SpanOf(int64_t pos) const {
    for (size_t i = spans_.size(); i-- > 0;) {
        const BlockSpan& s = spans_[i];
        if (pos >= s.pos && pos < s.pos + s.frames) return &s;
    }
    return nullptr;
}

// Reads calls_ and pos_, so Block updates both before asking for this text.
std::string Rig::Where(int32_t frames, int32_t offset) const {
    return setup_.label + (phase_.empty() ? "" : ", " + phase_) + ": process call " +
           std::to_string(calls_) + " (buffer_offset " + std::to_string(offset) +
           ", sample_frames " + std::to_string(frames) + ", stream sample " + std::to_string(pos_) +
           ")";
}

// Makes one process call and checks it. The block must lie within the buffer (offset + frames at
// most the capacity), which Render ensures by clamping and this method does not test.
void Rig::Block(const Signals& signals, int64_t pos, int32_t frames, int32_t offset, Output* out) {
    testhost::HostInstance& instance = *instance_;
    const PinModel& model = context_.model;
    const int32_t cap = setup_.capacity;
    for (int32_t pin : model.inputs) {
        float* buffer = instance.Buffer(pin);
        std::vector<float>& mirror = mirror_[static_cast<size_t>(pin)];
        for (int32_t k = 0; k < frames; ++k) {
            const float v = signals.At(pin, pos + k);
            buffer[offset + k] = v;
            // The mirror gets the same sample, so that afterwards any difference is the module's
            // doing.
            mirror[static_cast<size_t>(offset + k)] = v;
        }
    }
    const float sentinel = FromBits(kOutSentinelBits);
    // The whole buffer is painted, not only the block: a sentinel left inside the block shows a
    // missing write, and one lost outside it shows a stray write.
    for (int32_t pin : model.outputs) {
        float* buffer = instance.Buffer(pin);
        std::fill(buffer, buffer + cap, sentinel);
    }
    // Taken and cleared before the call, so a choice change excuses exactly one call.
    const bool exempt = exempt_next_;
    exempt_next_ = false;
    seen_ = choice_;
    ++calls_;
    pos_ = pos;
    spans_.push_back(BlockSpan{pos, frames, offset});
    // Built before the watches start; the strings it allocates would otherwise be counted against
    // the module.
    context_.channel.SetContext(Where(frames, offset));

    testhost::alloc::Stats stats;
    BlockingStats blocking;
    {
        ModuleCall call(context_.channel);
        // The watches are stopped in the reverse order of their start. The measured time therefore
        // includes the small cost of starting and stopping the inner ones.
        const double start = NowSeconds();
        testhost::alloc::StartWatch();
        if (meter_) meter_->Start();
        // Innermost, since the cost meter makes system calls of its own.
        StartBlockingWatch();
        instance.Process(offset, frames);
        blocking = StopBlockingWatch();
        if (meter_) last_cost_ = meter_->Stop();
        stats = testhost::alloc::StopWatch();
        last_seconds_ = NowSeconds() - start;
    }
    CheckCall(signals, frames, offset, exempt, stats);
    CheckBlocking(blocking, exempt, Where(frames, offset));

    // Appends the block, so successive calls build one continuous stream per output, in the order
    // of model.outputs. A sample the module left out is copied as the sentinel, which FloatText
    // shows as "unwritten".
    if (out != nullptr) {
        out->streams.resize(model.outputs.size());
        for (size_t k = 0; k < model.outputs.size(); ++k) {
            const float* buffer = instance.Buffer(model.outputs[k]);
            out->streams[k].insert(out->streams[k].end(), buffer + offset,
                                   buffer + offset + frames);
        }
    }
}

void Rig::CheckCall(const Signals& signals, int32_t frames, int32_t offset, bool exempt,
                    const testhost::alloc::Stats& stats) {
    // One past the block's last index; a negative frame count is treated as an empty block.
    const int32_t end = offset + std::max(frames, 0);
    CheckGuardZones(frames, offset);
    for (int32_t pin : context_.model.outputs) {
        const float* buffer = instance_->Buffer(pin);
        CheckWritten(pin, buffer, frames, offset, end);
        CheckStaysInBlock(pin, buffer, frames, offset, end);
        // Infinite or NaN output is held against the module only when the signals were in range.
        if (signals.in_range) CheckFinite(pin, buffer, frames, offset, end);
    }
    Tally& tally = context_.tally;
    if (signals.in_range && !context_.model.outputs.empty())
        tally.Checked(Invariant::kFiniteOutput);
    CheckInputs(frames, offset);

    // Counted once per call, however many buffers it has.
    tally.Checked(Invariant::kGuardZones);
    tally.Checked(Invariant::kWritesBlock);
    tally.Checked(Invariant::kStaysInBlock);
    tally.Checked(Invariant::kInputsUntouched);

    // Without a working allocation watch the invariant is not marked as checked at all, so the
    // tally does not claim a test that never ran.
    if (testhost::alloc::Available()) {
        if (stats.allocations > 0 && !exempt) {
            tally.Violation(Invariant::kNoAllocation,
                            AllocationText(stats) + " during " + Where(frames, offset));
        }
        tally.Checked(Invariant::kNoAllocation, exempt);
    }
}

// Judges locks and system calls separately, each only where it can be observed. An exempt call
// raises no violation but is still passed to the tally, marked as exempt.
void Rig::CheckBlocking(const BlockingStats& stats, bool exempt, const std::string& where) {
    // A call right after a choice change may rebuild its buffers (and map memory for them), as
    // the allocation check allows.
    Tally& tally = context_.tally;
    if (LocksObserved()) {
        if (stats.locks > 0 && !exempt) {
            tally.Violation(Invariant::kNoLock,
                            std::to_string(stats.locks) + " lock" + (stats.locks == 1 ? "" : "s") +
                                " taken (the first by " + stats.first_lock + ") during " + where);
        }
        tally.Checked(Invariant::kNoLock, exempt);
    }
    if (SystemCallsObserved()) {
        if (stats.system_call && !exempt) {
            tally.Violation(Invariant::kNoSystemCall, "a system call (" +
                                                          SystemCallName(stats.first_system_call) +
                                                          ", the first) during " + where);
        }
        tally.Checked(Invariant::kNoSystemCall, exempt);
    }
}

// Scans the samples around each input and output buffer for a changed guard pattern and reports
// every one found.
void Rig::CheckGuardZones(int32_t frames, int32_t offset) {
    const PinModel& model = context_.model;
    const int32_t cap = setup_.capacity;
    const float guard = FromBits(testhost::HostInstance::kGuardBits);
    for (int32_t pin : buffered_) {
        std::vector<float>& raw = *instance_->RawBuffer(pin);  // pin is a declared index
        const int32_t g = kGuardFrames;
        for (int32_t i = 0; i < static_cast<int32_t>(raw.size()); ++i) {
            if (i >= g && i < g + cap) {
                // Jumps over the buffer itself: with a capacity of 128, raw indices 64 to 191 are
                // skipped and the loop's increment lands on 192, which is reported as index 128.
                i = g + cap - 1;
                continue;
            }
            if (Bits(raw[static_cast<size_t>(i)]) == testhost::HostInstance::kGuardBits) continue;
            const bool before = i < g;
            const int32_t index = i - g;  // negative before the buffer, >= cap after it
            context_.tally.Violation(
                Invariant::kGuardZones,
                "buffer index " + std::to_string(index) + " of " + model.Name(pin) +
                    " (guard zone " + (before ? "before" : "after") + " the buffer of " +
                    std::to_string(cap) + ") was changed to " +
                    FloatText(raw[static_cast<size_t>(i)]) + "; " + Where(frames, offset));
            // Repaired after the report, so the next call is not blamed for the same damage.
            raw[static_cast<size_t>(i)] = guard;
        }
    }
}

// Counts every sentinel left in the block but files a single violation per pin, naming the first.
void Rig::CheckWritten(int32_t pin, const float* buffer, int32_t frames, int32_t offset,
                       int32_t end) {
    int32_t unwritten = 0;
    int32_t first_unwritten = -1;
    for (int32_t i = offset; i < end; ++i) {
        if (Bits(buffer[i]) == kOutSentinelBits) {
            if (unwritten++ == 0) first_unwritten = i;
        }
    }
    if (unwritten == 0) return;
    context_.tally.Violation(Invariant::kWritesBlock,
                             std::to_string(unwritten) + " of " + std::to_string(frames) + " " +
                                 context_.model.Name(pin) +
                                 " samples not written, the first at buffer index " +
                                 std::to_string(first_unwritten) + "; " + Where(frames, offset));
}

void Rig::CheckStaysInBlock(int32_t pin, const float* buffer, int32_t frames, int32_t offset,
                            int32_t end) {
    const int32_t cap = setup_.capacity;
    for (int32_t i = 0; i < cap; ++i) {
        // Skips the block: capacity 128, offset 32 and 64 frames leave 0 to 31 and 96 to 127 to
        // check. The bound is tested again because the block may end at the end of the buffer. For
        // an empty block nothing is skipped, so any write counts.
        if (i == offset) i = end;
        if (i >= cap) break;
        if (Bits(buffer[i]) != kOutSentinelBits) {
            context_.tally.Violation(Invariant::kStaysInBlock,
                                     "wrote " + FloatText(buffer[i]) + " to buffer index " +
                                         std::to_string(i) + " of " + context_.model.Name(pin) +
                                         ", outside the block " + std::to_string(offset) + ".." +
                                         std::to_string(end - 1) + "; " + Where(frames, offset));
            return;
        }
    }
}

void Rig::CheckFinite(int32_t pin, const float* buffer, int32_t frames, int32_t offset,
                      int32_t end) {
    for (int32_t i = offset; i < end; ++i) {
        // The sentinel is not finite either, but it is left to CheckWritten so that one fault is
        // not reported twice.
        if (!isfinite(buffer[i]) && Bits(buffer[i]) != kOutSentinelBits) {
            context_.tally.Violation(Invariant::kFiniteOutput,
                                     context_.model.Name(pin) + " sample " +
                                         std::to_string(i - offset) + " of the block is " +
                                         FloatText(buffer[i]) + " for finite, in-range input; " +
                                         Where(frames, offset));
            return;
        }
    }
}

// Compares each input buffer as a whole with its mirror and looks for the first changed sample
// only if they differ.
void Rig::CheckInputs(int32_t frames, int32_t offset) {
    // Inputs belong to the host.
    const int32_t cap = setup_.capacity;
    for (int32_t pin : context_.model.inputs) {
        float* buffer = instance_->Buffer(pin);
        std::vector<float>& mirror = mirror_[static_cast<size_t>(pin)];
        if (memcmp(buffer, mirror.data(), mirror.size() * sizeof(float)) == 0) continue;
        for (int32_t i = 0; i < cap; ++i) {
            if (Bits(buffer[i]) != Bits(mirror[static_cast<size_t>(i)])) {
                context_.tally.Violation(Invariant::kInputsUntouched,
                                         "input " + context_.model.Name(pin) + " buffer index " +
                                             std::to_string(i) + " changed from " +
                                             FloatText(mirror[static_cast<size_t>(i)]) + " to " +
                                             FloatText(buffer[i]) + "; " + Where(frames, offset));
                break;
            }
        }
        // Block rewrites only its own range, so a change outside it would otherwise stay and be
        // reported again after every later call.
        memcpy(buffer, mirror.data(), mirror.size() * sizeof(float));
    }
}

// Renders frames samples in equal blocks at a fixed offset, with a shorter last one: 1000 samples
// in blocks of 256 make 256, 256, 256 and 232.
void Rig::Render(const Signals& signals, int64_t pos, int64_t frames, int32_t block, int32_t offset,
                 Output* out) {
    // Block is clamped first because the limit of the offset depends on it: with a capacity of
    // 256, block 300 and offset 10 become 256 and 0. The minimum of 1 keeps the loop moving.
    block = std::max(1, std::min(block, setup_.capacity));
    offset = std::max(0, std::min(offset, setup_.capacity - block));
    int64_t done = 0;
    while (done < frames) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(block, frames - done));
        Block(signals, pos + done, n, offset, out);
        done += n;
    }
}

// Like Render, but the partition supplies a size and an offset for each call. Inputs are still
// asked for by stream position, so the stream continues across the cuts.
void Rig::RenderRandom(const Signals& signals, int64_t pos, int64_t frames, int32_t max_block,
                       Random& rng, Output* out) {
    max_block = std::max(1, std::min(max_block, setup_.capacity));
    int64_t done = 0;
    for (const BlockCall& call : RandomPartition(rng, frames, {1, max_block, setup_.capacity})) {
        Block(signals, pos + done, call.frames, call.offset, out);
        done += call.frames;
    }
}

// Sends one event and checks it for allocations. The exemption after a choice change neither
// applies here nor is used up; it stays for the next block.
void Rig::Event(const QVEvent& event) {
    context_.channel.SetContext(setup_.label + ": event of type " + std::to_string(event.type) +
                                " with time stamp " + std::to_string(event.time_stamp) +
                                " at sample clock " + std::to_string(instance_->Clock()));
    // Locks and system calls are judged in process calls only: an event handler may report a
    // host's mistake (the kit writes a line for an event out of time).
    testhost::alloc::Stats stats;
    {
        ModuleCall call(context_.channel);
        testhost::alloc::StartWatch();
        instance_->SendEvent(event);
        stats = testhost::alloc::StopWatch();
    }
    if (testhost::alloc::Available()) {
        if (stats.allocations > 0) {
            context_.tally.Violation(
                Invariant::kNoAllocation,
                AllocationText(stats) + " during the " + context_.channel.Context());
        }
        context_.tally.Checked(Invariant::kNoAllocation);
    }
}

// Closes the instance and returns its result. The destructor does this itself for a rig that is
// still open, so call it only when the result or the moment of closing matters.
int32_t Rig::Close() {
    context_.channel.SetContext("closing an instance (" + setup_.label + ")");
    ModuleCall call(context_.channel);
    return instance_->Close();
}

}  // namespace qvhost::validate
