// The module's processing paths, private to its sources (DelayPaths.cpp, DelayModuleFast.cpp).
//
// The general path (ProcessSample, RunSubSteps) takes one host sample at a time and states every
// rule in the order it applies. The fast paths take the cases whose outcome they can settle
// before writing anything and hand every other sample back to it: steady runs (nothing but the
// signals change), moving lengths and moving runs (the L values glide), and the quiet path
// (silence on empty lines moves only the positions). All of them run the same sub-step pieces
// (DelaySubSteps.h), so their arithmetic is one; the reference-model tests, the golden hash and
// the module fuzzer compare every sample of every path with an independent model of the rules.
//
// DelayPaths is a friend of DelayModule and holds no state of its own: each operation works on
// the instance it is given, as a member function would.
#ifndef TAPWEAVE_DELAY_PATHS_H
#define TAPWEAVE_DELAY_PATHS_H

#include <stdint.h>
#include <string.h>

#include "DelayDsp.h"
#include "DelayModule.h"
#include "DelaySubSteps.h"

namespace tapweave {

/// What the samples of a block so far leave for the next: the window (kept while "Damping"
/// keeps its bits; the sizes change only at a reset, which comes before the first sample)
/// and whether the active taps were found steady.
struct BlockCache {
    bool windowKnown = false;
    uint32_t windowDamping = 0;  ///< the bits of the "Damping" value `window` is for
    int32_t window = 0;
    double windowReciprocal = 0.0;
    int32_t steadyTaps = -1;  ///< the active taps (bit k: tap k) found steady, -1: none known
    int32_t activeTaps = 0;   ///< of the last sample
};

/// The longest factor whose tap lengths MovingLengths lays out in advance.
constexpr int32_t kMaxMovingFactor = 16;

/// The tap lengths of the sub-steps 1..factor, as UpdateTapLengths would leave them.
struct MovingTaps {
    int32_t length[3][kMaxMovingFactor];
};

/// What must stay as it was for a sample to continue a steady run: the bits of the L values
/// and of "Damping", the active taps, and (for the block) the polarity.
struct SteadyKey {
    uint32_t lengthBits[3];
    uint32_t dampingBits;
    int32_t activeTaps;
    bool invert;
};

struct DelayPaths {
    using Module = DelayModule;

    // ---- The block and the general path ----------------------------------------------------
    static void ProcessSamples(Module& m, int32_t buffer_offset, int32_t sample_frames);
    /// The window for sample `n`'s "Damping" value, formed once while its bits stay the same.
    static void UpdateWindow(const Module& m, const BlockPins& pins, int32_t n, BlockCache& cache) {
        uint32_t dampingBits;
        memcpy(&dampingBits, &pins.damping[n], sizeof dampingBits);
        if (cache.windowKnown && dampingBits == cache.windowDamping) return;
        const float windowLength = static_cast<float>(static_cast<double>(m.avgSize) *
                                                          static_cast<double>(pins.damping[n]) +
                                                      m.activeOversample);
        cache.window = WindowFromLength(windowLength, m.avgSize);
        cache.windowReciprocal = ExactReciprocal(cache.window);
        cache.windowDamping = dampingBits;
        cache.windowKnown = true;
    }
    /// The general path: sample `n` of the block, with every rule spelled out.
    static void ProcessSample(Module& m, const BlockPins& pins, int32_t n, BlockCache& cache);
    /// True when every active tap is in the fill rule's steady case: it writes one cell at its
    /// length, 0 < length < lineSize, and its fill position is there already. While no L value
    /// changes, such a tap stays so in every later sub-step.
    static bool SteadyTaps(const Module& m, const bool* active);
    /// True when every averager that the active taps `activeTaps` step (set 0 in multitap
    /// mode, the active lines' sets in independent mode) last stepped on `window`, so that its
    /// next step is the running update.
    static bool AveragersOnWindow(const Module& m, int32_t activeTaps, int32_t window);
    /// True when every active tap's fill position is above 0 (none writes at offset 0).
    static bool FillsAboveZero(const Module& m, int32_t activeTaps);
    /// Moves the changed tap lengths to where `subStep` of `factor` puts them.
    static void UpdateTapLengths(Module& m, const float* lengthIn, const bool* changed,
                                 int32_t subStep, int32_t factor);
    /// The `factor` sub-steps of one sample; returns the last one's output. kSteady: every
    /// active tap is steady (SteadyTaps) and no L value changed.
    template <bool kSteady>
    static double RunSubSteps(Module& m, const SampleInputs& inputs, const float* lengthIn,
                              const bool* changed, int32_t factor);
    /// One sub-step in each mode at read position `at`; returns the sub-step's output.
    template <bool kSteady>
    static double MultitapStep(Module& m, const SampleInputs& inputs, Averager& averager,
                               int32_t at);
    template <bool kSteady>
    static double IndependentStep(Module& m, const SampleInputs& inputs, Averager* averagers,
                                  int32_t at);
    /// Line `k`'s share of an independent sub-step.
    template <bool kSteady>
    static void IndependentLine(Module& m, int32_t k, const SampleInputs& inputs,
                                Averager& averager, int32_t at, IndependentOutput& output);

