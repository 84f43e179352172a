// The sub-step vocabulary: one inline per rule of the delay (reading a sample's pins, the tap
// length's change test, the averager's step, the tap values, the read and clear of a line, the
// fill rule, the independent-mode output sum), and the small types the steps hand each other.
// The general path and the fast paths of the module (DelayPaths.h) and the benchmark's
// least-work loop all call these, so the three cannot drift apart; they are defined in line so
// that each compiles them into its own loops (a call per sub-step would cost more than the piece
// itself).
//
// A deliberately public, module-level header: it knows nothing of DelayModule and includes only
// the numbers (DelayDsp.h).
#ifndef TAPWEAVE_DELAY_SUB_STEPS_H
#define TAPWEAVE_DELAY_SUB_STEPS_H

#include <stdint.h>

#include <algorithm>
#include <cmath>

#include "DelayDsp.h"

namespace tapweave {

// ---- What the steps hand each other ------------------------------------------------------------

/// The signals of one host sample that each of its sub-steps uses.
struct SampleSignals {
    double tapInput[3];  ///< mixIn[k] x inputSample
    float feedbackGain;
};

/// What every sub-step of one host sample shares.
struct SampleInputs : SampleSignals {
    bool active[3];  ///< TapActive(mixIn[k])
    int32_t window;
    double windowReciprocal;  ///< ExactReciprocal(window)
};

/// One averager set (avgHistory, avgSum, avgIndex, avgWindow of one line), held in locals
/// while the sub-steps of a sample run.
struct Averager {
    float* history;
    float sum;
    int32_t index;
    int32_t window;  ///< the window of the previous step
    int32_t size;
    /// Stores `delayed` in the history and returns the mean of the last `w` values (in
    /// double, not yet stored). `reciprocal` is ExactReciprocal(w).
    double Step(float delayed, int32_t w, double reciprocal);
    /// Step without the mean: stores `delayed` and moves the sum to that of the last `w`.
    void Update(float delayed, int32_t w);
    /// The sum of the last `w` values, newest first.
    float Recompute(int32_t w) const;
};

/// The pin buffers of one block, each at the block's first sample.
struct BlockPins {
    const float* in;
    const float* length[3];
    const float* mix[3];
    const float* feedback;
    const float* damping;
    float* out;
};

// ---- One host sample's pins --------------------------------------------------------------------

/// A tap writes, and in independent mode its line runs, only while its level is above 0 (a NaN
/// is not).
inline __attribute__((always_inline)) bool TapActive(float mixIn) {
    return mixIn > 0.0f;
}

/// Whether a tap's L value moved since the previous sample, so that its length is converted
/// again: a NaN on either side counts as no change (the length stays as it was).
/// (It is the ordered "not equal", x < y or x > y, written as such: the compiler gives it
/// one compare, where it may not find that form for the three tests spelled out.)
inline __attribute__((always_inline)) bool LengthChanged(float lengthIn, float prevLengthIn) {
    return lengthIn != prevLengthIn && !std::isnan(lengthIn) && !std::isnan(prevLengthIn);
}

/// The loop gain from the "Feedback" pin, which carries a tenth of the host's 0..1.
inline __attribute__((always_inline)) float FeedbackGain(float feedback) {
    return static_cast<float>(static_cast<double>(feedback) * kFeedbackScale);
}

/// Sample `n`'s input, inverted with "Polarity", into each tap at its level, and its loop gain,
/// into `signals`; with `active`, also which taps are active (TapActive), from the same reads.
inline __attribute__((always_inline)) void ReadSignals(const BlockPins& pins, int32_t n,
                                                       bool invert, SampleSignals& signals,
                                                       bool* active = nullptr) {
    const float inputSample = invert ? -pins.in[n] : pins.in[n];
    for (int32_t k = 0; k < 3; ++k) {
        const float mixIn = pins.mix[k][n];
        if (active != nullptr) active[k] = TapActive(mixIn);
        signals.tapInput[k] = static_cast<double>(mixIn) * inputSample;
    }
    signals.feedbackGain = FeedbackGain(pins.feedback[n]);
}

/// A length in sub-steps (before truncation) that truncates to a length inside the line,
/// 0 < length < size (a NaN is not inside).
inline __attribute__((always_inline)) bool InsideLine(double samples, double size) {
    return samples >= 1.0 && samples < size;
}

/// The averager work left in a steady or moving run: a window of 1 or less passes the value
/// through; a larger one, unchanged since the previous step, takes only the running update, and
/// its mean is formed in one of two ways.
enum class Averaging {
    kPassThrough,    ///< a window of 1 or less
    kRunningExact,   ///< a power of two: the mean is the sum times 1 / window
    kRunningDivide,  ///< any other window: the mean is the sum divided by the window
};

/// The kind of averaging for `window`, whose ExactReciprocal is `exactReciprocal`.
inline Averaging AveragingOf(int32_t window, double exactReciprocal) {
    return window <= 1              ? Averaging::kPassThrough
           : exactReciprocal != 0.0 ? Averaging::kRunningExact
                                    : Averaging::kRunningDivide;
}

/// The averager's result (WindowMean) for a kind of averaging known where it is called, so
/// that the choice folds away: the sum as it is, times the exact reciprocal, or divided by the
/// window.
template <Averaging kKind>
inline __attribute__((always_inline)) double KindMean(float sum, double window, double reciprocal) {
    if (kKind == Averaging::kPassThrough) return static_cast<double>(sum);
    if (kKind == Averaging::kRunningExact) return static_cast<double>(sum) * reciprocal;
    return static_cast<double>(sum) / window;
}

// ---- Damping averager ------------------------------------------------------------------------

// A new window: the sum afresh, newest value first, which also restores the exact sum.
inline float Averager::Recompute(int32_t w) const {
    float total = 0.0f;
    int32_t i = index;
    for (int32_t n = 0; n < w; ++n) {
        total = static_cast<float>(static_cast<double>(total) + history[i]);
        if (--i < 0) i += size;
    }
    return total;
}

/// The averager's running update for a window that stays the same: the value `entering` joins
/// the sum, the one `leaving` (a window older) goes, and the leak keeps rounding errors from
/// piling up in the sum forever, at the price of a slow decay of a constant input. Rounded to
/// float and settled (SettleRunningSum). The one serial chain from sub-step to sub-step.
inline __attribute__((always_inline)) float RunningSum(float sum, float entering, float leaving) {
    return SettleRunningSum(static_cast<float>(((static_cast<double>(sum) + entering) - leaving) *
                                               static_cast<double>(kAverageLeak)));
}

inline void Averager::Update(float delayed, int32_t w) {
    const int32_t q = index;
    history[q] = delayed;
    if (w <= 1) {
        sum = delayed;
    } else if (w == window) {
        // Running update. The leak keeps rounding errors from piling up in the sum forever,
        // at the price of a slow decay of a constant input.
        int32_t r = q - w;
        if (r < 0) r += size;
        sum = RunningSum(sum, history[q], history[r]);
    } else {
        sum = SettleRecomputedSum(Recompute(w));
    }
    index = (q + 1 == size) ? 0 : q + 1;
    window = w;
}

inline double Averager::Step(float delayed, int32_t w, double reciprocal) {
    Update(delayed, w);
    return WindowMean(sum, w, reciprocal);
}

/// Integers up to 2^24 are exact floats.
constexpr int32_t kLargestExactFloatInt = 1 << 24;

/// WindowMean rounded to float, the same number formed in float, for a window of at most
/// kLargestExactFloatInt given as `windowFloat` (which is then exact) with `reciprocalFloat`,
/// its ExactReciprocal, and `kind`, its AveragingOf: a product with a power of two is exact in
/// double, and a quotient rounded first to double and then to float is the quotient rounded to
/// float, since a double has more than twice a float's bits plus two. The float operation is
/// shorter, and where only the rounded mean is used it is all that is needed. A `kind` known
/// where it is called folds the choice away.
inline __attribute__((always_inline)) float WindowMeanFloat(float sum, Averaging kind,
                                                            float windowFloat,
                                                            float reciprocalFloat) {
    if (kind == Averaging::kPassThrough) return sum;
    if (kind == Averaging::kRunningExact) return sum * reciprocalFloat;
    return sum / windowFloat;
}

// ---- Steady runs ------------------------------------------------------------------------------

/// The next position in a ring of `size` cells.
inline __attribute__((always_inline)) int32_t NextPosition(int32_t position, int32_t size) {
    return position + 1 == size ? 0 : position + 1;
}

/// An averager set in a steady run. Its ring positions live in the SteadyCursor.
struct SteadyAverager {
    float* history;
    float sum;
    double window;
    double reciprocal;  ///< ExactReciprocal(window)
    float windowFloat;  ///< the window, exactly (SteadyRun sees to it)
    float reciprocalFloat;

