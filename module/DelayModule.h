// Tapweave2: a short multi-tap delay with feedback, a moving-average damping low-pass and
// 1-16x oversampling, as a module of the host kit.
#ifndef TAPWEAVE_DELAY_MODULE_H
#define TAPWEAVE_DELAY_MODULE_H

#include <stdint.h>

#include "QVModule_base.h"

namespace tapweave {

class DelayModuleAccess;

// The vocabulary the private steps hand each other (DelaySubSteps.h).
struct SampleInputs;
struct Averager;
struct BlockPins;
struct BlockCache;
struct MovingTaps;
struct SteadySample;
struct SteadyKey;
struct SteadyAverager;
struct SteadyCursor;
enum class Averaging;

/// The delay module. The host writes the pin variables through the addresses the pin
/// descriptions give; everything else belongs to the instance.
///
/// Pin values arrive at a tenth of the host's scale (the host's "10" is 1.0):
/// - "In": audio, one float per sample.
/// - "L1".."L3": tap lengths; host scale 1..6160 inches ("Scale" inches) or 1..1000 ms
///   ("Scale" millisec); 6160 inches or 1000 ms is one second, the span of the lines.
/// - "Mix1".."Mix3": tap levels, host 10 = unity; 0 or less switches the tap off.
/// - "Feedback": host 0..1, loop gain 0..1.
/// - "Damping": host 0..10; the averager window is avgSize x Damping + oversample sub-steps.
/// - "Oversample": choice 1, 2, 4, 8 or 16 sub-steps per sample; a change rebuilds the buffers.
/// - "Polarity" 0 normal / other invert; "Mode" 0 multitap / other independent; "Scale" 0
///   inches / other millisec.
class DelayModule : public QVModule_base {
public:
    DelayModule(HostCallback callback, intptr_t host_value);
    /// Releases nothing: the buffers go in Close, the pins with the base.
    ~DelayModule() override;

    /// Identity of the module: name, identifier, about text. Needs no instance.
    static bool GetModuleProperties(QVModuleProperties* properties);

    void OnPinStatus(QVPin* pin) override;
    /// Captures the sample rate, sizes the buffers, selects ProcessBlock, creates the pins
    /// and announces "Out" as running.
    void Open() override;
    /// Releases the six buffers.
    void Close() override;
    bool GetPinProperties(int32_t index, QVPinProperties* properties) override;

    /// The process entry: `object` is the record's object. Processes samples buffer_offset to
    /// buffer_offset + sample_frames - 1 of every pin buffer. Allocates only when "Oversample"
    /// changed (the buffer rebuild).
    static void QV_CDECL ProcessBlock(void* object, int32_t buffer_offset, int32_t sample_frames);

private:
    friend class DelayModuleAccess;

    /// Sizes, allocates and clears the three lines and histories for the current factor and
    /// resets every position; an allocation that fails switches to noise output.
    void ResetDelay();
    /// Replaces the buffer in `slot` by a zeroed line of oversample x sampleRate + 1 floats.
    /// Returns the count, or 0 when it could not be allocated (the slot is then null).
    int32_t AllocLine(float** slot);
    /// As AllocLine, for an averager history of oversample x sampleRate / 441 + 1 floats.
    int32_t AllocHistory(float** slot);
    int32_t AllocBuffer(float** slot, double floats);

    Averager LoadAverager(int32_t set) const;
    void StoreAverager(int32_t set, const Averager& averager);

    /// One step of averager `set` on the fields themselves: stores `delayed` in its history
    /// and returns the mean of the last `window` values (in double, not yet stored).
    double AverageStep(float delayed, int32_t window, int32_t set);

    /// Writes `tapValue` for tap `tap` into `target` from its fill position up to its length,
    /// with the sub-step's read position at `at`, so that every cell passing the read point
    /// gets exactly one value while the tap grows, and none twice while it shrinks. A write at
    /// offset 0 goes to `stepOutput`.
    void WriteTap(int32_t tap, float* target, int32_t at, float tapValue, double& stepOutput);
    /// WriteTap with its two common cases in line: a tap that shrinks and so writes nothing,
    /// and one that holds its length, 0 < length < lineSize, and writes one cell (AddAhead).
    void WriteTapCommon(int32_t tap, float* target, int32_t at, float tapValue, double& stepOutput);
    /// The steady case of WriteTap: one cell, `length` (0 < length < lineSize) ahead of `at`.
    void AddAhead(float* target, int32_t at, int32_t length, float tapValue) const;