    // ---- Tap writing ----------------------------------------------------------------------
    /// Writes `tapValue` for tap `tap` into `target` from its fill position up to its length,
    /// with the sub-step's read position at `at`, so that every cell passing the read point
    /// gets exactly one value while the tap grows, and none twice while it shrinks. A write at
    /// offset 0 goes to `stepOutput`.
    static void WriteTap(Module& m, int32_t tap, float* target, int32_t at, float tapValue,
                         double& stepOutput);
    /// WriteTap with its two common cases in line: a tap that shrinks and so writes nothing,
    /// and one that holds its length, 0 < length < lineSize, and writes one cell (AddAhead).
    static void WriteTapCommon(Module& m, int32_t tap, float* target, int32_t at, float tapValue,
                               double& stepOutput);
    /// The steady case of WriteTap: one cell, `length` (0 < length < lineSize) ahead of `at`.
    static void AddAhead(const Module& m, float* target, int32_t at, int32_t length,
                         float tapValue);

    // ---- Averager sets in locals -----------------------------------------------------------
    static Averager LoadAverager(const Module& m, int32_t set) {
        return Averager{m.avgHistory[set], m.avgSum[set], m.avgIndex[set], m.avgWindow[set],
                        m.avgSize};
    }
    static void StoreAverager(Module& m, int32_t set, const Averager& averager) {
        m.avgSum[set] = averager.sum;
        m.avgIndex[set] = averager.index;
        m.avgWindow[set] = averager.window;
    }

    // ---- Moving lengths: the fast path for L values that change in every sample ------------
    /// Fills `taps` for the sample and returns true when the sub-steps may take the moving
    /// sub-steps (MultitapMovingSubSteps, IndependentMovingSubSteps):
    /// a factor up to kMaxMovingFactor, from 8 in multitap mode and 4 in independent mode
    /// (below, the sub-steps are too few to repay the lengths laid out ahead), and every active
    /// tap, in every sub-step, inside the line (0 < length < lineSize) with a fill position above
    /// 0. The state is left unchanged.
    static bool MovingLengths(const Module& m, const float* lengthIn, const bool* changed,
                              const bool* active, int32_t factor, MovingTaps& taps);
    /// RunSubSteps<false> for a sample that MovingLengths accepted, in each mode; returns the
    /// last sub-step's output.
    static double MultitapMovingSubSteps(Module& m, const SampleInputs& inputs,
                                         const MovingTaps& taps, int32_t factor);
    static double IndependentMovingSubSteps(Module& m, const SampleInputs& inputs,
                                            const MovingTaps& taps, int32_t factor);
    /// Stores what moving sub-steps leave: the read position `at`, the last sub-step's tap
    /// lengths and the fill positions `fill`.
    static void StoreMovingTaps(Module& m, int32_t at, const MovingTaps& taps, const int32_t* fill,
                                int32_t factor);