    /// Averager::Step for a window that stays the same, up to the mean: `entering` is the
    /// history cell at avgIndex, `leaving` the one `window` steps older.
    template <Averaging kKind>
    void Step(float delayed, float* entering, const float* leaving) {
        *entering = delayed;
        if (kKind == Averaging::kPassThrough) {
            sum = delayed;
            return;
        }
        sum = RunningSum(sum, delayed, *leaving);
    }
    /// The step's result, as Averager::Step gives it.
    template <Averaging kKind>
    double Mean() const {
        return KindMean<kKind>(sum, window, reciprocal);
    }
    /// Mean() rounded to float (WindowMeanFloat); in multitap mode nothing else of the mean is
    /// used.
    template <Averaging kKind>
    float MeanFloat() const {
        return WindowMeanFloat(sum, kKind, windowFloat, reciprocalFloat);
    }
};

/// The positions that a steady run moves by one per sub-step, each in its own ring: the read
/// position and the taps' cells in the lines, and each averager set's entering and leaving
/// history cells. Positions of taps and sets that the run does not use move along all the same
/// (they stay in range and are never stored back).
struct SteadyCursor {
    int32_t at;        ///< writeIndex
    int32_t write[3];  ///< tap k's cell: at + tapLength[k]
    int32_t enter[3];  ///< avgIndex[j]
    int32_t leave[3];  ///< avgIndex[j] - window
    int32_t lineSize;
    int32_t avgSize;