    void ProcessSamples(int32_t buffer_offset, int32_t sample_frames);
    /// The general path: sample `n` of the block, with every rule spelled out.
    void ProcessSample(const BlockPins& pins, int32_t n, BlockCache& cache);
    /// True when every active tap is in the fill rule's steady case: it writes one cell at its
    /// length, 0 < length < lineSize, and its fill position is there already. While no L value
    /// changes, such a tap stays so in every later sub-step.
    bool SteadyTaps(const bool* active) const;
    /// Moves the changed tap lengths to where `subStep` of `factor` puts them.
    void UpdateTapLengths(const float* lengthIn, const bool* changed, int32_t subStep,
                          int32_t factor);
    /// The `factor` sub-steps of one sample; returns the last one's output. kSteady: every
    /// active tap is steady (SteadyTaps) and no L value changed.
    template <bool kSteady>
    double RunSubSteps(const SampleInputs& inputs, const float* lengthIn, const bool* changed,
                       int32_t factor);
    /// One sub-step in each mode at read position `at`; returns the sub-step's output.
    template <bool kSteady>
    double MultitapStep(const SampleInputs& inputs, Averager& averager, int32_t at);
    template <bool kSteady>
    double IndependentStep(const SampleInputs& inputs, Averager* averagers, int32_t at);
    /// Line `k`'s share of an independent sub-step.
    template <bool kSteady>
    void IndependentLine(int32_t k, const SampleInputs& inputs, Averager& averager, int32_t at,
                         double& stepOutput, bool& holdsShare);

    // ---- Moving lengths: the fast path for L values that change in every sample ------------
    /// Fills `taps` for the sample and returns true when the sub-steps may take the moving
    /// sub-steps (MultitapMovingSubSteps, IndependentMovingSubSteps):
    /// a factor up to kMaxMovingFactor, from 8 in multitap mode and 4 in independent mode
    /// (below, the sub-steps are too few to repay the lengths laid out ahead), and every active
    /// tap, in every sub-step, inside the line (0 < length < lineSize) with a fill position above
    /// 0. The state is left unchanged.
    bool MovingLengths(const float* lengthIn, const bool* changed, const bool* active,
                       int32_t factor, MovingTaps& taps) const;
    /// RunSubSteps<false> for a sample that MovingLengths accepted, in each mode; returns the
    /// last sub-step's output.
    double MultitapMovingSubSteps(const SampleInputs& inputs, const MovingTaps& taps,
                                  int32_t factor);
    double IndependentMovingSubSteps(const SampleInputs& inputs, const MovingTaps& taps,
                                     int32_t factor);
    /// Stores what moving sub-steps leave: the read position `at`, the last sub-step's tap
    /// lengths and the fill positions `fill`.
    void StoreMovingTaps(int32_t at, const MovingTaps& taps, const int32_t* fill, int32_t factor);

    // ---- Steady runs: the fast path for samples that change nothing but the signals --------
    SteadyCursor LoadSteadyCursor(int32_t window) const;
    SteadyAverager LoadSteadyAverager(int32_t set, const BlockCache& cache) const;
    void StoreSteadyAverager(int32_t set, const SteadyAverager& averager,
                             const SteadyCursor& cursor, int32_t window);
    /// Processes samples from `n` on while they continue the steady case that the general
    /// path's last sample left; returns the first sample it did not process.
    int32_t SteadyRun(const BlockPins& pins, int32_t n, int32_t end, const BlockCache& cache);
    template <Averaging kKind>
    void MultitapSteadyStep(const SteadySample& sample, const bool* active,
                            SteadyAverager& averager, const SteadyCursor& cursor, int32_t i);
    template <Averaging kKind>
    void IndependentSteadyStep(const SteadySample& sample, const bool* active,
                               SteadyAverager* averagers, const SteadyCursor& cursor, int32_t i);
    /// SteadyRun's work once `mode` is known, for each kind of averaging.
    template <bool kIndependent>
    int32_t ModeRun(Averaging kind, const BlockPins& pins, int32_t n, int32_t steadyEnd,
                    const SteadyKey& key, const BlockCache& cache);
    /// One sub-step of a steady run in either mode.
    template <Averaging kKind, bool kIndependent>
    void SteadyStep(const SteadySample& sample, const bool* active, SteadyAverager* averagers,
                    const SteadyCursor& cursor, int32_t i);
    /// The `count` samples from `n` on, none of whose sub-steps reaches the end of a ring.
    template <Averaging kKind, bool kIndependent, int32_t kFactor>
    void ClearSamples(const BlockPins& pins, int32_t n, int32_t count, bool invert,
                      const bool* active, SteadyAverager* averagers, const SteadyCursor& cursor);
    /// The samples n to steadyEnd - 1, all of them steady, in one mode; returns steadyEnd.
    template <Averaging kKind, bool kIndependent>
    int32_t SteadyModeRun(const BlockPins& pins, int32_t n, int32_t steadyEnd, const SteadyKey& key,
                          const BlockCache& cache);