    // ---- Steady runs: the fast path for samples that change nothing but the signals --------
    static SteadyCursor LoadSteadyCursor(const Module& m, int32_t window);
    static SteadyAverager LoadSteadyAverager(const Module& m, int32_t set, const BlockCache& cache);
    static void StoreSteadyAverager(Module& m, int32_t set, const SteadyAverager& averager,
                                    const SteadyCursor& cursor, int32_t window);
    /// Processes samples from `n` on while they continue the steady case that the general
    /// path's last sample left; returns the first sample it did not process.
    static int32_t SteadyRun(Module& m, const BlockPins& pins, int32_t n, int32_t end,
                             const BlockCache& cache);
    template <Averaging kKind>
    static void MultitapSteadyStep(Module& m, const SampleSignals& sample, const bool* active,
                                   SteadyAverager& averager, const SteadyCursor& cursor, int32_t i);
    template <Averaging kKind>
    static void IndependentSteadyStep(Module& m, const SampleSignals& sample, const bool* active,
                                      SteadyAverager* averagers, const SteadyCursor& cursor,
                                      int32_t i);
    /// SteadyRun's work once `mode` is known, for each kind of averaging.
    template <bool kIndependent>
    static int32_t ModeRun(Module& m, Averaging kind, const BlockPins& pins, int32_t n,
                           int32_t steadyEnd, const SteadyKey& key, const BlockCache& cache);
    /// One sub-step of a steady run in either mode.
    template <Averaging kKind, bool kIndependent>
    static void SteadyStep(Module& m, const SampleSignals& sample, const bool* active,
                           SteadyAverager* averagers, const SteadyCursor& cursor, int32_t i);
    /// The `count` samples from `n` on, none of whose sub-steps reaches the end of a ring, so
    /// that no position needs a wrap test.
    template <Averaging kKind, bool kIndependent, int32_t kFactor>
    static void SamplesWithoutWrap(Module& m, const BlockPins& pins, int32_t n, int32_t count,
                                   bool invert, const bool* active, SteadyAverager* averagers,
                                   const SteadyCursor& cursor);
    /// The samples n to steadyEnd - 1, all of them steady, in one mode; returns steadyEnd.
    template <Averaging kKind, bool kIndependent>
    static int32_t SteadyModeRun(Module& m, const BlockPins& pins, int32_t n, int32_t steadyEnd,
                                 const SteadyKey& key, const BlockCache& cache);

    // ---- Moving runs: L values that glide, sample after sample -----------------------------
    /// Processes samples from `n` on while their L values change and every active tap stays
    /// inside the line, "Damping" and the active taps stay as `cache` has them, and every used
    /// averager steps on the current window; returns the first sample it did not process.
    static int32_t MovingRun(Module& m, const BlockPins& pins, int32_t n, int32_t end,
                             BlockCache& cache);
    /// MovingRun once the kind of averaging is known: picks the mode and the factor.
    template <Averaging kKind>
    static int32_t MovingRunKind(Module& m, const BlockPins& pins, int32_t n, int32_t end,
                                 const BlockCache& cache, bool factorOne);
    /// MovingRun's samples once the mode, the kind of averaging and (for the default factor
    /// 1, whose per-sample work counts the most) the factor are known; kFactor 0: any factor.
    template <bool kIndependent, Averaging kKind, int32_t kFactor>
    static int32_t MovingRunSamples(Module& m, const BlockPins& pins, int32_t n, int32_t end,
                                    const BlockCache& cache);

    /// Stores what a moving run leaves: the read position, the taps' lengths, fill positions and
    /// L values, and the sums and positions of the averager sets it stepped.
    template <bool kIndependent>
    static void StoreMovingRun(Module& m, const bool* active, int32_t at, const int32_t* length,
                               const int32_t* fill, const float* prev, const float* sum,
                               const int32_t* enter, int32_t window);

    // ---- Silence: the quiescent path -------------------------------------------------------
    /// Processes samples from `n` on while the lines are known to hold only zeros and the
    /// samples keep them so: "In" is a zero, no active tap has an infinite level and the loop
    /// gain is finite. Such a sample puts out +0 and writes nothing but zeros, so only the
    /// positions move (read position, fill positions, averager positions and windows, the tap
    /// lengths' tracking of the L values); returns the first sample it did not process.
    static int32_t QuietRun(Module& m, const BlockPins& pins, int32_t n, int32_t end,
                            BlockCache& cache);
    /// Moves the state by `samples` quiet samples whose L values are `lengthIn` (the first of
    /// them with the changes `changed` against prevLengthIn), active taps `active` and window
    /// `window`.
    static void AdvanceQuiet(Module& m, const float* lengthIn, const bool* changed,
                             const bool* active, int32_t window, int32_t samples);
    /// After a block that ends in silence: finds out whether the lines, histories and sums hold
    /// only zeros (then linesQuiet_), at a bounded cost per sub-step while they do not.
    static void CheckQuiet(Module& m, const BlockPins& pins, int32_t sample_frames);
};

}  // namespace tapweave

#endif  // TAPWEAVE_DELAY_PATHS_H
