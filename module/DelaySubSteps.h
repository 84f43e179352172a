// The pieces of a sub-step that the general path (DelayModule.cpp) and the fast paths
// (DelayModuleFast.cpp) both run: the averager's step, the tap values and the read of a line.
// They are defined here, in line, so that each path compiles them into its own loops (a call per
// sub-step would cost more than the piece itself), and so that both paths share one definition
// of the arithmetic rather than two copies to be kept alike. Private to the module's sources.
#ifndef TAPWEAVE_DELAY_SUB_STEPS_H
#define TAPWEAVE_DELAY_SUB_STEPS_H

#include <stdint.h>

#include <cmath>

#include "DelayDsp.h"
#include "DelayModule.h"

namespace tapweave {

// ---- Damping averager ------------------------------------------------------------------------

/// The averager's running update for a window that stays the same: the value `entering` joins
/// the sum, the one `leaving` (a window older) goes, and the leak keeps rounding errors from
/// piling up in the sum forever, at the price of a slow decay of a constant input. Rounded to
/// float and settled (SettleRunningSum). The one serial chain from sub-step to sub-step.
inline float RunningSum(float sum, float entering, float leaving) {
    return SettleRunningSum(static_cast<float>(((static_cast<double>(sum) + entering) - leaving) *
                                               static_cast<double>(kAverageLeak)));
}

inline void DelayModule::Averager::Update(float delayed, int32_t w) {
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

inline double DelayModule::Averager::Step(float delayed, int32_t w, double reciprocal) {
    Update(delayed, w);
    return WindowMean(sum, w, reciprocal);
}

inline DelayModule::Averager DelayModule::LoadAverager(int32_t set) const {
    return Averager{avgHistory[set], avgSum[set], avgIndex[set], avgWindow[set], avgSize};
}

inline void DelayModule::StoreAverager(int32_t set, const Averager& averager) {
    avgSum[set] = averager.sum;
    avgIndex[set] = averager.index;
    avgWindow[set] = averager.window;
}

/// Integers up to 2^24 are exact floats.
constexpr int32_t kLargestExactFloatInt = 1 << 24;

/// WindowMean rounded to float, the same number formed in float (for a window of at most
/// kLargestExactFloatInt, which is then exact as a float): a product with a power of two is
/// exact in double, and a quotient rounded first to double and then to float is the quotient
/// rounded to float, since a double has more than twice a float's bits plus two. The float
/// operation is shorter, and where only the rounded mean is used it is all that is needed.
inline float WindowMeanFloat(float sum, int32_t window, float exactReciprocal) {
    if (window <= 1) return sum;
    if (exactReciprocal != 0.0f) return sum * exactReciprocal;
    return sum / static_cast<float>(window);
}

// ---- Tap values and reads ---------------------------------------------------------------------

/// A multitap tap's value: input and the whole feedback term, times the shared 0.333 that
/// keeps three taps from tripling the loop gain.
/// MultitapFlushed is the value before FiniteTapValue (see AddFlushedToCell).
inline float MultitapFlushed(double tapInput, double fbTerm) {
    return FlushTiny((tapInput + fbTerm) * static_cast<double>(kTapShare));
}
inline float MultitapTapValue(double tapInput, double fbTerm) {
    return FiniteTapValue(MultitapFlushed(tapInput, fbTerm));
}

/// An independent line's tap value: its own damped read-out fed back, plus its input.
inline float IndependentFlushed(double damped, float feedbackGain, double tapInput) {
    return FlushTiny(static_cast<double>(static_cast<float>(damped)) * feedbackGain + tapInput);
}
inline float IndependentTapValue(double damped, float feedbackGain, double tapInput) {
    return FiniteTapValue(IndependentFlushed(damped, feedbackGain, tapInput));
}

/// The cell at the read position: read, then cleared for what the taps write next.
inline float ReadAndClear(float* target, int32_t at) {
    const float delayed = target[at];
    target[at] = 0.0f;
    return delayed;
}

// ---- Cell writes ------------------------------------------------------------------------------

/// The fill rule's steady case: one cell gets the tap's value added, given as the flush left it
/// (before FiniteTapValue). One test serves both rules for non-finite values: a finite sum of
/// a finite cell can only come from a finite tap value, and is stored as it is; only a sum that
/// is not finite needs to know which of the two rules applies.
inline void AddFlushedToCell(float* cell, float flushed) {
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
inline void FillInside(float* target, int32_t at, int32_t length, int32_t& fill, float tapValue,
                       int32_t size) {
    if (length < fill) {
        --fill;
        return;
    }
    int32_t pos = at + fill;  // both below size, which is an int32
    if (pos >= size) pos -= size;
    for (int32_t j = fill; j <= length; ++j) {
        target[pos] = StoredCell(static_cast<double>(target[pos]) + tapValue);
        if (++pos == size) pos = 0;
    }
    fill = length;
}

}  // namespace tapweave

#endif  // TAPWEAVE_DELAY_SUB_STEPS_H
