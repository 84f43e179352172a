// The numbers of the delay, and the small pure steps that turn pin values into integers.
//
// Every stored value is a 32-bit float; arithmetic between stores is IEEE double; every
// float-to-integer conversion truncates toward zero (a rounding is written as + 0.5 first).
// The constants are the single-precision values the output is defined by; their bit patterns are
// given because a "nearest" double would change the output.
#ifndef TAPWEAVE_DELAY_DSP_H
#define TAPWEAVE_DELAY_DSP_H

#include <stdint.h>

#include <cmath>

namespace tapweave {

/// One inch of path length in seconds per 1.0 of pin value, i.e. 1/616 as a float
/// (bits 3AD4C77B, 0.0016233766, slightly below 1/616: 616.0 inches gives 44099 at 44100 Hz).
constexpr float kInchUnit = 0x1.a98ef6p-10f;
/// Milliseconds per 1.0 of pin value, 0.01 as a float (bits 3C23D70A, slightly below 0.01).
constexpr float kMillisecUnit = 0x1.47ae14p-7f;
/// History length per oversampled sample, 1/441 as a float (bits 3B149B93, slightly above
/// 1/441: at 44100 Hz a history holds 100 x factor + 1 floats).
constexpr float kHistoryPerSample = 0x1.293726p-9f;
/// Share of input and feedback that each multitap tap carries (bits 3EAA7EFA, 0.33300000429).
constexpr float kTapShare = 0x1.54fdf4p-2f;
/// Leak of the averager's running sum per step (bits 3F7FF972, 0.99989998).
constexpr float kAverageLeak = 0x1.fff2e4p-1f;
/// Offset of the tiny-value flush (bits 219392EF, 1.0000000458e-18): (x + e) - e in double
/// turns anything below 2^-113 into 0, so no line cell ever holds a subnormal.
constexpr float kFlushOffset = 0x1.2725dep-60f;
/// The averager's running sum is never left below this magnitude (2^-113, where the flush of
/// tap values zeroes them): a leaked sum that gets there becomes +0 instead of settling on a
/// subnormal float that the leak rounds back to itself in every step.
constexpr float kSumFloor = 0x1p-113f;
/// Noise scaling: 1/32767 (bits 38000100) and 0.1 (bits 3DCCCCCD); r = 32767 gives 0.1f.
constexpr float kNoiseScale = 0x1.0002p-15f;
constexpr float kNoiseLevel = 0x1.99999ap-4f;

/// The pins carry a tenth of the host's scale: "Feedback" 0..1 arrives as 0..0.1.
constexpr float kFeedbackScale = 10.0f;

/// A buffer size is an int32 count of floats.
constexpr double kMaxBufferFloats = 2147483647.0;

/// Floats in a delay line or averager history for `oversample` sub-steps per sample at
/// `sampleRate`, before truncation: `perSample` is 1 for a line (one second plus one sample)
/// and kHistoryPerSample for a history. Formed in double, never rounded to float.
inline double BufferFloats(int16_t oversample, float sampleRate, double perSample) {
    return static_cast<double>(oversample) * static_cast<double>(sampleRate) * perSample + 1.0;
}

/// The count for BufferFloats, or 0 when the size is not one the platform can allocate: not a
/// number, below 1, beyond an int32 count, or a byte count that does not fit size_t.
inline int32_t BufferCount(double floats) {
    if (!(floats >= 1.0) || floats > kMaxBufferFloats) return 0;
    const int32_t count = static_cast<int32_t>(floats);
    if (static_cast<uint64_t>(count) > SIZE_MAX / sizeof(float)) return 0;
    return count;
}

/// The averager window for one sample from the stored `windowLength` (avgSize x Damping +
/// oversample), rounded half up. Clamped to avgSize - 1 so that the running update always
/// finds the value leaving the window still in the history; a NaN gives 0 (no averaging).
inline int32_t WindowFromLength(float windowLength, int32_t avgSize) {
    if (std::isnan(windowLength)) return 0;
    double rounded = static_cast<double>(windowLength) + 0.5;
    const double longest = static_cast<double>(avgSize) - 1.0;
    if (rounded > longest) rounded = longest;
    if (rounded < 0.0) rounded = 0.0;
    return static_cast<int32_t>(rounded);
}

/// 1 / window when multiplying by it gives exactly the quotient (a power of two above 1),
/// else 0. The averager divides its sum by the window in every step; a division is slow.
inline double ExactReciprocal(int32_t window) {
    if (window <= 1 || (window & (window - 1)) != 0) return 0.0;
    return 1.0 / window;
}

/// The averager's result: the sum over a window of `window` values, or the one value.
inline __attribute__((always_inline)) double WindowMean(float sum, int32_t window,
                                                        double exactReciprocal) {
    if (window <= 1) return static_cast<double>(sum);
    if (exactReciprocal != 0.0) return static_cast<double>(sum) * exactReciprocal;
    return static_cast<double>(sum) / window;
}

/// The L value of sub-step `subStep` (1..oversample) on the straight line from the previous
/// sample's value to this sample's; the last sub-step lands on `lengthIn` up to rounding.
inline double InterpolatedLength(float lengthIn, float prevLengthIn, int32_t subStep,
                                 int32_t oversample) {
    const double from = static_cast<double>(prevLengthIn);
    return (static_cast<double>(lengthIn) - from) * static_cast<double>(subStep) /
               static_cast<double>(oversample) +
           from;
}

/// 1 / factor when the factor is a power of two (every factor of the choice list), else 0. The
/// product with it is then exactly the quotient: InterpolatedLength's division, which the
/// sub-steps of a moving L would otherwise pay for every changed tap.
inline double FactorReciprocal(int32_t factor) {
    if (factor <= 0 || (factor & (factor - 1)) != 0) return 0.0;
    return 1.0 / factor;
}

/// InterpolatedLength with the division taken as the product with `reciprocal`
/// (FactorReciprocal(oversample)) where there is one.
inline __attribute__((always_inline)) double InterpolatedLengthFast(
    float lengthIn, float prevLengthIn, int32_t subStep, int32_t oversample, double reciprocal) {
    const double from = static_cast<double>(prevLengthIn);
    const double stepped = (static_cast<double>(lengthIn) - from) * static_cast<double>(subStep);
    return (reciprocal != 0.0 ? stepped * reciprocal : stepped / static_cast<double>(oversample)) +
           from;
}

/// The conversion of L values to lengths in sub-steps for one factor, sample rate and "Scale",
/// with what the sub-steps of a sample share taken once. Inches are path length crossed twice at
/// 12320 inches per second (616 per 1.0 of pin value per second); millisec are a tenth of the
/// host's value.
struct LengthScale {
    int32_t factor;
    double reciprocal;  ///< FactorReciprocal(factor)
    double perSecond;   ///< factor x sampleRate
    double unit;        ///< kMillisecUnit or kInchUnit