    /// Sub-steps that can run before a position has to start over at the beginning of its ring
    /// (at least 1), for the sets 0 to `sets` - 1.
    int32_t StepsBeforeWrap(int32_t sets) const {
        int32_t room = lineSize - at;
        for (int32_t k = 0; k < 3; ++k) room = std::min(room, lineSize - write[k]);
        for (int32_t j = 0; j < sets; ++j) {
            room = std::min(room, avgSize - enter[j]);
            room = std::min(room, avgSize - leave[j]);
        }
        return room;
    }
    /// `steps` sub-steps, fewer than StepsBeforeWrap(sets): no position reaches the end of its
    /// ring.
    void Advance(int32_t steps, int32_t sets) {
        at += steps;
        for (int32_t k = 0; k < 3; ++k) write[k] += steps;
        for (int32_t j = 0; j < sets; ++j) {
            enter[j] += steps;
            leave[j] += steps;
        }
    }
    /// One sub-step, wrapping every position at the end of its ring.
    void Step(int32_t sets) {
        at = NextPosition(at, lineSize);
        for (int32_t k = 0; k < 3; ++k) write[k] = NextPosition(write[k], lineSize);
        for (int32_t j = 0; j < sets; ++j) {
            enter[j] = NextPosition(enter[j], avgSize);
            leave[j] = NextPosition(leave[j], avgSize);
        }
    }
};

// ---- Tap values and reads ---------------------------------------------------------------------

/// A multitap tap's value: input and the whole feedback term, times the shared 0.333 that
/// keeps three taps from tripling the loop gain.
/// MultitapFlushed is the value before FiniteTapValue (see AddFlushedToCell).
inline __attribute__((always_inline)) float MultitapFlushed(double tapInput, double fbTerm) {
    return FlushTiny((tapInput + fbTerm) * static_cast<double>(kTapShare));
}
inline __attribute__((always_inline)) float MultitapTapValue(double tapInput, double fbTerm) {
    return FiniteTapValue(MultitapFlushed(tapInput, fbTerm));
}

/// An independent line's tap value: its own damped read-out fed back, plus its input.
inline __attribute__((always_inline)) float IndependentFlushed(double damped, float feedbackGain,
                                                               double tapInput) {
    return FlushTiny(static_cast<double>(static_cast<float>(damped)) * feedbackGain + tapInput);
}
inline __attribute__((always_inline)) float IndependentTapValue(double damped, float feedbackGain,
                                                                double tapInput) {
    return FiniteTapValue(IndependentFlushed(damped, feedbackGain, tapInput));
}

/// "Out" of an independent-mode sub-step: the active lines' damped read-outs summed in line
/// order, the sum so far rounded to float before each further line's share joins it. (A tap
/// value written at offset 0 joins `value` directly, between the shares.)
struct IndependentOutput {
    double value = 0.0;
    bool holdsLineShare = false;  ///< `value` holds a line's share: round it before the next

