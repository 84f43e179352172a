// The delay module's fast paths: steady runs and moving lengths.
//
// Both do what the general path (ProcessSample in DelayPaths.cpp) does, with the same
// arithmetic in the same order, for the cases they can settle ahead of the work: they run the
// same sub-step pieces (DelaySubSteps.h), and they check before writing anything that every tap
// stays in the case they handle, leaving any other sample to the general path. What they save is
// the per-sample and per-sub-step questions whose answers they already know. A change here must
// keep them bit-identical to the general path: the reference-model tests (random pins, every
// path), the golden hash and the module fuzzer compare every output sample with a model of
// the rules.
#include <emmintrin.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cmath>

#include "DelayDsp.h"
#include "DelayPaths.h"
#include "DelaySubSteps.h"

namespace tapweave {

namespace {

/// One bit per tap: k set when active[k].
inline int32_t ActiveBits(const bool* active) {
    return static_cast<int32_t>(active[0]) | static_cast<int32_t>(active[1]) << 1 |
           static_cast<int32_t>(active[2]) << 2;
}

/// One bit per tap: k set when mixIn[k] > 0 (a NaN is not).
inline int32_t ActiveTaps(const float* mixIn) {
    return static_cast<int32_t>(TapActive(mixIn[0])) |
           static_cast<int32_t>(TapActive(mixIn[1])) << 1 |
           static_cast<int32_t>(TapActive(mixIn[2])) << 2;
}

inline uint32_t Bits(float x) {
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits;
}

/// The samples SteadyEnd and GlideEnd look at in one stretch.
constexpr int32_t kScanStride = 16;

/// True when any of the kScanStride samples from `n` has "Damping" bits other than
/// `dampingBits`, a tap switched on or off against `activeTaps`, or (with kLengths) L bits
/// other than `lengthBits`: four samples per SSE2 compare. The compiler does not find this form
/// by itself (it unrolls the scalar test and then compares sample by sample), and the scan runs
/// over every sample of a run.
template <bool kLengths>
inline bool StretchDiffers(const BlockPins& pins, int32_t n, uint32_t dampingBits,
                           int32_t activeTaps, const uint32_t* lengthBits) {
    const __m128 zero = _mm_setzero_ps();
    const __m128i damping = _mm_set1_epi32(static_cast<int32_t>(dampingBits));
    __m128i length[3];
    __m128i activeMask[3];  // all ones where the tap is active: the mask `mix > 0` must give
    for (int32_t k = 0; k < 3; ++k) {
        length[k] = _mm_set1_epi32(kLengths ? static_cast<int32_t>(lengthBits[k]) : 0);
        activeMask[k] = _mm_set1_epi32((activeTaps >> k & 1) != 0 ? -1 : 0);
    }
    __m128i different = _mm_setzero_si128();
    for (int32_t j = n; j < n + kScanStride; j += 4) {
        const __m128i dampingIn = _mm_castps_si128(_mm_loadu_ps(pins.damping + j));
        different = _mm_or_si128(different, _mm_xor_si128(dampingIn, damping));
        for (int32_t k = 0; k < 3; ++k) {
            if (kLengths) {
                const __m128i lengthIn = _mm_castps_si128(_mm_loadu_ps(pins.length[k] + j));
                different = _mm_or_si128(different, _mm_xor_si128(lengthIn, length[k]));
            }
            // An ordered compare: a NaN level is not above 0, as in ActiveTaps.
            const __m128i active =
                _mm_castps_si128(_mm_cmpgt_ps(_mm_loadu_ps(pins.mix[k] + j), zero));
            different = _mm_or_si128(different, _mm_xor_si128(active, activeMask[k]));
        }
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi32(different, _mm_setzero_si128())) != 0xFFFF;
}

/// StretchDiffers for the one sample `n`.
template <bool kLengths>
inline bool SampleDiffers(const BlockPins& pins, int32_t n, uint32_t dampingBits,
                          int32_t activeTaps, const uint32_t* lengthBits) {
    uint32_t different = Bits(pins.damping[n]) ^ dampingBits;
    if (kLengths) {
        for (int32_t k = 0; k < 3; ++k) different |= Bits(pins.length[k][n]) ^ lengthBits[k];
    }
    const float mixIn[3] = {pins.mix[0][n], pins.mix[1][n], pins.mix[2][n]};
    return different != 0 || ActiveTaps(mixIn) != activeTaps;
}

/// The first sample from `n` on (at most `end`) that StretchDiffers would find: a stretch at a
/// time without an early exit, then the sample itself one by one. It runs ahead of the
/// sub-steps of a steady run or a glide.
template <bool kLengths>
int32_t PinsChangeAt(const BlockPins& pins, int32_t n, int32_t end, uint32_t dampingBits,
                     int32_t activeTaps, const uint32_t* lengthBits) {
    for (; end - n >= kScanStride; n += kScanStride) {
        if (StretchDiffers<kLengths>(pins, n, dampingBits, activeTaps, lengthBits)) break;
    }
    while (n < end && !SampleDiffers<kLengths>(pins, n, dampingBits, activeTaps, lengthBits)) ++n;
    return n;
}

}  // namespace

// ---- Moving lengths --------------------------------------------------------------------------
//
// While an L value glides, every sub-step gives its tap a new length, and the fill rule writes
// the cells between the old and the new length (or none, while the tap shrinks). RunSubSteps
// states that rule for every case; the sub-steps below take it for the case that a glide keeps
// to: every active tap stays inside the line and never writes at offset 0. Their lengths for
// the whole sample are worked out first (the same arithmetic, in the same order), which settles
// whether the case holds before anything is written.

bool DelayPaths::MovingLengths(const DelayModule& m, const float* lengthIn, const bool* changed,
                               const bool* active, int32_t factor, MovingTaps& taps) {
    // Below these factors the sub-steps are too few to repay the lengths laid out ahead
    // (measured: multitap slower at 4, independent faster at 4 by 5-12%).
    const int32_t leastFactor = m.mode == 0 ? 8 : 4;
    if (factor < leastFactor || factor > kMaxMovingFactor) return false;
    const LengthScale lengths = MakeLengthScale(factor, m.sampleRate, m.scale != 0);
    const double size = static_cast<double>(m.lineSize);
    for (int32_t k = 0; k < 3; ++k) {
        int32_t* const length = taps.length[k];
        if (!changed[k]) {
            for (int32_t i = 0; i < factor; ++i) length[i] = m.tapLength[k];
            if (active[k] && (m.tapLength[k] <= 0 || m.tapLength[k] >= m.lineSize)) return false;
            continue;
        }
        // A length in samples from 1 up to the line's size truncates to a length inside the
        // line, and TapLengthFromSamples asks nothing else of it (a NaN fails the test too).
        double samples[kMaxMovingFactor];
        bool inside = true;
        for (int32_t i = 0; i < factor; ++i) {
            samples[i] = lengths.SubStepSamples(lengthIn[k], m.prevLengthIn[k], i + 1);
            inside &= InsideLine(samples[i], size);
        }
        if (inside) {
            for (int32_t i = 0; i < factor; ++i) length[i] = static_cast<int32_t>(samples[i]);
            continue;
        }
        if (active[k]) return false;
        // An inactive tap writes nothing, but keeps its length up to date all the same.
        int32_t current = m.tapLength[k];
        for (int32_t i = 0; i < factor; ++i) {
            current = TapLengthFromSamples(samples[i], current, m.lineSize);
            length[i] = current;
        }
    }
    // The fill position is the tap's length of a step before, or on its way down to it.
    return FillsAboveZero(m, ActiveBits(active));
}

// No tap writes at offset 0 in the moving sub-steps (every fill position stays above 0), so a
// sub-step's output is its read-out alone, and only the last one reaches "Out": it is formed
// once, from the sums that the sample leaves. The tap values take the mean rounded to float.

namespace {

/// What the moving sub-steps of a sample start from: the read position, the fill positions, the
/// line's size, the window and the averager's mean as WindowMeanFloat forms it.
struct MovingStart {
    int32_t at;
    int32_t fill[3];
    int32_t size;
    int32_t window;
    Averaging kind;
    float windowFloat;  ///< exact: MovingLengths' caller sees to window <= 2^24
    float reciprocal;   ///< ExactReciprocal(window) as a float

