// The module's state against the reference model's, for the tests that run both side by side.
#ifndef TAPWEAVE_TESTS_REFERENCE_STATE_H
#define TAPWEAVE_TESTS_REFERENCE_STATE_H

#include "DelayModuleAccess.h"
#include "DelaySignals.h"
#include "ReferenceDelay.h"
#include "gtest/gtest.h"

namespace tapweave_test {

/// Compares the module's state with the reference's; returns false after the first difference.
inline ::testing::AssertionResult SameState(tapweave::DelayModuleAccess& at,
                                            const ReferenceDelay& ref) {
    if (at.NoiseMode() != ref.Noise()) return ::testing::AssertionFailure() << "noise mode";
    // Sizes are compared in noise mode too, since they show how far sizing got: at 44100 Hz and
    // factor 2, a failed third history leaves lineSize 88201 but avgSize 0.
    if (at.LineSize() != ref.LineSize()) return ::testing::AssertionFailure() << "lineSize";
    if (at.AvgSize() != ref.AvgSize()) return ::testing::AssertionFailure() << "avgSize";
    // The modes already match here, so testing one side is enough. Noise samples do not advance
    // the delay, and its positions and averagers are left out of the comparison.
    if (ref.Noise()) return ::testing::AssertionSuccess();
    if (at.WriteIndex() != ref.WriteIndex()) {
        return ::testing::AssertionFailure()
               << "writeIndex " << at.WriteIndex() << " != " << ref.WriteIndex();
    }
    for (int k = 0; k < 3; ++k) {
        if (at.TapLength(k) != ref.TapLength(k)) {
            return ::testing::AssertionFailure()
                   << "tapLength[" << k << "] " << at.TapLength(k) << " != " << ref.TapLength(k);
        }
        if (at.FillPos(k) != ref.FillPos(k)) {
            return ::testing::AssertionFailure()
                   << "fillPos[" << k << "] " << at.FillPos(k) << " != " << ref.FillPos(k);
        }
        // A plain != on the sums would call two NaNs different and +0 and -0 equal. The message
        // gives only the tap, not which of the three values differs.
        if (!SameFloat(at.AvgSum(k), ref.AvgSum(k)) || at.AvgIndex(k) != ref.AvgIndex(k) ||
            at.AvgWindow(k) != ref.AvgWindow(k)) {
            return ::testing::AssertionFailure() << "averager " << k;
        }
    }
    // Success does not cover the cells of the lines and histories, nor PrevLengthIn.
    return ::testing::AssertionSuccess();
}

}  // namespace tapweave_test

#endif  // TAPWEAVE_TESTS_REFERENCE_STATE_H