    __attribute__((always_inline)) void AddLine(double damped) {
        if (holdsLineShare) value = static_cast<float>(value);
        value += damped;
        holdsLineShare = true;
    }
};

/// The cell at the read position: read, then cleared for what the taps write next.
inline __attribute__((always_inline)) float ReadAndClear(float* target, int32_t at) {
    const float delayed = target[at];
    target[at] = 0.0f;
    return delayed;
}

// ---- Cell writes ------------------------------------------------------------------------------

/// The fill rule's steady case: one cell gets the tap's value added, given as the flush left it
/// (before FiniteTapValue). One test serves both rules for non-finite values: a finite sum of
/// a finite cell can only come from a finite tap value, and is stored as it is; only a sum that
/// is not finite needs to know which of the two rules applies.
inline __attribute__((always_inline)) void AddFlushedToCell(float* cell, float flushed) {
    const float sum = static_cast<float>(static_cast<double>(*cell) + flushed);
    if (__builtin_expect(std::isfinite(sum), 1)) {
        *cell = sum;
    } else {
        *cell = StoredCell(static_cast<double>(*cell) + FiniteTapValue(flushed));
    }
}

/// The fill rule for a tap that stays inside the line (0 < length < lineSize) and whose fill
/// position is above 0: a shrinking tap writes nothing, any other writes the cells from its fill
/// position up to its length (`tapValue` after FiniteTapValue).
inline __attribute__((always_inline)) void FillInside(float* target, int32_t at, int32_t length,
                                                      int32_t& fill, float tapValue, int32_t size) {
    if (length < fill) {
        --fill;
        return;
    }
    // Unsigned: at + fill may pass 2^31 on the longest lines (both are below size, an int32).
    uint32_t sum = static_cast<uint32_t>(at) + static_cast<uint32_t>(fill);
    if (sum >= static_cast<uint32_t>(size)) sum -= static_cast<uint32_t>(size);
    int32_t pos = static_cast<int32_t>(sum);
    for (int32_t j = fill; j <= length; ++j) {
        target[pos] = StoredCell(static_cast<double>(target[pos]) + tapValue);
        if (++pos == size) pos = 0;
    }
    fill = length;
}

}  // namespace tapweave

#endif  // TAPWEAVE_DELAY_SUB_STEPS_H