    // ---- Moving runs: L values that glide, sample after sample -----------------------------
    /// Processes samples from `n` on while their L values change and every active tap stays
    /// inside the line, "Damping" and the active taps stay as `cache` has them, and every used
    /// averager steps on the current window; returns the first sample it did not process.
    int32_t MovingRun(const BlockPins& pins, int32_t n, int32_t end, BlockCache& cache);
    /// MovingRun once the kind of averaging is known: picks the mode and the factor.
    template <Averaging kKind>
    int32_t MovingRunKind(const BlockPins& pins, int32_t n, int32_t end, const BlockCache& cache,
                          bool factorOne);
    /// MovingRun's samples once the mode, the kind of averaging and (for the default factor
    /// 1, whose per-sample work counts the most) the factor are known; kFactor 0: any factor.
    template <bool kIndependent, Averaging kKind, int32_t kFactor>
    int32_t MovingRunSamples(const BlockPins& pins, int32_t n, int32_t end,
                             const BlockCache& cache);

    // ---- Silence: the quiescent path -------------------------------------------------------
    /// Processes samples from `n` on while the lines are known to hold only zeros and the
    /// samples keep them so: "In" is a zero, no active tap has an infinite level and the loop
    /// gain is finite. Such a sample puts out +0 and writes nothing but zeros, so only the
    /// positions move (read position, fill positions, averager positions and windows, the tap
    /// lengths' tracking of the L values); returns the first sample it did not process.
    int32_t QuietRun(const BlockPins& pins, int32_t n, int32_t end, BlockCache& cache);
    /// Moves the state by `samples` quiet samples whose L values are `lengthIn` (the first of
    /// them with the changes `changed` against prevLengthIn), active taps `active` and window
    /// `window`.
    void AdvanceQuiet(const float* lengthIn, const bool* changed, const bool* active,
                      int32_t window, int32_t samples);
    /// After a block that ends in silence: finds out whether the lines, histories and sums hold
    /// only zeros (then linesQuiet), at a bounded cost per sub-step while they do not.
    void CheckQuiet(const BlockPins& pins, int32_t sample_frames);

    // ---- Pin variables: written by the host through value_ptr -------------------------------
    float* inBuf = nullptr;
    float* lengthBuf[3] = {nullptr, nullptr, nullptr};
    float* mixBuf[3] = {nullptr, nullptr, nullptr};
    float* feedbackBuf = nullptr;
    float* dampingBuf = nullptr;
    float* outBuf = nullptr;
    int16_t polarity = 0;
    int16_t mode = 0;
    int16_t scale = 0;

    // ---- Taps ------------------------------------------------------------------------------
    int32_t tapLength[3];   ///< current length in sub-steps, never negative
    int32_t fillPos[3];     ///< offset from writeIndex where the tap's next fill begins
    float prevLengthIn[3];  ///< L values of the previous processed sample
    int32_t writeIndex;     ///< read-and-clear position of the current sub-step

    // ---- Lines ---------------------------------------------------------------------------
    float* line[3];
    int32_t lineSize;
    float sampleRate;

    // ---- Damping averagers -----------------------------------------------------------------
    float avgSum[3];
    int32_t avgIndex[3];
    int32_t avgWindow[3];
    int32_t avgSize;
    float* avgHistory[3];

    /// Written by the host ("Oversample"); the pin's default factor until the host writes it,
    /// so an Open before that sizes the buffers for factor 1.
    int16_t oversample = 1;
    int16_t activeOversample;
    bool noiseMode;

    /// The noise generator of this instance (see NextNoise15); seeded at construction.
    uint32_t noiseState;

    /// True while every cell of the three lines and histories and the three averager sums are
    /// known to be +0: set by a successful reset and by CheckQuiet, cleared by the first sample
    /// that the other paths process.
    bool linesQuiet = false;
    /// Sub-steps to run before CheckQuiet looks at the buffers again, after a look that found
    /// them not empty: it keeps the cost of looking in proportion to the work done meanwhile.
    int64_t quietCheckWait = 0;
};

}  // namespace tapweave

#endif  // TAPWEAVE_DELAY_MODULE_H