    float MeanFloat(float sum) const { return WindowMeanFloat(sum, kind, windowFloat, reciprocal); }
};

inline MovingStart StartMoving(int32_t at, const int32_t* fillPos, int32_t lineSize,
                               const SampleInputs& inputs) {
    return MovingStart{at,
                       {fillPos[0], fillPos[1], fillPos[2]},
                       lineSize,
                       inputs.window,
                       AveragingOf(inputs.window, inputs.windowReciprocal),
                       static_cast<float>(inputs.window),
                       static_cast<float>(inputs.windowReciprocal)};
}

}  // namespace

double DelayPaths::MultitapMovingSubSteps(DelayModule& m, const SampleInputs& inputs,
                                          const MovingTaps& taps, int32_t factor) {
    MovingStart start = StartMoving(m.writeIndex, m.fillPos, m.lineSize, inputs);
    int32_t at = start.at;
    Averager averager = LoadAverager(m, 0);
    float* const shared = m.line[0];
    for (int32_t i = 0; i < factor; ++i) {
        averager.Update(ReadAndClear(shared, at), start.window);
        const double fbTerm =
            static_cast<double>(start.MeanFloat(averager.sum)) * inputs.feedbackGain;
#pragma GCC unroll 3
        for (int32_t k = 0; k < 3; ++k) {
            if (!inputs.active[k]) continue;
            FillInside(shared, at, taps.length[k][i], start.fill[k],
                       MultitapTapValue(inputs.tapInput[k], fbTerm), start.size);
        }
        if (++at == start.size) at = 0;
    }
    const double stepOutput = WindowMean(averager.sum, start.window, inputs.windowReciprocal);
    StoreAverager(m, 0, averager);
    StoreMovingTaps(m, at, taps, start.fill, factor);
    return stepOutput;
}

double DelayPaths::IndependentMovingSubSteps(DelayModule& m, const SampleInputs& inputs,
                                             const MovingTaps& taps, int32_t factor) {
    MovingStart start = StartMoving(m.writeIndex, m.fillPos, m.lineSize, inputs);
    int32_t at = start.at;
    Averager averagers[3] = {LoadAverager(m, 0), LoadAverager(m, 1), LoadAverager(m, 2)};
    for (int32_t i = 0; i < factor; ++i) {
#pragma GCC unroll 3
        for (int32_t k = 0; k < 3; ++k) {
            if (!inputs.active[k]) continue;
            float* const own = m.line[k];
            averagers[k].Update(ReadAndClear(own, at), start.window);
            const double damped = start.MeanFloat(averagers[k].sum);
            FillInside(own, at, taps.length[k][i], start.fill[k],
                       IndependentTapValue(damped, inputs.feedbackGain, inputs.tapInput[k]),
                       start.size);
        }
        if (++at == start.size) at = 0;
    }
    IndependentOutput output;
    for (int32_t k = 0; k < 3; ++k) {
        if (inputs.active[k]) {
            output.AddLine(WindowMean(averagers[k].sum, start.window, inputs.windowReciprocal));
        }
    }
    for (int32_t k = 0; k < 3; ++k) StoreAverager(m, k, averagers[k]);
    StoreMovingTaps(m, at, taps, start.fill, factor);
    return output.value;
}

void DelayPaths::StoreMovingTaps(DelayModule& m, int32_t at, const MovingTaps& taps,
                                 const int32_t* fill, int32_t factor) {
    m.writeIndex = at;
    for (int32_t k = 0; k < 3; ++k) {
        m.tapLength[k] = taps.length[k][factor - 1];
        m.fillPos[k] = fill[k];
    }
}

// ---- Moving runs -----------------------------------------------------------------------------
//
// A glide changes the L values in every sample, so every sample would go through the general
// path's questions again (the window, the steady test, the lengths laid out and checked, the
// averagers loaded and stored). A moving run asks them once for a stretch of samples and keeps
// the state in locals, as a steady run does; per sample only what can change in a glide is
// looked at: which L values changed, and whether their taps stay inside the line.
//
// Whether a sample's taps stay inside the line is settled before anything is written.
// As in a steady run, the samples whose sub-steps reach no end of a ring run without wrap tests.

int32_t DelayPaths::MovingRun(DelayModule& m, const BlockPins& pins, int32_t n, int32_t end,
                              BlockCache& cache) {
    if (!cache.windowKnown || m.activeOversample < 1 || m.activeOversample > kMaxMovingFactor) {
        return n;
    }
    const int32_t window = cache.window;
    if (window > kLargestExactFloatInt) return n;
    if (window > 1 && !AveragersOnWindow(m, cache.activeTaps, window)) return n;
    // The fill positions: above 0 for every active tap, which the inside fill rule keeps so.
    if (!FillsAboveZero(m, cache.activeTaps)) return n;
    const Averaging kind = AveragingOf(window, cache.windowReciprocal);
    int32_t next = n;
    const bool one = m.activeOversample == 1;
    switch (kind) {
        case Averaging::kPassThrough:
            next = MovingRunKind<Averaging::kPassThrough>(m, pins, n, end, cache, one);
            break;
        case Averaging::kRunningExact:
            next = MovingRunKind<Averaging::kRunningExact>(m, pins, n, end, cache, one);
            break;
        case Averaging::kRunningDivide:
            next = MovingRunKind<Averaging::kRunningDivide>(m, pins, n, end, cache, one);
            break;
    }
    // The taps have moved: whether they are steady is to be found out again.
    if (next != n) cache.steadyTaps = -1;
    return next;
}

template <Averaging kKind>
int32_t DelayPaths::MovingRunKind(DelayModule& m, const BlockPins& pins, int32_t n, int32_t end,
                                  const BlockCache& cache, bool factorOne) {
    if (m.mode == 0) {
        return factorOne ? MovingRunSamples<false, kKind, 1>(m, pins, n, end, cache)
                         : MovingRunSamples<false, kKind, 0>(m, pins, n, end, cache);
    }
    return factorOne ? MovingRunSamples<true, kKind, 1>(m, pins, n, end, cache)
                     : MovingRunSamples<true, kKind, 0>(m, pins, n, end, cache);
}

namespace {

/// The first sample from `n` on (at most `end`) whose "Damping" bits or active taps differ
/// from those `cache` holds.
int32_t GlideEnd(const BlockPins& pins, int32_t n, int32_t end, const BlockCache& cache) {
    return PinsChangeAt<false>(pins, n, end, cache.windowDamping, cache.activeTaps, nullptr);
}

}  // namespace

namespace {}  // namespace

namespace {

/// What a moving run holds fixed.
struct MovingFrame {
    int32_t factor;
    int32_t size;         ///< lineSize
    int32_t historySize;  ///< avgSize
    double sizeDouble;
    int32_t window;
    double meanReciprocal;  ///< ExactReciprocal(window)
    float meanReciprocalFloat;
    float windowFloat;  ///< exact: a moving run takes a window up to 2^24 only
    LengthScale lengths;
    bool invert;
};

inline MovingFrame MakeMovingFrame(int32_t factor, int32_t lineSize, int32_t avgSize,
                                   const BlockCache& cache, float sampleRate, bool millisec,
                                   bool invert) {
    return MovingFrame{factor,
                       lineSize,
                       avgSize,
                       static_cast<double>(lineSize),
                       cache.window,
                       cache.windowReciprocal,
                       static_cast<float>(cache.windowReciprocal),
                       static_cast<float>(cache.window),
                       MakeLengthScale(factor, sampleRate, millisec),
                       invert};
}

/// One sample's L values, which of them glide, and the first and last sub-step's lengths
/// (before truncation) of the active gliding taps.
struct SampleGlide {
    float lengthIn[3];
    bool changed[3];
    double first[3];
    double last[3];
};

/// Which L values of sample `n` glide, and whether their taps stay inside the line. The length
/// of sub-step s is trunc(((L - prev) x s / factor + prev) x perSecond x unit), every operation
/// of which is monotonic in s (each rounding is), so the first and the last sub-step's lengths
/// bound those between; the sub-steps take those two as they are. False when the sample is no
/// moving one: an active tap leaves the line, or nothing glides.
template <int32_t kFactor>
__attribute__((always_inline)) inline bool GlideInside(const BlockPins& pins, int32_t n,
                                                       const bool* taps, const float* prev,
                                                       const int32_t* length, const MovingFrame& f,
                                                       SampleGlide& g) {
    const int32_t factor = kFactor != 0 ? kFactor : f.factor;
    for (int32_t k = 0; k < 3; ++k) g.lengthIn[k] = pins.length[k][n];
    bool inside = true;
    for (int32_t k = 0; k < 3; ++k) {
        g.first[k] = g.last[k] = 0.0;
        g.changed[k] = LengthChanged(g.lengthIn[k], prev[k]);
        if (!taps[k]) continue;
        if (g.changed[k]) {
            g.first[k] = f.lengths.SubStepSamples(g.lengthIn[k], prev[k], 1);
            g.last[k] =
                factor == 1 ? g.first[k] : f.lengths.SubStepSamples(g.lengthIn[k], prev[k], factor);
            inside &= InsideLine(g.first[k], f.sizeDouble) && InsideLine(g.last[k], f.sizeDouble);
        } else {
            inside &= length[k] > 0 && length[k] < f.size;
        }
    }
    return inside && (g.changed[0] || g.changed[1] || g.changed[2]);
}

/// The gliding taps' lengths in sub-step `step` (from 1), as UpdateTapLengths forms them.
template <int32_t kFactor>
__attribute__((always_inline)) inline void MoveGlidingTaps(const SampleGlide& g, const bool* taps,
                                                           const float* prev, const MovingFrame& f,
                                                           int32_t step, int32_t* length) {
    const int32_t factor = kFactor != 0 ? kFactor : f.factor;
#pragma GCC unroll 3
    for (int32_t k = 0; k < 3; ++k) {
        if (!g.changed[k]) continue;
        if (taps[k]) {
            const double glided = step == 1 ? g.first[k]
                                  : step == factor
                                      ? g.last[k]
                                      : f.lengths.SubStepSamples(g.lengthIn[k], prev[k], step);
            length[k] = static_cast<int32_t>(glided);
        } else {
            // An inactive tap writes nothing, but keeps its length up to date.
            length[k] = TapLengthFromSamples(f.lengths.SubStepSamples(g.lengthIn[k], prev[k], step),
                                             length[k], f.size);
        }
    }
}

/// The lines' work in one sub-step of a moving run at read position `read`, with the history
/// positions `in` and `out` of each set: read and clear, the averager's step, the tap values and
/// fills. The run's state comes in as the arrays it keeps in locals.
template <bool kIndependent, Averaging kKind>
__attribute__((always_inline)) inline void MovingLineStep(
    const bool* taps, const SampleSignals& signals, int32_t read, const int32_t* in,
    const int32_t* out, float* const* lines, float* const* histories, float* sum, int32_t* length,
    int32_t* fill, const MovingFrame& f) {
    constexpr int32_t kSets = kIndependent ? 3 : 1;
#pragma GCC unroll 3
    for (int32_t j = 0; j < kSets; ++j) {
        if (kIndependent && !taps[j]) continue;  // the whole line stands still
        float* const target = lines[j];
        const float delayed = ReadAndClear(target, read);
        histories[j][in[j]] = delayed;
        sum[j] = kKind != Averaging::kPassThrough
                     ? RunningSum(sum[j], delayed, histories[j][out[j]])
                     : delayed;
        // The averager's mean rounded to float, formed in float.
        const float mean = WindowMeanFloat(sum[j], kKind, f.windowFloat, f.meanReciprocalFloat);
        if constexpr (kIndependent) {
            FillInside(target, read, length[j], fill[j],
                       IndependentTapValue(mean, signals.feedbackGain, signals.tapInput[j]),
                       f.size);
        } else {
            const double fbTerm = static_cast<double>(mean) * signals.feedbackGain;
#pragma GCC unroll 3
            for (int32_t k = 0; k < 3; ++k) {
                if (!taps[k]) continue;
                FillInside(target, read, length[k], fill[k],
                           MultitapTapValue(signals.tapInput[k], fbTerm), f.size);
            }
        }
    }
}

/// The sub-steps of one moving sample, its lengths from `g`: the positions `at` (the read
/// position) and `enter`/`leave` (each set's history cells) advance without a wrap test in a
/// sample whose sub-steps reach no end of a ring, else one by one.
template <bool kIndependent, Averaging kKind, int32_t kFactor>
__attribute__((always_inline)) inline void GlideSubSteps(
    const MovingFrame& f, const SampleGlide& g, const bool* taps, const SampleSignals& signals,
    const float* prev, float* const* lines, float* const* histories, float* sum, int32_t* length,
    int32_t* fill, int32_t& at, int32_t* enter, int32_t* leave) {
    constexpr int32_t kSets = kIndependent ? 3 : 1;
    constexpr bool kRunning = kKind != Averaging::kPassThrough;
    const int32_t factor = kFactor != 0 ? kFactor : f.factor;
    bool withoutWrap = at + factor < f.size;
    for (int32_t j = 0; j < kSets; ++j) {
        withoutWrap &=
            enter[j] + factor < f.historySize && (!kRunning || leave[j] + factor < f.historySize);
    }
    for (int32_t i = 0; i < factor; ++i) {
        MoveGlidingTaps<kFactor>(g, taps, prev, f, i + 1, length);
        if (withoutWrap) {
            int32_t in[kSets], out[kSets];
            for (int32_t j = 0; j < kSets; ++j) {
                in[j] = enter[j] + i;
                out[j] = leave[j] + i;
            }
            MovingLineStep<kIndependent, kKind>(taps, signals, at + i, in, out, lines, histories,
                                                sum, length, fill, f);
        } else {
            MovingLineStep<kIndependent, kKind>(taps, signals, at, enter, leave, lines, histories,
                                                sum, length, fill, f);
            at = NextPosition(at, f.size);
            for (int32_t j = 0; j < kSets; ++j) {
                enter[j] = NextPosition(enter[j], f.historySize);
                leave[j] = NextPosition(leave[j], f.historySize);
            }
        }
    }
    if (withoutWrap) {
        at += factor;
        for (int32_t j = 0; j < kSets; ++j) {
            enter[j] += factor;
            leave[j] += factor;
        }
    }
}

/// "Out" of a moving sample: no tap writes at offset 0 here, so it is the last sub-step's
/// read-out alone, from the sums it left.
template <bool kIndependent>
__attribute__((always_inline)) inline float MovingOutput(const MovingFrame& f, const bool* taps,
                                                         const float* sum) {
    IndependentOutput output;
    for (int32_t j = 0; j < (kIndependent ? 3 : 1); ++j) {
        if (!kIndependent || taps[j])
            output.AddLine(WindowMean(sum[j], f.window, f.meanReciprocal));
    }
    return static_cast<float>(output.value);
}

/// Each averager set's history cells: the entering one at avgIndex, and the one leaving the
/// window, `window` cells older in its ring.
inline void HistoryPositions(const int32_t* avgIndex, const MovingFrame& f, int32_t* enter,
                             int32_t* leave) {
    for (int32_t j = 0; j < 3; ++j) {
        enter[j] = avgIndex[j];
        leave[j] = avgIndex[j] - f.window;
        if (leave[j] < 0) leave[j] += f.historySize;
    }
}

/// True when none of the positions reaches the end of its ring in `factor` sub-steps.
template <int32_t kSets, bool kRunning>
__attribute__((always_inline)) inline bool NoWrapIn(int32_t factor, int32_t at,
                                                    const int32_t* enter, const int32_t* leave,
                                                    const MovingFrame& f) {
    bool noWrap = at + factor < f.size;
    for (int32_t j = 0; j < kSets; ++j) {
        noWrap &=
            enter[j] + factor < f.historySize && (!kRunning || leave[j] + factor < f.historySize);
    }
    return noWrap;
}

/// One sub-step's move of the read position `at` and each set's history cells, each wrapped at
/// the end of its ring.
template <int32_t kSets>
__attribute__((always_inline)) inline void StepPositions(int32_t& at, int32_t* enter,
                                                         int32_t* leave, int32_t size,
                                                         int32_t historySize) {
    at = NextPosition(at, size);
    for (int32_t j = 0; j < kSets; ++j) {
        enter[j] = NextPosition(enter[j], historySize);
        leave[j] = NextPosition(leave[j], historySize);
    }
}

/// `steps` sub-steps' move of the same positions where none reaches the end of its ring.
template <int32_t kSets>
__attribute__((always_inline)) inline void AdvancePositions(int32_t& at, int32_t* enter,
                                                            int32_t* leave, int32_t steps) {
    at += steps;
    for (int32_t j = 0; j < kSets; ++j) {
        enter[j] += steps;
        leave[j] += steps;
    }
}

}  // namespace

template <bool kIndependent, Averaging kKind, int32_t kFactor>
int32_t DelayPaths::MovingRunSamples(DelayModule& m, const BlockPins& pins, int32_t n, int32_t end,
                                     const BlockCache& cache) {
    constexpr int32_t kSets = kIndependent ? 3 : 1;
    constexpr bool kRunning = kKind != Averaging::kPassThrough;
    // A factor known here (1, the default setting) folds the sub-step loop away.
    const int32_t factor = kFactor != 0 ? kFactor : m.activeOversample;
    const MovingFrame f = MakeMovingFrame(factor, m.lineSize, m.avgSize, cache, m.sampleRate,
                                          m.scale != 0, m.polarity != 0);
    const bool active[3] = {(cache.activeTaps & 1) != 0, (cache.activeTaps & 2) != 0,
                            (cache.activeTaps & 4) != 0};
    // The state, in locals for the run (in the object, every float store to a line might
    // change the sums, and they would go through memory in every sub-step).
    int32_t at = m.writeIndex;
    int32_t length[3] = {m.tapLength[0], m.tapLength[1], m.tapLength[2]};
    int32_t fill[3] = {m.fillPos[0], m.fillPos[1], m.fillPos[2]};
    float prev[3] = {m.prevLengthIn[0], m.prevLengthIn[1], m.prevLengthIn[2]};
    float sum[3] = {m.avgSum[0], m.avgSum[1], m.avgSum[2]};
    float* const lines[3] = {m.line[0], m.line[1], m.line[2]};
    float* const histories[3] = {m.avgHistory[0], m.avgHistory[1], m.avgHistory[2]};
    int32_t enter[3], leave[3];
    HistoryPositions(m.avgIndex, f, enter, leave);
    // The samples, with every tap active (the usual case, in which the tests of `taps` fold
    // away) or with the active ones, while what the run was started for holds.
    const int32_t runEnd = GlideEnd(pins, n, end, cache);
    auto samples = [&](const bool* taps) __attribute__((always_inline)) {
        for (; n < runEnd; ++n) {
            SampleGlide glide;
            // A sample without a glide is left to the general path and the steady run after it.
            if (!GlideInside<kFactor>(pins, n, taps, prev, length, f, glide)) break;
            SampleSignals signals;
            ReadSignals(pins, n, f.invert, signals);
            // Without a wrap test where no position reaches the end of its ring in the sample.
            const bool noWrap = NoWrapIn<kSets, kRunning>(factor, at, enter, leave, f);
            for (int32_t i = 0; i < factor; ++i) {
                MoveGlidingTaps<kFactor>(glide, taps, prev, f, i + 1, length);
                if (noWrap) {
                    int32_t in[kSets], out[kSets];
                    for (int32_t j = 0; j < kSets; ++j) in[j] = enter[j] + i, out[j] = leave[j] + i;
                    MovingLineStep<kIndependent, kKind>(taps, signals, at + i, in, out, lines,
                                                        histories, sum, length, fill, f);
                } else {
                    MovingLineStep<kIndependent, kKind>(taps, signals, at, enter, leave, lines,
                                                        histories, sum, length, fill, f);
                    StepPositions<kSets>(at, enter, leave, f.size, f.historySize);
                }
            }
            if (noWrap) AdvancePositions<kSets>(at, enter, leave, factor);
            pins.out[n] = MovingOutput<kIndependent>(f, taps, sum);
            memcpy(prev, glide.lengthIn, sizeof prev);
        }
    };
    static constexpr bool kEveryTap[3] = {true, true, true};
    active[0] && active[1] && active[2] ? samples(kEveryTap) : samples(active);
    StoreMovingRun<kIndependent>(m, active, at, length, fill, prev, sum, enter, f.window);
    return n;
}

template <bool kIndependent>
void DelayPaths::StoreMovingRun(DelayModule& m, const bool* active, int32_t at,
                                const int32_t* length, const int32_t* fill, const float* prev,
                                const float* sum, const int32_t* enter, int32_t window) {
    m.writeIndex = at;
    for (int32_t k = 0; k < 3; ++k) {
        m.tapLength[k] = length[k];
        m.fillPos[k] = fill[k];
        m.prevLengthIn[k] = prev[k];
        // Multitap mode steps set 0 alone, independent mode the active lines' sets.
        if (kIndependent ? !active[k] : k > 0) continue;
        m.avgSum[k] = sum[k];
        m.avgIndex[k] = enter[k];
        m.avgWindow[k] = window;
    }
}

// ---- Steady runs -----------------------------------------------------------------------------
//
// The common case by far: the L values and "Damping" hold still, the same taps stay active and
// every one of them writes one cell per sub-step at its length. ProcessSample is the
// general path and states the rules; a steady run does exactly the same arithmetic in the same
// order for as many samples as the case holds, with nothing but the sub-steps' own work left in
// the loop: the averager has only its running update (or the pass-through) to do, and the
// per-sample questions (new L values, a new window, other taps, a new factor, the mode, the
// polarity) are reduced to comparing the pins' bits with those of the sample before. The first
// sample that differs goes back to ProcessSample.
//
// The averager's running sum is the one chain from sub-step to sub-step (about 15 cycles for its
// conversion, add, subtract, multiply and rounding to float). Everything else in a sub-step (the
// reads, the tap writes, the mean) hangs off that chain without feeding it, so the processor can
// overlap it with the next steps as long as there is not too much of it: the positions therefore
// advance without a wrap test per sub-step in every sample whose sub-steps reach no end of a
// ring, and one by one, with the test, in the few samples that do.

SteadyCursor DelayPaths::LoadSteadyCursor(const DelayModule& m, int32_t window) {
    SteadyCursor cursor;
    cursor.at = m.writeIndex;
    cursor.lineSize = m.lineSize;
    cursor.avgSize = m.avgSize;
    for (int32_t k = 0; k < 3; ++k) {
        // In 64 bits: writeIndex + a tap length may pass 2^31. An inactive tap's length may lie
        // beyond the line; its position is kept in range all the same, though it writes nothing.
        cursor.write[k] = static_cast<int32_t>(
            (static_cast<int64_t>(m.writeIndex) + m.tapLength[k]) % m.lineSize);
        cursor.enter[k] = m.avgIndex[k];
        cursor.leave[k] = m.avgIndex[k] - window;
        if (cursor.leave[k] < 0) cursor.leave[k] += m.avgSize;
    }
    return cursor;
}

SteadyAverager DelayPaths::LoadSteadyAverager(const DelayModule& m, int32_t set,
                                              const BlockCache& cache) {
    return SteadyAverager{m.avgHistory[set],
                          m.avgSum[set],
                          static_cast<double>(cache.window),
                          cache.windowReciprocal,
                          static_cast<float>(cache.window),
                          static_cast<float>(cache.windowReciprocal)};
}

void DelayPaths::StoreSteadyAverager(DelayModule& m, int32_t set, const SteadyAverager& averager,
                                     const SteadyCursor& cursor, int32_t window) {
    m.avgSum[set] = averager.sum;
    m.avgIndex[set] = cursor.enter[set];
    m.avgWindow[set] = window;
}

namespace {

/// True when sample `n`'s pins would end a steady run with `key`.
inline bool SampleLeavesRun(const BlockPins& pins, int32_t n, const SteadyKey& key) {
    return SampleDiffers<true>(pins, n, key.dampingBits, key.activeTaps, key.lengthBits);
}

/// The first sample from `n` on (at most `end`) whose pins end a steady run with `key`.
int32_t SteadyEnd(const BlockPins& pins, int32_t n, int32_t end, const SteadyKey& key) {
    return PinsChangeAt<true>(pins, n, end, key.dampingBits, key.activeTaps, key.lengthBits);
}

}  // namespace

int32_t DelayPaths::SteadyRun(DelayModule& m, const BlockPins& pins, int32_t n, int32_t end,
                              const BlockCache& cache) {
    // The next sample first: with L values that change in every sample there is no stretch,
    // and the general path should go on at once.
    SteadyKey key;
    for (int32_t k = 0; k < 3; ++k) key.lengthBits[k] = Bits(m.prevLengthIn[k]);
    key.dampingBits = cache.windowDamping;
    key.activeTaps = cache.activeTaps;
    key.invert = m.polarity != 0;
    if (!cache.windowKnown || SampleLeavesRun(pins, n, key)) return n;

    // The state after the general path's sample must already be steady: every active tap at
    // its fill position, and every averager that will step on the current window.
    bool active[3];
    for (int32_t k = 0; k < 3; ++k) active[k] = (cache.activeTaps >> k & 1) != 0;
    if (m.activeOversample < 1 || !SteadyTaps(m, active)) return n;
    const int32_t window = cache.window;
    const Averaging kind = AveragingOf(window, cache.windowReciprocal);
    if (window > 1) {
        // The float mean needs the window as a float; no line of a real rate comes near.
        if (window > kLargestExactFloatInt) return n;
        if (!AveragersOnWindow(m, cache.activeTaps, window)) return n;
    }

    const int32_t steadyEnd = SteadyEnd(pins, n + 1, end, key);
    return m.mode == 0 ? ModeRun<false>(m, kind, pins, n, steadyEnd, key, cache)
                       : ModeRun<true>(m, kind, pins, n, steadyEnd, key, cache);
}

template <bool kIndependent>
int32_t DelayPaths::ModeRun(DelayModule& m, Averaging kind, const BlockPins& pins, int32_t n,
                            int32_t steadyEnd, const SteadyKey& key, const BlockCache& cache) {
    switch (kind) {
        case Averaging::kPassThrough:
            return SteadyModeRun<Averaging::kPassThrough, kIndependent>(m, pins, n, steadyEnd, key,
                                                                        cache);
        case Averaging::kRunningExact:
            return SteadyModeRun<Averaging::kRunningExact, kIndependent>(m, pins, n, steadyEnd, key,
                                                                         cache);
        case Averaging::kRunningDivide:
            break;
    }
    return SteadyModeRun<Averaging::kRunningDivide, kIndependent>(m, pins, n, steadyEnd, key,
                                                                  cache);
}

template <Averaging kKind>
inline void DelayPaths::MultitapSteadyStep(DelayModule& m, const SampleSignals& sample,
                                           const bool* active, SteadyAverager& averager,
                                           const SteadyCursor& cursor, int32_t i) {
    float* const shared = m.line[0];
    float* const history = averager.history;
    averager.Step<kKind>(ReadAndClear(shared, cursor.at + i), history + cursor.enter[0] + i,
                         history + cursor.leave[0] + i);
    const double fbTerm = static_cast<double>(averager.MeanFloat<kKind>()) * sample.feedbackGain;
#pragma GCC unroll 3
    for (int32_t k = 0; k < 3; ++k) {
        if (active[k]) {
            AddFlushedToCell(shared + cursor.write[k] + i,
                             MultitapFlushed(sample.tapInput[k], fbTerm));
        }
    }
}

template <Averaging kKind>
inline void DelayPaths::IndependentSteadyStep(DelayModule& m, const SampleSignals& sample,
                                              const bool* active, SteadyAverager* averagers,
                                              const SteadyCursor& cursor, int32_t i) {
#pragma GCC unroll 3
    for (int32_t k = 0; k < 3; ++k) {
        if (!active[k]) continue;  // the whole line stands still
        float* const own = m.line[k];
        float* const history = averagers[k].history;
        averagers[k].Step<kKind>(ReadAndClear(own, cursor.at + i), history + cursor.enter[k] + i,
                                 history + cursor.leave[k] + i);
        // The tap value takes the mean rounded to float, which MeanFloat forms directly.
        const double damped = averagers[k].MeanFloat<kKind>();
        AddFlushedToCell(own + cursor.write[k] + i,
                         IndependentFlushed(damped, sample.feedbackGain, sample.tapInput[k]));
    }
}

template <Averaging kKind, bool kIndependent>
inline void DelayPaths::SteadyStep(DelayModule& m, const SampleSignals& sample, const bool* active,
                                   SteadyAverager* averagers, const SteadyCursor& cursor,
                                   int32_t i) {
    if constexpr (kIndependent) {
        IndependentSteadyStep<kKind>(m, sample, active, averagers, cursor, i);
    } else {
        MultitapSteadyStep<kKind>(m, sample, active, averagers[0], cursor, i);
    }
}

namespace {

/// "Out" for a sample of a steady run, from the averagers after its last sub-step.
template <Averaging kKind, bool kIndependent>
inline float SteadyOutput(const bool* active, const SteadyAverager* averagers) {
    // No tap writes at offset 0 in a steady run, so the last sub-step's output is its read-out
    // alone: the means of its running sums, which the sums after the sample still hold. It is
    // formed once per sample, in the general path's order (in independent mode the active
    // lines' means, the share so far rounded to float before each next one).
    if constexpr (!kIndependent) {
        return averagers[0].MeanFloat<kKind>();
    } else {
        IndependentOutput output;
        for (int32_t k = 0; k < 3; ++k) {
            if (active[k]) output.AddLine(averagers[k].Mean<kKind>());
        }
        return static_cast<float>(output.value);
    }
}

}  // namespace

template <Averaging kKind, bool kIndependent, int32_t kFactor>
void DelayPaths::SamplesWithoutWrap(DelayModule& m, const BlockPins& pins, int32_t n, int32_t count,
                                    bool invert, const bool* active, SteadyAverager* averagers,
                                    const SteadyCursor& cursor) {
    constexpr int32_t kSets = kIndependent ? 3 : 1;
    // A factor known here (1, the default setting) lets the compiler lay the samples out as
    // one loop.
    const int32_t factor = kFactor != 0 ? kFactor : m.activeOversample;
    // Copies in locals: the running sums are floats, and in the caller's averagers every float
    // store to a line might change them, so they would go through memory in every sub-step.
    SteadyAverager local[kSets];
    for (int32_t k = 0; k < kSets; ++k) local[k] = averagers[k];
    const SteadyCursor at = cursor;
    auto samples = [&](const bool* taps) {
        for (int32_t j = 0; j < count; ++j) {
            SampleSignals sample;
            ReadSignals(pins, n + j, invert, sample);
            for (int32_t i = 0; i < factor; ++i) {
                SteadyStep<kKind, kIndependent>(m, sample, taps, local, at, j * factor + i);
            }
            pins.out[n + j] = SteadyOutput<kKind, kIndependent>(taps, local);
        }
    };
    // With every tap active (the usual case) the tests of `active` fold away, and the three
    // lines of independent mode become one straight sequence whose chains can overlap.
    static constexpr bool kEveryTap[3] = {true, true, true};
    if (active[0] && active[1] && active[2]) {
        samples(kEveryTap);
    } else {
        samples(active);
    }
    for (int32_t k = 0; k < kSets; ++k) averagers[k] = local[k];
}

template <Averaging kKind, bool kIndependent>
int32_t DelayPaths::SteadyModeRun(DelayModule& m, const BlockPins& pins, int32_t n,
                                  int32_t steadyEnd, const SteadyKey& key,
                                  const BlockCache& cache) {
    // Multitap mode uses averager set 0 only, whatever taps are active; independent mode one
    // set for each line, of which only the active lines' move.
    constexpr int32_t kSets = kIndependent ? 3 : 1;
    const int32_t factor = m.activeOversample;
    const bool active[3] = {(key.activeTaps & 1) != 0, (key.activeTaps & 2) != 0,
                            (key.activeTaps & 4) != 0};
    SteadyCursor cursor = LoadSteadyCursor(m, cache.window);
    int32_t beforeWrap = cursor.StepsBeforeWrap(kSets);
    SteadyAverager averagers[kSets];
    for (int32_t k = 0; k < kSets; ++k) averagers[k] = LoadSteadyAverager(m, k, cache);

    while (n < steadyEnd) {
        // The samples whose sub-steps reach no end of a ring, then one sample that does.
        const int32_t withoutWrap = std::min(steadyEnd - n, (beforeWrap - 1) / factor);
        if (factor == 1) {
            SamplesWithoutWrap<kKind, kIndependent, 1>(m, pins, n, withoutWrap, key.invert, active,
                                                       averagers, cursor);
        } else {
            SamplesWithoutWrap<kKind, kIndependent, 0>(m, pins, n, withoutWrap, key.invert, active,
                                                       averagers, cursor);
        }
        n += withoutWrap;
        cursor.Advance(withoutWrap * factor, kSets);
        beforeWrap -= withoutWrap * factor;
        if (n == steadyEnd) break;

        SampleSignals sample;
        ReadSignals(pins, n, key.invert, sample);
        for (int32_t i = 0; i < factor; ++i) {
            SteadyStep<kKind, kIndependent>(m, sample, active, averagers, cursor, 0);
            cursor.Step(kSets);
        }
        pins.out[n] = SteadyOutput<kKind, kIndependent>(active, averagers);
        beforeWrap = cursor.StepsBeforeWrap(kSets);
        ++n;
    }

    m.writeIndex = cursor.at;
    for (int32_t k = 0; k < kSets; ++k) {
        if (!kIndependent || active[k])
            StoreSteadyAverager(m, k, averagers[k], cursor, cache.window);
    }
    return n;
}

// ---- Silence on empty lines ------------------------------------------------------------------
//
// A sub-step whose input is a zero, on lines, histories and averager sums that hold only +0,
// computes +0 everywhere: the read-out is +0, every mean of +0 is +0, every tap value flushes to
// +0 and adds nothing to a cell, and "Out" gets +0. What still moves is what the rules move
// whatever the values: the read position, each active tap's fill position (down towards its
// length, or onto it), each stepping averager's position and window, the tap lengths while the
// L values change, and the L values of the previous sample. A quiet run moves those and nothing
// else, a stretch of samples at a time, so the first sample of sound finds the state that the
// full sub-steps would have left.
//
// How the module knows the buffers are empty: a reset leaves them so, and a quiet run keeps them
// so. After sound, CheckQuiet looks (at the end of a block that ends in silence) for a nonzero
// cell in the sums, then the histories, then the lines; a look that finds one waits for work
// in proportion to the cells it read before it looks again, so a tail that never ends costs a
// bounded share of its full work. The sound path pays one test per block.
//
// TAPWEAVE_QUIET_FAULT plants one fault in this path, for the tests that prove they catch it;
// a build without it (every shipped build) compiles the path as described.

#ifndef TAPWEAVE_QUIET_FAULT
#define TAPWEAVE_QUIET_FAULT 0
#endif

namespace {

/// The faults that TAPWEAVE_QUIET_FAULT can plant (0: none).
enum class QuietFault {
    kNone,
    kPosition,   ///< the read position stands still
    kFill,       ///< the fill positions stand still
    kLengths,    ///< L changes leave the tap lengths as they were
    kWindow,     ///< the averagers keep their old window
    kStretch,    ///< a stretch ends only at the end of a whole scan stride
    kSamples,    ///< the positions advance by samples, not sub-steps
    kSubnormal,  ///< an input below the normal range counts as a zero
    kLines,      ///< CheckQuiet trusts the sums and histories alone
    kOutIsIn,    ///< "Out" gets the input's zeros, signs and all
    kModeLines,  ///< CheckQuiet looks only at line 0 in multitap mode
    kRunLines,   ///< CheckQuiet looks only at the active taps' lines in independent mode
};
constexpr QuietFault kQuietFault = static_cast<QuietFault>(TAPWEAVE_QUIET_FAULT);

}  // namespace

namespace {

/// Sign bit of a float, and every other bit.
constexpr uint32_t kSignBit = 0x80000000u;

/// The pins of the sample that starts a quiet stretch, as bits: the stretch lasts while every
/// one of them keeps its bits and "In" is a zero.
struct QuietKey {
    uint32_t lengthBits[3];
    uint32_t mixBits[3];
    uint32_t feedbackBits;
    uint32_t dampingBits;
};

inline QuietKey QuietKeyAt(const BlockPins& pins, int32_t n) {
    QuietKey key;
    for (int32_t k = 0; k < 3; ++k) {
        key.lengthBits[k] = Bits(pins.length[k][n]);
        key.mixBits[k] = Bits(pins.mix[k][n]);
    }
    key.feedbackBits = Bits(pins.feedback[n]);
    key.dampingBits = Bits(pins.damping[n]);
    return key;
}

/// True when sample `n` writes only zeros on empty lines: "In" is a zero of either sign, every
/// active tap's level is finite (an infinite one times a zero input is a NaN), and the loop gain
/// is finite (the feedback term is +0 times it).
inline bool QuietSample(const BlockPins& pins, int32_t n) {
    if (kQuietFault == QuietFault::kSubnormal) {
        if (std::fabs(pins.in[n]) >= 0x1p-126f) return false;
    } else if ((Bits(pins.in[n]) & ~kSignBit) != 0) {
        return false;
    }
    for (int32_t k = 0; k < 3; ++k) {
        const float mix = pins.mix[k][n];
        if (mix > 0.0f && !(mix <= 0x1.fffffep127f)) return false;
    }
    return std::isfinite(FeedbackGain(pins.feedback[n]));
}

/// True when sample `n` ends a quiet stretch with `key`.
inline bool SampleLeavesQuiet(const BlockPins& pins, int32_t n, const QuietKey& key) {
    uint32_t different = Bits(pins.in[n]) & ~kSignBit;
    for (int32_t k = 0; k < 3; ++k) {
        different |= Bits(pins.length[k][n]) ^ key.lengthBits[k];
        different |= Bits(pins.mix[k][n]) ^ key.mixBits[k];
    }
    different |= Bits(pins.feedback[n]) ^ key.feedbackBits;
    different |= Bits(pins.damping[n]) ^ key.dampingBits;
    return different != 0;
}

/// SampleLeavesQuiet for any of the kScanStride samples from `n`, four per SSE2 compare.
inline bool StretchLeavesQuiet(const BlockPins& pins, int32_t n, const QuietKey& key) {
    const __m128i magnitude = _mm_set1_epi32(static_cast<int32_t>(~kSignBit));
    __m128i length[3], mix[3];
    for (int32_t k = 0; k < 3; ++k) {
        length[k] = _mm_set1_epi32(static_cast<int32_t>(key.lengthBits[k]));
        mix[k] = _mm_set1_epi32(static_cast<int32_t>(key.mixBits[k]));
    }
    const __m128i feedback = _mm_set1_epi32(static_cast<int32_t>(key.feedbackBits));
    const __m128i damping = _mm_set1_epi32(static_cast<int32_t>(key.dampingBits));
    __m128i different = _mm_setzero_si128();
    for (int32_t j = n; j < n + kScanStride; j += 4) {
        const __m128i in = _mm_castps_si128(_mm_loadu_ps(pins.in + j));
        different = _mm_or_si128(different, _mm_and_si128(in, magnitude));
        for (int32_t k = 0; k < 3; ++k) {
            const __m128i lengthIn = _mm_castps_si128(_mm_loadu_ps(pins.length[k] + j));
            const __m128i mixIn = _mm_castps_si128(_mm_loadu_ps(pins.mix[k] + j));
            different = _mm_or_si128(different, _mm_xor_si128(lengthIn, length[k]));
            different = _mm_or_si128(different, _mm_xor_si128(mixIn, mix[k]));
        }
        const __m128i feedbackIn = _mm_castps_si128(_mm_loadu_ps(pins.feedback + j));
        const __m128i dampingIn = _mm_castps_si128(_mm_loadu_ps(pins.damping + j));
        different = _mm_or_si128(different, _mm_xor_si128(feedbackIn, feedback));
        different = _mm_or_si128(different, _mm_xor_si128(dampingIn, damping));
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi32(different, _mm_setzero_si128())) != 0xFFFF;
}

/// The first sample from `n` on (at most `end`) that ends a quiet stretch with `key`.
int32_t QuietStretchEnd(const BlockPins& pins, int32_t n, int32_t end, const QuietKey& key) {
    for (; end - n >= kScanStride; n += kScanStride) {
        if (StretchLeavesQuiet(pins, n, key)) {
            if (kQuietFault == QuietFault::kStretch) return n + kScanStride;
            break;
        }
    }
    while (n < end && !SampleLeavesQuiet(pins, n, key)) ++n;
    return n;
}

/// Tap k's fill position after `steps` sub-steps at a length `length` that holds still, writing
/// zeros: a tap that has not reached its length gets there in the first sub-step, one beyond it
/// comes down by one per sub-step until it meets it.
inline int32_t FillAfter(int32_t fill, int32_t length, int64_t steps) {
    if (steps <= 0) return fill;
    if (fill <= length) return length;
    return static_cast<int32_t>(std::max<int64_t>(length, fill - steps));
}

/// A ring position `steps` further on.
inline int32_t RingAfter(int32_t position, int64_t steps, int32_t size) {
    return static_cast<int32_t>((position + steps) % size);
}

/// The index of the first cell of `cells` whose bits are not all zero (a -0 counts as not
/// zero), or `count`: sixteen cells per test, four per SSE2 compare.
int32_t FirstNonZero(const float* cells, int32_t count) {
    int32_t i = 0;
    for (; count - i >= 16; i += 16) {
        __m128i any = _mm_castps_si128(_mm_loadu_ps(cells + i));
        any = _mm_or_si128(any, _mm_castps_si128(_mm_loadu_ps(cells + i + 4)));
        any = _mm_or_si128(any, _mm_castps_si128(_mm_loadu_ps(cells + i + 8)));
        any = _mm_or_si128(any, _mm_castps_si128(_mm_loadu_ps(cells + i + 12)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) != 0xFFFF) break;
    }
    while (i < count && Bits(cells[i]) == 0) ++i;
    return i;
}

/// Whether CheckQuiet leaves line `k` out of its look, in mode `mode` with the block's last
/// sample at `last`: never, but for the planted faults that look only at the lines that run.
inline bool FaultSkipsLine(int16_t mode, const BlockPins& pins, int32_t last, int32_t k) {
    if (kQuietFault == QuietFault::kModeLines) return mode == 0 && k > 0;
    if (kQuietFault == QuietFault::kRunLines) return mode != 0 && !TapActive(pins.mix[k][last]);
    return false;
}

/// Cells that CheckQuiet may read per sub-step of full work, on average, while it waits for
/// the buffers to empty: a sub-step's full work is some tens of instructions, and four cells
/// take about one.
constexpr int64_t kCheckCellsPerSubStep = 4;

}  // namespace

int32_t DelayPaths::QuietRun(DelayModule& m, const BlockPins& pins, int32_t n, int32_t end,
                             BlockCache& cache) {
    // A factor below 1 runs no sub-step at all; the general path covers it.
    if (m.activeOversample < 1) return n;
    while (n < end && QuietSample(pins, n)) {
        const QuietKey key = QuietKeyAt(pins, n);
        const int32_t stretchEnd = QuietStretchEnd(pins, n + 1, end, key);
        const float lengthIn[3] = {pins.length[0][n], pins.length[1][n], pins.length[2][n]};
        bool active[3], changed[3];
        for (int32_t k = 0; k < 3; ++k) {
            active[k] = TapActive(pins.mix[k][n]);
            changed[k] = LengthChanged(lengthIn[k], m.prevLengthIn[k]);
        }
        // The window as the general path forms it, kept in the block's cache alike.
        UpdateWindow(m, pins, n, cache);
        AdvanceQuiet(m, lengthIn, changed, active, cache.window, stretchEnd - n);
        const size_t bytes = static_cast<size_t>(stretchEnd - n) * sizeof(float);
        if (kQuietFault == QuietFault::kOutIsIn) {
            memcpy(pins.out + n, pins.in + n, bytes);
        } else {
            memset(pins.out + n, 0, bytes);
        }
        n = stretchEnd;
    }
    // The fill positions have moved: whether the taps are steady is to be found out again.
    cache.steadyTaps = -1;
    return n;
}

void DelayPaths::AdvanceQuiet(DelayModule& m, const float* lengthIn, const bool* changed,
                              const bool* active, int32_t window, int32_t samples) {
    const int32_t factor = m.activeOversample;
    int64_t steps =
        static_cast<int64_t>(samples) * (kQuietFault == QuietFault::kSamples ? 1 : factor);
    const int64_t total = steps;
    if (changed[0] || changed[1] || changed[2]) {
        // The first sample moves the changed taps along their ramp, one sub-step at a time, as
        // the full sub-steps do; the fill rule follows them.
        const LengthScale lengths = MakeLengthScale(factor, m.sampleRate, m.scale != 0);
        for (int32_t subStep = 1; subStep <= factor; ++subStep) {
            for (int32_t k = 0; k < 3; ++k) {
                if (changed[k] && kQuietFault != QuietFault::kLengths) {
                    m.tapLength[k] = TapLengthFromSamples(
                        lengths.SubStepSamples(lengthIn[k], m.prevLengthIn[k], subStep),
                        m.tapLength[k], m.lineSize);
                }
                if (active[k]) m.fillPos[k] = FillAfter(m.fillPos[k], m.tapLength[k], 1);
            }
        }
        steps -= factor;
    }
    for (int32_t k = 0; k < 3; ++k) {
        if (active[k] && kQuietFault != QuietFault::kFill) {
            m.fillPos[k] = FillAfter(m.fillPos[k], m.tapLength[k], steps);
        }
    }
    if (kQuietFault != QuietFault::kPosition)
        m.writeIndex = RingAfter(m.writeIndex, total, m.lineSize);
    // Multitap mode steps averager 0 in every sub-step; independent mode the active lines'.
    for (int32_t set = 0; set < 3; ++set) {
        const bool stepping = m.mode == 0 ? set == 0 : active[set];
        if (!stepping) continue;
        m.avgIndex[set] = RingAfter(m.avgIndex[set], total, m.avgSize);
        if (kQuietFault != QuietFault::kWindow) m.avgWindow[set] = window;
    }
    memcpy(m.prevLengthIn, lengthIn, sizeof m.prevLengthIn);
}

void DelayPaths::CheckQuiet(DelayModule& m, const BlockPins& pins, int32_t sample_frames) {
    if (m.quietCheckWait_ > 0) {
        m.quietCheckWait_ -= static_cast<int64_t>(sample_frames) * m.activeOversample;
        return;
    }
    // Sound in the block's last sample: the buffers are far from empty, and looking would cost.
    if ((Bits(pins.in[sample_frames - 1]) & ~kSignBit) != 0) return;
    for (int32_t set = 0; set < 3; ++set) {
        if (Bits(m.avgSum[set]) != 0) return;
    }
    int64_t read = 0;
    bool empty = true;
    for (int32_t set = 0; set < 3 && empty; ++set) {
        const int32_t first = FirstNonZero(m.avgHistory[set], m.avgSize);
        read += first;
        empty = first == m.avgSize;
    }
    for (int32_t k = 0; k < 3 && empty && kQuietFault != QuietFault::kLines; ++k) {
        if (FaultSkipsLine(m.mode, pins, sample_frames - 1, k)) continue;
        const int32_t first = FirstNonZero(m.line[k], m.lineSize);
        read += first;
        empty = first == m.lineSize;
    }
    m.linesQuiet_ = empty;
    if (!empty) m.quietCheckWait_ = read / kCheckCellsPerSubStep;
}

}  // namespace tapweave