    /// L value `length` in sub-steps, before truncation: ((factor x rate) x length) x unit.
    __attribute__((always_inline)) double Samples(double length) const {
        return perSecond * length * unit;
    }
    /// The L value of sub-step `subStep` (1..factor) on the way from `prevLengthIn` to
    /// `lengthIn` (InterpolatedLength) in sub-steps, before truncation.
    __attribute__((always_inline)) double SubStepSamples(float lengthIn, float prevLengthIn,
                                                         int32_t subStep) const {
        return Samples(InterpolatedLengthFast(lengthIn, prevLengthIn, subStep, factor, reciprocal));
    }
};

inline LengthScale MakeLengthScale(int32_t factor, float sampleRate, bool millisec) {
    return LengthScale{factor, FactorReciprocal(factor),
                       static_cast<double>(factor) * static_cast<double>(sampleRate),
                       millisec ? kMillisecUnit : kInchUnit};
}

/// An L value in oversampled samples (LengthScale::Samples).
inline double LengthInSamples(double length, int32_t oversample, float sampleRate, bool millisec) {
    return MakeLengthScale(oversample, sampleRate, millisec).Samples(length);
}

/// A tap length from LengthInSamples: truncated, never negative. A NaN keeps `current`; a
/// length beyond the int32 range (infinity included) becomes the longest the line holds.
/// Lengths from lineSize up to 2^31 - 1 are kept and wrap around the line.
inline __attribute__((always_inline)) int32_t TapLengthFromSamples(double samples, int32_t current,
                                                                   int32_t lineSize) {
    if (std::isnan(samples)) return current;
    if (samples >= 2147483648.0) return lineSize - 1;
    if (samples < 0.0) return 0;
    return static_cast<int32_t>(samples);
}

/// (x + e) - e in double, stored: zero for anything smaller than about 9.6e-35.
inline __attribute__((always_inline)) float FlushTiny(double x) {
    const double e = static_cast<double>(kFlushOffset);
    return static_cast<float>((x + e) - e);
}

// ---- What is stored ------------------------------------------------------------------------
//
// Nothing that a line or an averager stores is ever a NaN or an infinity, and no averager sum
// is ever left on a subnormal value, so that one bad sample (or a loop driven past unity for a
// while) cannot poison the delay for good. Three places keep it so; each test comes last, on
// the value as it would otherwise be stored:
//   - a tap value, after the flush and its rounding to float: a NaN or an infinity becomes +0
//     and is then written by the fill rule as usual (FiniteTapValue);
//   - a line cell, after the tap value is added and the sum rounded to float: an infinity
//     becomes +0 (StoredCell; with finite cells and tap values no NaN can arise there);
//   - an averager sum after its step: in the running update a sum that is not finite, or
//     nonzero and below kSumFloor, becomes +0 (SettleRunningSum); after a recomputation only
//     the non-finite sum does (SettleRecomputedSum). The two conditions never overlap, so the
//     order in which they are asked does not matter; zeros keep their sign. The window-1 path
//     stores the value read from the line, which is finite already.

/// A tap value after FlushTiny: a NaN or an infinity becomes +0.
inline __attribute__((always_inline)) float FiniteTapValue(float tapValue) {
    return std::isfinite(tapValue) ? tapValue : 0.0f;
}

/// A line cell's new value, cell + tapValue rounded to float: an infinity becomes +0.
inline __attribute__((always_inline)) float StoredCell(double sum) {
    const float cell = static_cast<float>(sum);
    if (__builtin_expect(std::isinf(cell), 0)) return 0.0f;
    return cell;
}

/// The running update's sum once rounded to float: not finite, or nonzero and below kSumFloor,
/// becomes +0; zeros of either sign stay as they are. Taken rarely: a branch, so that the sum's
/// chain from step to step does not wait for the test.
inline __attribute__((always_inline)) float SettleRunningSum(float sum) {
    const float magnitude = std::fabs(sum);
    if (__builtin_expect(!(magnitude >= kSumFloor && magnitude <= 0x1.fffffep127f), 0) &&
        sum != 0.0f) {
        return 0.0f;
    }
    return sum;
}

/// A recomputed sum: not finite becomes +0.
inline float SettleRecomputedSum(float sum) {
    return std::isfinite(sum) ? sum : 0.0f;
}

/// The noise output for a 15-bit random integer `r`: r x 1/32767 x 0.1, left to right.
inline float NoiseSample(int32_t r) {
    return static_cast<float>(static_cast<double>(r) * static_cast<double>(kNoiseScale) *
                              static_cast<double>(kNoiseLevel));
}

}  // namespace tapweave

#endif  // TAPWEAVE_DELAY_DSP_H
