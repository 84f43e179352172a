// The general path, the block loop and the averager's step (DelayPaths.h).
//
// ProcessSample is the general path: one host sample at a time, every rule spelled out in the
// order it applies (the new window, the tap lengths of each sub-step, the averager step, the tap
// values and the fill rule). Two fast paths live in DelayModuleFast.cpp: steady runs (nothing
// but the signals changes) and moving lengths (the L values glide). They are kept identical to
// this path by construction and by test: they call the same sub-step pieces (DelaySubSteps.h),
// take only the cases whose outcome they have checked beforehand, and hand every other sample
// back here; the reference-model tests, the golden hash and the module fuzzer compare every
// sample of both against an independent model of the rules, bit for bit.
#include "DelayPaths.h"

#include <string.h>

#include <cmath>

#include "DelayDsp.h"
#include "DelayModule.h"
#include "DelaySubSteps.h"

namespace tapweave {

namespace {

/// A linear congruential generator of 15-bit integers, uniform over 0..32767; the state is the
/// instance's own (see the seeds in DelayModule.cpp).
inline int32_t NextNoise15(uint32_t& state) {
    state = state * 1103515245u + 12345u;
    return static_cast<int32_t>((state >> 16) & 0x7FFFu);
}

}  // namespace

// ---- Damping averager ------------------------------------------------------------------------

// The averager's step (DelaySubSteps.h), the tap writes and the sub-step bodies below run for
// every line and tap in every sub-step; they keep their state in locals for the length of a
// sample and leave the rare cases (a new window, a tap that grows, shrinks or wraps) to
// out-of-line code.

double DelayModule::AverageStep(float delayed, int32_t window, int32_t set) {
    Averager averager = DelayPaths::LoadAverager(*this, set);
    const double damped = averager.Step(delayed, window, ExactReciprocal(window));
    DelayPaths::StoreAverager(*this, set, averager);
    return damped;
}

// ---- Tap writing -----------------------------------------------------------------------------

inline void DelayPaths::AddAhead(const DelayModule& m, float* target, int32_t at, int32_t length,
                                 float tapValue) {
    // Unsigned: at + length may pass 2^31 on the longest lines.
    uint32_t pos = static_cast<uint32_t>(at) + static_cast<uint32_t>(length);
    if (pos >= static_cast<uint32_t>(m.lineSize)) pos -= static_cast<uint32_t>(m.lineSize);
    target[pos] = StoredCell(static_cast<double>(target[pos]) + tapValue);
}

void DelayPaths::WriteTap(DelayModule& m, int32_t tap, float* target, int32_t at, float tapValue,
                          double& stepOutput) {
    const int32_t length = m.tapLength[tap];
    const int32_t fill = m.fillPos[tap];
    if (length < fill) {
        // Shrinking: the read point has not caught up with what the tap wrote before.
        m.fillPos[tap] = fill - 1;
        return;
    }
    // A span longer than the line would write some cells twice; keep its last lineSize offsets.
    int64_t j = fill;
    if (static_cast<int64_t>(length) - fill + 1 > m.lineSize) {
        j = static_cast<int64_t>(length) - m.lineSize + 1;
    }
    if (j == 0) {
        stepOutput += tapValue;  // the cell at the read position was read this sub-step already
        j = 1;
    }
    if (j <= length) {
        int64_t pos = static_cast<int64_t>(at) + j;
        if (pos >= m.lineSize) pos %= m.lineSize;
        for (; j <= length; ++j) {
            target[pos] = StoredCell(static_cast<double>(target[pos]) + tapValue);
            if (++pos == m.lineSize) pos = 0;
        }
    }
    m.fillPos[tap] = length;
}

inline void DelayPaths::WriteTapCommon(DelayModule& m, int32_t tap, float* target, int32_t at,
                                       float tapValue, double& stepOutput) {
    const int32_t length = m.tapLength[tap];
    const int32_t fill = m.fillPos[tap];
    if (length < fill) {
        m.fillPos[tap] = fill - 1;
    } else if (length == fill && length > 0 && length < m.lineSize) {
        AddAhead(m, target, at, length, tapValue);
    } else {
        WriteTap(m, tap, target, at, tapValue, stepOutput);
    }
}

// ---- Sub-steps -------------------------------------------------------------------------------

template <bool kSteady>
inline double DelayPaths::MultitapStep(DelayModule& m, const SampleInputs& inputs,
                                       Averager& averager, int32_t at) {
    float* shared = m.line[0];
    const double damped =
        averager.Step(ReadAndClear(shared, at), inputs.window, inputs.windowReciprocal);
    const double fbTerm = static_cast<double>(static_cast<float>(damped)) * inputs.feedbackGain;
    double stepOutput = damped;
#pragma GCC unroll 3
    for (int32_t k = 0; k < 3; ++k) {
        if (!inputs.active[k]) continue;
        const float tapValue = MultitapTapValue(inputs.tapInput[k], fbTerm);
        if (kSteady) {
            AddAhead(m, shared, at, m.tapLength[k], tapValue);
        } else {
            WriteTapCommon(m, k, shared, at, tapValue, stepOutput);
        }
    }
    return stepOutput;
}

template <bool kSteady>
inline void DelayPaths::IndependentLine(DelayModule& m, int32_t k, const SampleInputs& inputs,
                                        Averager& averager, int32_t at, IndependentOutput& output) {
    if (!inputs.active[k]) return;  // the whole line stands still
    float* own = m.line[k];
    const double damped =
        averager.Step(ReadAndClear(own, at), inputs.window, inputs.windowReciprocal);
    output.AddLine(damped);
    const float tapValue = IndependentTapValue(damped, inputs.feedbackGain, inputs.tapInput[k]);
    if (kSteady) {
        AddAhead(m, own, at, m.tapLength[k], tapValue);
    } else {
        WriteTapCommon(m, k, own, at, tapValue, output.value);
    }
}

template <bool kSteady>
inline double DelayPaths::IndependentStep(DelayModule& m, const SampleInputs& inputs,
                                          Averager* averagers, int32_t at) {
    IndependentOutput output;
    IndependentLine<kSteady>(m, 0, inputs, averagers[0], at, output);
    IndependentLine<kSteady>(m, 1, inputs, averagers[1], at, output);
    IndependentLine<kSteady>(m, 2, inputs, averagers[2], at, output);
    return output.value;
}

bool DelayPaths::SteadyTaps(const DelayModule& m, const bool* active) {
    for (int32_t k = 0; k < 3; ++k) {
        if (!active[k]) continue;
        const int32_t length = m.tapLength[k];
        if (length != m.fillPos[k] || length <= 0 || length >= m.lineSize) return false;
    }
    return true;
}

bool DelayPaths::AveragersOnWindow(const DelayModule& m, int32_t activeTaps, int32_t window) {
    for (int32_t set = 0; set < 3; ++set) {
        const bool used = m.mode == 0 ? set == 0 : (activeTaps >> set & 1) != 0;
        if (used && m.avgWindow[set] != window) return false;
    }
    return true;
}

bool DelayPaths::FillsAboveZero(const DelayModule& m, int32_t activeTaps) {
    for (int32_t k = 0; k < 3; ++k) {
        if ((activeTaps >> k & 1) != 0 && m.fillPos[k] <= 0) return false;
    }
    return true;
}

inline __attribute__((always_inline)) void DelayPaths::UpdateTapLengths(
    DelayModule& m, const float* lengthIn, const bool* changed, int32_t subStep, int32_t factor) {
    const LengthScale lengths = MakeLengthScale(factor, m.sampleRate, m.scale != 0);
    for (int32_t k = 0; k < 3; ++k) {
        if (!changed[k]) continue;
        m.tapLength[k] =
            TapLengthFromSamples(lengths.SubStepSamples(lengthIn[k], m.prevLengthIn[k], subStep),
                                 m.tapLength[k], m.lineSize);
    }
}

template <bool kSteady>
double DelayPaths::RunSubSteps(DelayModule& m, const SampleInputs& inputs, const float* lengthIn,
                               const bool* changed, int32_t factor) {
    // The averagers and the read position live in locals for the sample.
    int32_t at = m.writeIndex;
    double stepOutput = 0.0;
    if (m.mode == 0) {
        Averager averager = LoadAverager(m, 0);
        for (int32_t subStep = 1; subStep <= factor; ++subStep) {
            if (!kSteady) UpdateTapLengths(m, lengthIn, changed, subStep, factor);
            stepOutput = MultitapStep<kSteady>(m, inputs, averager, at);
            if (++at == m.lineSize) at = 0;
        }
        StoreAverager(m, 0, averager);
    } else {
        Averager averagers[3] = {LoadAverager(m, 0), LoadAverager(m, 1), LoadAverager(m, 2)};
        for (int32_t subStep = 1; subStep <= factor; ++subStep) {
            if (!kSteady) UpdateTapLengths(m, lengthIn, changed, subStep, factor);
            stepOutput = IndependentStep<kSteady>(m, inputs, averagers, at);
            if (++at == m.lineSize) at = 0;
        }
        for (int32_t k = 0; k < 3; ++k) StoreAverager(m, k, averagers[k]);
    }
    m.writeIndex = at;
    return stepOutput;
}

// ---- The block loop --------------------------------------------------------------------------

void QV_CDECL DelayModule::ProcessBlock(void* object, int32_t buffer_offset,
                                        int32_t sample_frames) {
    DelayPaths::ProcessSamples(*static_cast<DelayModule*>(object), buffer_offset, sample_frames);
}

void DelayPaths::ProcessSamples(DelayModule& m, int32_t buffer_offset, int32_t sample_frames) {
    if (sample_frames <= 0) return;
    BlockPins pins;
    pins.in = m.inBuf + buffer_offset;
    for (int32_t k = 0; k < 3; ++k) {
        pins.length[k] = m.lengthBuf[k] + buffer_offset;
        pins.mix[k] = m.mixBuf[k] + buffer_offset;
    }
    pins.feedback = m.feedbackBuf + buffer_offset;
    pins.damping = m.dampingBuf + buffer_offset;
    pins.out = m.outBuf + buffer_offset;

    // The host writes the settings only between calls, so what is asked of every sample (a
    // change of "Oversample", then "Mode", "Polarity") can be settled once for the block: the
    // rebuild that a new factor causes comes before the first sample's sub-steps either way,
    // and reading the pins does not depend on it.
    if (m.oversample != m.activeOversample) m.ResetDelay();  // the one allocating path
    if (m.noiseMode) {
        // The buffers are missing: a loud hiss tells the user, and the delay stands still.
        for (int32_t n = 0; n < sample_frames; ++n)
            pins.out[n] = NoiseSample(NextNoise15(m.noiseState_));
        return;
    }

    BlockCache cache;
    int32_t n = 0;
    while (n < sample_frames) {
        if (m.linesQuiet_) {
            // Silence on empty lines computes zeros: only the positions move (QuietRun).
            n = QuietRun(m, pins, n, sample_frames, cache);
            if (n == sample_frames) return;
            m.linesQuiet_ = false;
        }
        ProcessSample(m, pins, n, cache);
        ++n;
        if (n < sample_frames) n = SteadyRun(m, pins, n, sample_frames, cache);
        if (n < sample_frames) n = MovingRun(m, pins, n, sample_frames, cache);
    }
    CheckQuiet(m, pins, sample_frames);
}

void DelayPaths::ProcessSample(DelayModule& m, const BlockPins& pins, int32_t n,
                               BlockCache& cache) {
    SampleInputs inputs;
    bool* const active = inputs.active;
    ReadSignals(pins, n, m.polarity != 0, inputs, active);
    const float lengthIn[3] = {pins.length[0][n], pins.length[1][n], pins.length[2][n]};
    const int32_t activeTaps = active[0] | active[1] << 1 | active[2] << 2;
    cache.activeTaps = activeTaps;
    UpdateWindow(m, pins, n, cache);
    inputs.window = cache.window;
    inputs.windowReciprocal = cache.windowReciprocal;

    // A tap whose L value did not change (or is not a number) keeps its length without
    // being converted again. Equal bits are the common case.
    bool changed[3] = {false, false, false};
    const bool newBits = memcmp(lengthIn, m.prevLengthIn, sizeof lengthIn) != 0;
    if (newBits) {
        for (int32_t k = 0; k < 3; ++k) changed[k] = LengthChanged(lengthIn[k], m.prevLengthIn[k]);
        if (changed[0] || changed[1] || changed[2]) cache.steadyTaps = -1;
    }
    if (cache.steadyTaps != activeTaps && !changed[0] && !changed[1] && !changed[2]) {
        // Not steady yet is worth asking again next sample: the fill rule gets there.
        cache.steadyTaps = SteadyTaps(m, inputs.active) ? activeTaps : -1;
    }

    // Only the last sub-step reaches "Out"; a factor below 1 runs none and outputs silence.
    const int32_t factor = m.activeOversample;
    double stepOutput;
    MovingTaps moving;
    if (cache.steadyTaps == activeTaps) {
        stepOutput = RunSubSteps<true>(m, inputs, lengthIn, changed, factor);
    } else if (inputs.window <= kLargestExactFloatInt &&
               MovingLengths(m, lengthIn, changed, inputs.active, factor, moving)) {
        stepOutput = m.mode == 0 ? MultitapMovingSubSteps(m, inputs, moving, factor)
                                 : IndependentMovingSubSteps(m, inputs, moving, factor);
    } else {
        stepOutput = RunSubSteps<false>(m, inputs, lengthIn, changed, factor);
    }
    pins.out[n] = static_cast<float>(stepOutput);

    if (newBits) memcpy(m.prevLengthIn, lengthIn, sizeof m.prevLengthIn);
}

}  // namespace tapweave
