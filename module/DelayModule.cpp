#include "DelayModule.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

#include "DelayDsp.h"
#include "QVFactory.h"

namespace tapweave {

// ---- Identity and pins ----------------------------------------------------------------------

namespace {

const char kName[] = "Tapweave2";
const char kId[] = "ORX Tapweave2";
const char kAbout[] =
    "Tapweave v.2 \n"
    "\n"
    "Quick multitap delay line, intended primarily for short, \n"
    "audio-frequency delays as found in acoustic musical instruments \n"
    "and speaker cabinets. Specify the length Ln of each \n"
    "dimension in inches or millisec (see the SCALE parameter). \n"
    "The maximum length is 6160 inches (the delay is double \n"
    "this: 12320 inches), or 1000 millisec. \n"
    "\n"
    "Set the FEEDBACK (0 -> 1): 0 is a single delay. You can invert \n"
    "the POLARITY of the delay signal to model the rearward signal \n"
    "of the speaker. \n"
    "\n"
    "DAMPING (0 -> 1) introduces a low-pass filter into the feedback path, \n"
    "simulating the absorption of high frequencies by reflective \n"
    "surfaces and by the air itself. The lowest cutoff is 200 Hz. \n"
    "\n"
    "OVERSAMPLE eliminates artifacts when the delay time changes, \n"
    "at the expense of added cpu and memory usage. If it can't \n"
    "allocate memory, then it will produce a loud 'hiss'. In this \n"
    "case you should reduce oversampling or reduce your host's \n"
    "memory use (freeze tracks, etc). \n"
    "\n"
    "Use the MODE parameter to use a single multitap delay or 3 \n"
    "independent delay lines. \n"
    "\n"
    "REVISION HISTORY \n"
    "09 Jun 2005: Fix multitap behavior, speed improvements.\n"
    "04 Mar 2006: New version added oversample.\n";

const char kLengthRange[] = "6160,1,6160,1";

/// One row of the pin table. A null text or a zero flags value is a cell the description
/// leaves as the caller had it.
struct PinRow {
    const char* name;
    int32_t direction;
    int32_t datatype;
    const char* defaultText;
    const char* extraText;
    int32_t flags;
};

constexpr int32_t kPinCount = 14;
constexpr int32_t kOutPin = 10;

const PinRow kPins[kPinCount] = {
    {"In", DIR_IN, DT_FSAMPLE, "0", nullptr, PIN_FLAG_IN_512},
    {"L1", DIR_IN, DT_FSAMPLE, "14", kLengthRange, 0},
    {"L2", DIR_IN, DT_FSAMPLE, "22", kLengthRange, 0},
    {"L3", DIR_IN, DT_FSAMPLE, "32", kLengthRange, 0},
    {"Mix1", DIR_IN, DT_FSAMPLE, "10", nullptr, 0},
    {"Mix2", DIR_IN, DT_FSAMPLE, "10", nullptr, 0},
    {"Mix3", DIR_IN, DT_FSAMPLE, "10", nullptr, 0},
    {"Feedback", DIR_IN, DT_FSAMPLE, ".6", "1,0,1,0", 0},
    {"Damping", DIR_IN, DT_FSAMPLE, "0", "10,0,10,0", 0},
    {"Oversample", DIR_IN, DT_CHOICE, "1", "16x=16,8x=8,4x=4,2x=2,none=1", 0},
    {"Out", DIR_OUT, DT_FSAMPLE, nullptr, nullptr, 0},
    {"Polarity", DIR_SETTING, DT_CHOICE, "0", "normal=0,invert=1", 0},
    {"Mode", DIR_SETTING, DT_CHOICE, "0", "multitap=0,independent=1", 0},
    {"Scale", DIR_SETTING, DT_CHOICE, "0", "inches=0,millisec=1", 0},
};

/// The noise generator's state is the instance's own (no thread-local storage, which on some
/// targets allocates on a thread's first use, and no lock). Each instance starts from its own
/// seed, taken from a counter that the constructors share: an atomic add, free of locks on
/// every target, and the odd step gives distinct seeds for 2^32 instances.
std::atomic<uint32_t> noiseSeeds{0u};
constexpr uint32_t kNoiseSeedStep = 0x9E3779B9u;

/// A linear congruential generator of 15-bit integers, uniform over 0..32767.
inline int32_t NextNoise15(uint32_t& state) {
    state = state * 1103515245u + 12345u;
    return static_cast<int32_t>((state >> 16) & 0x7FFFu);
}

}  // namespace

bool DelayModule::GetModuleProperties(QVModuleProperties* properties) {
    properties->name = kName;
    properties->id = kId;
    properties->about = kAbout;
    return true;
}

bool DelayModule::GetPinProperties(int32_t index, QVPinProperties* properties) {
    if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(kPinCount)) return false;
    void* const variables[kPinCount] = {
        &inBuf,     &lengthBuf[0], &lengthBuf[1], &lengthBuf[2], &mixBuf[0],
        &mixBuf[1], &mixBuf[2],    &feedbackBuf,  &dampingBuf,   &oversample,
        &outBuf,    &polarity,     &mode,         &scale,
    };
    const PinRow& row = kPins[index];
    properties->value_ptr = variables[index];
    properties->direction = row.direction;
    properties->datatype = row.datatype;
    properties->name = row.name;
    if (row.defaultText != nullptr) properties->default_text = row.defaultText;
    if (row.extraText != nullptr) properties->extra_text = row.extraText;
    if (row.flags != 0) properties->flags = row.flags;
    return true;
}

// ---- Life ------------------------------------------------------------------------------------

DelayModule::DelayModule(HostCallback callback, intptr_t host_value)
    : QVModule_base(callback, host_value),
      noiseState(noiseSeeds.fetch_add(1u, std::memory_order_relaxed) * kNoiseSeedStep + 1u) {
    for (int k = 0; k < 3; ++k) {
        line[k] = nullptr;
        avgHistory[k] = nullptr;
    }
}

DelayModule::~DelayModule() = default;

void DelayModule::OnPinStatus(QVPin*) {}

void DelayModule::Open() {
    sampleRate = GetSampleRate();
    ResetDelay();
    SetProcessFunction(&ProcessBlock);
    QVModule_base::Open();
    // A host that holds fewer pins than "Out" needs gets no announcement.
    if (PinCount() > kOutPin) {
        const uint32_t clock = SampleClock();
        QVPin* out = GetPin(kOutPin);
        if (out != nullptr) out->TransmitStatus(clock, PIN_RUNNING);
    }
}

void DelayModule::Close() {
    for (int k = 0; k < 3; ++k) {
        delete[] line[k];
        line[k] = nullptr;
    }
    for (int k = 0; k < 3; ++k) {
        delete[] avgHistory[k];
        avgHistory[k] = nullptr;
    }
}

void DelayModule::ResetDelay() {
    const int16_t factor = oversample;
    for (int k = 0; k < 3; ++k) {
        prevLengthIn[k] = 0.0f;
        tapLength[k] = 0;
        fillPos[k] = 0;
        avgSum[k] = 0.0f;
        avgIndex[k] = 0;
        avgWindow[k] = 0;
    }
    lineSize = 0;
    avgSize = 0;
    activeOversample = factor;
    writeIndex = 0;
    noiseMode = false;

    // Each count is stored before it is tested; the first failure stops all further
    // allocation, and the factor is not retried until it changes.
    for (int k = 0; k < 3; ++k) {
        lineSize = AllocLine(&line[k]);
        if (lineSize == 0) {
            noiseMode = true;
            return;
        }
    }
    for (int k = 0; k < 3; ++k) {
        avgSize = AllocHistory(&avgHistory[k]);
        if (avgSize == 0) {
            noiseMode = true;
            return;
        }
    }
}

int32_t DelayModule::AllocLine(float** slot) {
    return AllocBuffer(slot, BufferFloats(oversample, sampleRate, 1.0));
}

int32_t DelayModule::AllocHistory(float** slot) {
    return AllocBuffer(slot, BufferFloats(oversample, sampleRate, kHistoryPerSample));
}

int32_t DelayModule::AllocBuffer(float** slot, double floats) {
    // The old buffer goes first, so a reset never holds two buffers of one slot at once.
    delete[] * slot;
    *slot = nullptr;
    const int32_t count = BufferCount(floats);
    if (count == 0) return 0;
    float* buffer = new (std::nothrow) float[static_cast<size_t>(count)];
    if (buffer == nullptr) return 0;
    memset(buffer, 0, static_cast<size_t>(count) * sizeof(float));
    *slot = buffer;
    return count;
}

// ---- Damping averager ------------------------------------------------------------------------

// The averager steps, tap writes and sub-step bodies below run for every line and tap in every
// sub-step; they keep their state in locals for the length of a sample and leave the rare cases
// (a new window, a tap that grows, shrinks or wraps) to out-of-line code.

inline double DelayModule::Averager::Step(float delayed, int32_t w, double reciprocal) {
    const int32_t q = index;
    history[q] = delayed;
    if (w <= 1) {
        sum = delayed;
    } else if (w == window) {
        // Running update. The leak keeps rounding errors from piling up in the sum forever,
        // at the price of a slow decay of a constant input.
        int32_t r = q - w;
        if (r < 0) r += size;
        sum = SettleRunningSum(
            static_cast<float>(((static_cast<double>(sum) + history[q]) - history[r]) *
                               static_cast<double>(kAverageLeak)));
    } else {
        sum = SettleRecomputedSum(Recompute(w));
    }
    index = (q + 1 == size) ? 0 : q + 1;
    window = w;
    return WindowMean(sum, w, reciprocal);
}

float DelayModule::Averager::Recompute(int32_t w) const {
    // A new window: sum it afresh, newest value first, which also restores the exact sum.
    float total = 0.0f;
    int32_t i = index;
    for (int32_t n = 0; n < w; ++n) {
        total = static_cast<float>(static_cast<double>(total) + history[i]);
        if (--i < 0) i += size;
    }
    return total;
}

inline DelayModule::Averager DelayModule::LoadAverager(int32_t set) const {
    return Averager{avgHistory[set], avgSum[set], avgIndex[set], avgWindow[set], avgSize};
}

inline void DelayModule::StoreAverager(int32_t set, const Averager& averager) {
    avgSum[set] = averager.sum;
    avgIndex[set] = averager.index;
    avgWindow[set] = averager.window;
}

double DelayModule::AverageStep(float delayed, int32_t window, int32_t set) {
    Averager averager = LoadAverager(set);
    const double damped = averager.Step(delayed, window, ExactReciprocal(window));
    StoreAverager(set, averager);
    return damped;
}

// ---- Tap writing -----------------------------------------------------------------------------

inline void DelayModule::AddAhead(float* target, int32_t at, int32_t length, float tapValue) const {
    // Unsigned: at + length may pass 2^31 on the longest lines.
    uint32_t pos = static_cast<uint32_t>(at) + static_cast<uint32_t>(length);
    if (pos >= static_cast<uint32_t>(lineSize)) pos -= static_cast<uint32_t>(lineSize);
    target[pos] = StoredCell(static_cast<double>(target[pos]) + tapValue);
}

void DelayModule::WriteTap(int32_t tap, float* target, int32_t at, float tapValue,
                           double& stepOutput) {
    const int32_t K = tapLength[tap];
    const int32_t F = fillPos[tap];
    if (K < F) {
        // Shrinking: the read point has not caught up with what the tap wrote before.
        fillPos[tap] = F - 1;
        return;
    }
    // A span longer than the line would write some cells twice; keep its last lineSize offsets.
    int64_t j = F;
    if (static_cast<int64_t>(K) - F + 1 > lineSize) j = static_cast<int64_t>(K) - lineSize + 1;
    if (j == 0) {
        stepOutput += tapValue;  // the cell at the read position was read this sub-step already
        j = 1;
    }
    if (j <= K) {
        int64_t pos = static_cast<int64_t>(at) + j;
        if (pos >= lineSize) pos %= lineSize;
        for (; j <= K; ++j) {
            target[pos] = StoredCell(static_cast<double>(target[pos]) + tapValue);
            if (++pos == lineSize) pos = 0;
        }
    }
    fillPos[tap] = K;
}

inline void DelayModule::WriteTapCommon(int32_t tap, float* target, int32_t at, float tapValue,
                                        double& stepOutput) {
    const int32_t K = tapLength[tap];
    const int32_t F = fillPos[tap];
    if (K < F) {
        fillPos[tap] = F - 1;
    } else if (K == F && K > 0 && K < lineSize) {
        AddAhead(target, at, K, tapValue);
    } else {
        WriteTap(tap, target, at, tapValue, stepOutput);
    }
}

// ---- Sub-steps -------------------------------------------------------------------------------

namespace {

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

}  // namespace

template <bool kSteady>
inline double DelayModule::MultitapStep(const SampleInputs& inputs, Averager& averager,
                                        int32_t at) {
    float* shared = line[0];
    const double damped =
        averager.Step(ReadAndClear(shared, at), inputs.window, inputs.windowReciprocal);
    const double fbTerm = static_cast<double>(static_cast<float>(damped)) * inputs.feedbackGain;
    double stepOutput = damped;
#pragma GCC unroll 3
    for (int32_t k = 0; k < 3; ++k) {
        if (!inputs.active[k]) continue;
        const float tapValue = MultitapTapValue(inputs.tapInput[k], fbTerm);
        if (kSteady) {
            AddAhead(shared, at, tapLength[k], tapValue);
        } else {
            WriteTapCommon(k, shared, at, tapValue, stepOutput);
        }
    }
    return stepOutput;
}

template <bool kSteady>
inline void DelayModule::IndependentLine(int32_t k, const SampleInputs& inputs, Averager& averager,
                                         int32_t at, double& stepOutput, bool& holdsShare) {
    if (!inputs.active[k]) return;  // the whole line stands still
    float* own = line[k];
    const double damped =
        averager.Step(ReadAndClear(own, at), inputs.window, inputs.windowReciprocal);
    if (holdsShare) stepOutput = static_cast<float>(stepOutput);
    stepOutput += damped;
    holdsShare = true;
    const float tapValue = IndependentTapValue(damped, inputs.feedbackGain, inputs.tapInput[k]);
    if (kSteady) {
        AddAhead(own, at, tapLength[k], tapValue);
    } else {
        WriteTapCommon(k, own, at, tapValue, stepOutput);
    }
}

template <bool kSteady>
inline double DelayModule::IndependentStep(const SampleInputs& inputs, Averager* averagers,
                                           int32_t at) {
    double stepOutput = 0.0;
    bool holdsShare = false;
    IndependentLine<kSteady>(0, inputs, averagers[0], at, stepOutput, holdsShare);
    IndependentLine<kSteady>(1, inputs, averagers[1], at, stepOutput, holdsShare);
    IndependentLine<kSteady>(2, inputs, averagers[2], at, stepOutput, holdsShare);
    return stepOutput;
}

bool DelayModule::SteadyTaps(const bool* active) const {
    for (int32_t k = 0; k < 3; ++k) {
        if (!active[k]) continue;
        const int32_t K = tapLength[k];
        if (K != fillPos[k] || K <= 0 || K >= lineSize) return false;
    }
    return true;
}

inline __attribute__((always_inline)) void DelayModule::UpdateTapLengths(const float* lengthIn,
                                                                         const bool* changed,
                                                                         int32_t subStep,
                                                                         int32_t factor) {
    // LengthInSamples and InterpolatedLength, with what they share taken once.
    const double reciprocal = FactorReciprocal(factor);
    const double perSecond = static_cast<double>(factor) * static_cast<double>(sampleRate);
    const double unit = scale != 0 ? kMillisecUnit : kInchUnit;
    for (int32_t k = 0; k < 3; ++k) {
        if (!changed[k]) continue;
        const double interp =
            InterpolatedLengthFast(lengthIn[k], prevLengthIn[k], subStep, factor, reciprocal);
        tapLength[k] = TapLengthFromSamples(perSecond * interp * unit, tapLength[k], lineSize);
    }
}

template <bool kSteady>
double DelayModule::RunSubSteps(const SampleInputs& inputs, const float* lengthIn,
                                const bool* changed, int32_t factor) {
    // The averagers and the read position live in locals for the sample.
    int32_t at = writeIndex;
    double stepOutput = 0.0;
    if (mode == 0) {
        Averager averager = LoadAverager(0);
        for (int32_t subStep = 1; subStep <= factor; ++subStep) {
            if (!kSteady) UpdateTapLengths(lengthIn, changed, subStep, factor);
            stepOutput = MultitapStep<kSteady>(inputs, averager, at);
            if (++at == lineSize) at = 0;
        }
        StoreAverager(0, averager);
    } else {
        Averager averagers[3] = {LoadAverager(0), LoadAverager(1), LoadAverager(2)};
        for (int32_t subStep = 1; subStep <= factor; ++subStep) {
            if (!kSteady) UpdateTapLengths(lengthIn, changed, subStep, factor);
            stepOutput = IndependentStep<kSteady>(inputs, averagers, at);
            if (++at == lineSize) at = 0;
        }
        for (int32_t k = 0; k < 3; ++k) StoreAverager(k, averagers[k]);
    }
    writeIndex = at;
    return stepOutput;
}

// ---- Moving lengths --------------------------------------------------------------------------
//
// While an L value glides, every sub-step gives its tap a new length, and the fill rule writes
// the cells between the old and the new length (or none, while the tap shrinks). RunSubSteps
// states that rule for every case; the sub-steps below take it for the case that a glide keeps
// to: every active tap stays inside the line and never writes at offset 0. Their lengths for
// the whole sample are worked out first (the same arithmetic, in the same order), which settles
// whether the case holds before anything is written.

bool DelayModule::MovingLengths(const float* lengthIn, const bool* changed, const bool* active,
                                int32_t factor, MovingTaps& taps) const {
    if (factor < 8 || factor > kMaxMovingFactor) return false;
    const double reciprocal = FactorReciprocal(factor);
    const double perSecond = static_cast<double>(factor) * static_cast<double>(sampleRate);
    const double unit = scale != 0 ? kMillisecUnit : kInchUnit;
    const double size = static_cast<double>(lineSize);
    for (int32_t k = 0; k < 3; ++k) {
        int32_t* const length = taps.length[k];
        if (!changed[k]) {
            for (int32_t i = 0; i < factor; ++i) length[i] = tapLength[k];
            if (active[k] && (tapLength[k] <= 0 || tapLength[k] >= lineSize)) return false;
            continue;
        }
        // A length in samples from 1 up to the line's size truncates to a length inside the
        // line, and TapLengthFromSamples asks nothing else of it (a NaN fails the test too).
        double samples[kMaxMovingFactor];
        bool inside = true;
        for (int32_t i = 0; i < factor; ++i) {
            const double interp =
                InterpolatedLengthFast(lengthIn[k], prevLengthIn[k], i + 1, factor, reciprocal);
            samples[i] = perSecond * interp * unit;
            inside &= samples[i] >= 1.0 && samples[i] < size;
        }
        if (inside) {
            for (int32_t i = 0; i < factor; ++i) length[i] = static_cast<int32_t>(samples[i]);
            continue;
        }
        if (active[k]) return false;
        // An inactive tap writes nothing, but keeps its length up to date all the same.
        int32_t current = tapLength[k];
        for (int32_t i = 0; i < factor; ++i) {
            current = TapLengthFromSamples(samples[i], current, lineSize);
            length[i] = current;
        }
    }
    // The fill position is the tap's length of a step before, or on its way down to it.
    for (int32_t k = 0; k < 3; ++k) {
        if (active[k] && fillPos[k] <= 0) return false;
    }
    return true;
}

namespace {

/// The fill rule for a tap that stays inside the line (0 < length < lineSize) and whose fill
/// position is above 0: a shrinking tap writes nothing, any other writes the cells from its fill
/// position up to its length.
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

}  // namespace

template <bool kIndependent>
double DelayModule::MovingSubSteps(const SampleInputs& inputs, const MovingTaps& taps,
                                   int32_t factor) {
    const int32_t size = lineSize;
    int32_t at = writeIndex;
    int32_t fill[3] = {fillPos[0], fillPos[1], fillPos[2]};
    double stepOutput = 0.0;
    if constexpr (!kIndependent) {
        Averager averager = LoadAverager(0);
        float* const shared = line[0];
        for (int32_t i = 0; i < factor; ++i) {
            const double damped =
                averager.Step(ReadAndClear(shared, at), inputs.window, inputs.windowReciprocal);
            const double fbTerm =
                static_cast<double>(static_cast<float>(damped)) * inputs.feedbackGain;
#pragma GCC unroll 3
            for (int32_t k = 0; k < 3; ++k) {
                if (!inputs.active[k]) continue;
                FillInside(shared, at, taps.length[k][i], fill[k],
                           MultitapTapValue(inputs.tapInput[k], fbTerm), size);
            }
            stepOutput = damped;
            if (++at == size) at = 0;
        }
        StoreAverager(0, averager);
    } else {
        Averager averagers[3] = {LoadAverager(0), LoadAverager(1), LoadAverager(2)};
        for (int32_t i = 0; i < factor; ++i) {
            stepOutput = 0.0;
            bool holdsShare = false;
#pragma GCC unroll 3
            for (int32_t k = 0; k < 3; ++k) {
                if (!inputs.active[k]) continue;
                float* const own = line[k];
                const double damped = averagers[k].Step(ReadAndClear(own, at), inputs.window,
                                                        inputs.windowReciprocal);
                if (holdsShare) stepOutput = static_cast<float>(stepOutput);
                stepOutput += damped;
                holdsShare = true;
                FillInside(own, at, taps.length[k][i], fill[k],
                           IndependentTapValue(damped, inputs.feedbackGain, inputs.tapInput[k]),
                           size);
            }
            if (++at == size) at = 0;
        }
        for (int32_t k = 0; k < 3; ++k) StoreAverager(k, averagers[k]);
    }
    writeIndex = at;
    for (int32_t k = 0; k < 3; ++k) {
        tapLength[k] = taps.length[k][factor - 1];
        fillPos[k] = fill[k];
    }
    return stepOutput;
}

// ---- The block loop --------------------------------------------------------------------------

void QV_CDECL DelayModule::ProcessBlock(void* object, int32_t buffer_offset,
                                        int32_t sample_frames) {
    static_cast<DelayModule*>(object)->ProcessSamples(buffer_offset, sample_frames);
}

void DelayModule::ProcessSamples(int32_t buffer_offset, int32_t sample_frames) {
    if (sample_frames <= 0) return;
    BlockPins pins;
    pins.in = inBuf + buffer_offset;
    for (int32_t k = 0; k < 3; ++k) {
        pins.length[k] = lengthBuf[k] + buffer_offset;
        pins.mix[k] = mixBuf[k] + buffer_offset;
    }
    pins.feedback = feedbackBuf + buffer_offset;
    pins.damping = dampingBuf + buffer_offset;
    pins.out = outBuf + buffer_offset;

    // The host writes the settings only between calls, so what is asked of every sample (a
    // change of "Oversample", then "Mode", "Polarity") can be settled once for the block: the
    // rebuild that a new factor causes comes before the first sample's sub-steps either way,
    // and reading the pins does not depend on it.
    if (oversample != activeOversample) ResetDelay();  // the one allocating path
    if (noiseMode) {
        // The buffers are missing: a loud hiss tells the user, and the delay stands still.
        for (int32_t n = 0; n < sample_frames; ++n)
            pins.out[n] = NoiseSample(NextNoise15(noiseState));
        return;
    }

    BlockCache cache;
    int32_t n = 0;
    while (n < sample_frames) {
        ProcessSample(pins, n, cache);
        ++n;
        if (n < sample_frames) n = SteadyRun(pins, n, sample_frames, cache);
    }
}

void DelayModule::ProcessSample(const BlockPins& pins, int32_t n, BlockCache& cache) {
    const float inputSample = polarity == 0 ? pins.in[n] : -pins.in[n];
    const float lengthIn[3] = {pins.length[0][n], pins.length[1][n], pins.length[2][n]};
    SampleInputs inputs;
    int32_t activeTaps = 0;
    for (int32_t k = 0; k < 3; ++k) {
        const float mixIn = pins.mix[k][n];
        inputs.active[k] = mixIn > 0.0f;
        activeTaps |= inputs.active[k] << k;
        inputs.tapInput[k] = static_cast<double>(mixIn) * inputSample;
    }
    inputs.feedbackGain =
        static_cast<float>(static_cast<double>(pins.feedback[n]) * kFeedbackScale);
    cache.activeTaps = activeTaps;

    uint32_t dampingBits;
    memcpy(&dampingBits, &pins.damping[n], sizeof dampingBits);
    if (!cache.windowKnown || dampingBits != cache.windowDamping) {
        const float windowLength = static_cast<float>(
            static_cast<double>(avgSize) * static_cast<double>(pins.damping[n]) + activeOversample);
        cache.window = WindowFromLength(windowLength, avgSize);
        cache.windowReciprocal = ExactReciprocal(cache.window);
        cache.windowDamping = dampingBits;
        cache.windowKnown = true;
    }
    inputs.window = cache.window;
    inputs.windowReciprocal = cache.windowReciprocal;

    // A tap whose L value did not change (or is not a number) keeps its length without
    // being converted again. Equal bits are the common case.
    bool changed[3] = {false, false, false};
    const bool newBits = memcmp(lengthIn, prevLengthIn, sizeof lengthIn) != 0;
    if (newBits) {
        for (int32_t k = 0; k < 3; ++k) {
            changed[k] = lengthIn[k] != prevLengthIn[k] && !std::isnan(lengthIn[k]) &&
                         !std::isnan(prevLengthIn[k]);
        }
        if (changed[0] || changed[1] || changed[2]) cache.steadyTaps = -1;
    }
    if (cache.steadyTaps != activeTaps && !changed[0] && !changed[1] && !changed[2]) {
        // Not steady yet is worth asking again next sample: the fill rule gets there.
        cache.steadyTaps = SteadyTaps(inputs.active) ? activeTaps : -1;
    }

    // Only the last sub-step reaches "Out"; a factor below 1 runs none and outputs silence.
    const int32_t factor = activeOversample;
    double stepOutput;
    MovingTaps moving;
    if (cache.steadyTaps == activeTaps) {
        stepOutput = RunSubSteps<true>(inputs, lengthIn, changed, factor);
    } else if (MovingLengths(lengthIn, changed, inputs.active, factor, moving)) {
        stepOutput = mode == 0 ? MovingSubSteps<false>(inputs, moving, factor)
                               : MovingSubSteps<true>(inputs, moving, factor);
    } else {
        stepOutput = RunSubSteps<false>(inputs, lengthIn, changed, factor);
    }
    pins.out[n] = static_cast<float>(stepOutput);

    if (newBits) memcpy(prevLengthIn, lengthIn, sizeof prevLengthIn);
}

// ---- Steady runs -----------------------------------------------------------------------------
//
// The common case by far: the L values and "Damping" hold still, the same taps stay active and
// every one of them writes one cell per sub-step at its length. ProcessSample above is the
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

namespace {

/// Integers up to 2^24 are exact floats.
constexpr int32_t kLargestExactFloatInt = 1 << 24;

inline int32_t NextPosition(int32_t position, int32_t size) {
    return position + 1 == size ? 0 : position + 1;
}

/// One bit per tap: k set when mixIn[k] > 0 (a NaN is not).
inline int32_t ActiveTaps(const float* mixIn) {
    return static_cast<int32_t>(mixIn[0] > 0.0f) | static_cast<int32_t>(mixIn[1] > 0.0f) << 1 |
           static_cast<int32_t>(mixIn[2] > 0.0f) << 2;
}

inline uint32_t Bits(float x) {
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits;
}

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

}  // namespace

/// An averager set in a steady run. Its ring positions live in the SteadyCursor.
struct DelayModule::SteadyAverager {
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
        sum = SettleRunningSum(static_cast<float>(
            ((static_cast<double>(sum) + delayed) - *leaving) * static_cast<double>(kAverageLeak)));
    }
    /// The step's result, as Averager::Step gives it.
    template <Averaging kKind>
    double Mean() const {
        if (kKind == Averaging::kPassThrough) return static_cast<double>(sum);
        if (kKind == Averaging::kRunningExact) return static_cast<double>(sum) * reciprocal;
        return static_cast<double>(sum) / window;
    }
    /// Mean() rounded to float, the same number formed in float: a product with a power of two
    /// is exact in double, and a quotient rounded first to double and then to float is the
    /// quotient rounded to float, since a double has more than twice a float's bits plus two.
    /// The float operation is shorter, and in multitap mode nothing else of the mean is used.
    template <Averaging kKind>
    float MeanFloat() const {
        if (kKind == Averaging::kPassThrough) return sum;
        if (kKind == Averaging::kRunningExact) return sum * reciprocalFloat;
        return sum / windowFloat;
    }
};

/// The positions that a steady run moves by one per sub-step, each in its own ring: the read
/// position and the taps' cells in the lines, and each averager set's entering and leaving
/// history cells. Positions of taps and sets that the run does not use move along all the same
/// (they stay in range and are never stored back).
struct DelayModule::SteadyCursor {
    int32_t at;        ///< writeIndex
    int32_t write[3];  ///< tap k's cell: at + tapLength[k]
    int32_t enter[3];  ///< avgIndex[j]
    int32_t leave[3];  ///< avgIndex[j] - window
    int32_t lineSize;
    int32_t avgSize;

    /// Sub-steps that can run before a position has to start over at the beginning of its ring
    /// (at least 1), for the sets 0 to `sets` - 1.
    int32_t Room(int32_t sets) const {
        int32_t room = lineSize - at;
        for (int32_t k = 0; k < 3; ++k) room = std::min(room, lineSize - write[k]);
        for (int32_t j = 0; j < sets; ++j) {
            room = std::min(room, avgSize - enter[j]);
            room = std::min(room, avgSize - leave[j]);
        }
        return room;
    }
    /// `steps` sub-steps, fewer than Room(sets): no position reaches the end of its ring.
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

DelayModule::SteadyCursor DelayModule::LoadSteadyCursor(int32_t window) const {
    SteadyCursor cursor;
    cursor.at = writeIndex;
    cursor.lineSize = lineSize;
    cursor.avgSize = avgSize;
    for (int32_t k = 0; k < 3; ++k) {
        // In 64 bits: writeIndex + a tap length may pass 2^31. An inactive tap's length may lie
        // beyond the line; its position is kept in range all the same, though it writes nothing.
        cursor.write[k] =
            static_cast<int32_t>((static_cast<int64_t>(writeIndex) + tapLength[k]) % lineSize);
        cursor.enter[k] = avgIndex[k];
        cursor.leave[k] = avgIndex[k] - window;
        if (cursor.leave[k] < 0) cursor.leave[k] += avgSize;
    }
    return cursor;
}

DelayModule::SteadyAverager DelayModule::LoadSteadyAverager(int32_t set,
                                                            const BlockCache& cache) const {
    return SteadyAverager{avgHistory[set],
                          avgSum[set],
                          static_cast<double>(cache.window),
                          cache.windowReciprocal,
                          static_cast<float>(cache.window),
                          static_cast<float>(cache.windowReciprocal)};
}

void DelayModule::StoreSteadyAverager(int32_t set, const SteadyAverager& averager,
                                      const SteadyCursor& cursor, int32_t window) {
    avgSum[set] = averager.sum;
    avgIndex[set] = cursor.enter[set];
    avgWindow[set] = window;
}

inline bool DelayModule::SampleLeavesRun(const BlockPins& pins, int32_t n, const SteadyKey& key) {
    const uint32_t different = (Bits(pins.length[0][n]) ^ key.lengthBits[0]) |
                               (Bits(pins.length[1][n]) ^ key.lengthBits[1]) |
                               (Bits(pins.length[2][n]) ^ key.lengthBits[2]) |
                               (Bits(pins.damping[n]) ^ key.dampingBits);
    const float mixIn[3] = {pins.mix[0][n], pins.mix[1][n], pins.mix[2][n]};
    return different != 0 || ActiveTaps(mixIn) != key.activeTaps;
}

int32_t DelayModule::SteadyEnd(const BlockPins& pins, int32_t n, int32_t end,
                               const SteadyKey& key) {
    // Looked at ahead of the sub-steps, eight samples at a time without an early exit, which
    // the compiler turns into a few vector compares per eight samples.
    constexpr int32_t kStride = 8;
    for (; end - n >= kStride; n += kStride) {
        bool leaves = false;
        for (int32_t j = 0; j < kStride; ++j) leaves |= SampleLeavesRun(pins, n + j, key);
        if (leaves) break;
    }
    while (n < end && !SampleLeavesRun(pins, n, key)) ++n;
    return n;
}

inline DelayModule::SteadySample DelayModule::ReadSteadySample(const BlockPins& pins, int32_t n,
                                                               bool invert) {
    SteadySample sample;
    const float inputSample = invert ? -pins.in[n] : pins.in[n];
    for (int32_t k = 0; k < 3; ++k) {
        sample.tapInput[k] = static_cast<double>(pins.mix[k][n]) * inputSample;
    }
    sample.feedbackGain =
        static_cast<float>(static_cast<double>(pins.feedback[n]) * kFeedbackScale);
    return sample;
}

int32_t DelayModule::SteadyRun(const BlockPins& pins, int32_t n, int32_t end,
                               const BlockCache& cache) {
    // The next sample first: with L values that change in every sample there is no stretch,
    // and the general path should go on at once.
    SteadyKey key;
    for (int32_t k = 0; k < 3; ++k) key.lengthBits[k] = Bits(prevLengthIn[k]);
    key.dampingBits = cache.windowDamping;
    key.activeTaps = cache.activeTaps;
    key.invert = polarity != 0;
    if (!cache.windowKnown || SampleLeavesRun(pins, n, key)) return n;

    // The state after the general path's sample must already be steady: every active tap at
    // its fill position, and every averager that will step on the current window.
    bool active[3];
    for (int32_t k = 0; k < 3; ++k) active[k] = (cache.activeTaps >> k & 1) != 0;
    if (activeOversample < 1 || !SteadyTaps(active)) return n;
    const int32_t window = cache.window;
    Averaging kind = Averaging::kPassThrough;
    if (window > 1) {
        kind = cache.windowReciprocal != 0.0 ? Averaging::kRunningExact : Averaging::kRunningDivide;
        // The float mean needs the window as a float; no line of a real rate comes near.
        if (window > kLargestExactFloatInt) return n;
        for (int32_t set = 0; set < 3; ++set) {
            const bool used = mode == 0 ? set == 0 : active[set];
            if (used && avgWindow[set] != window) return n;
        }
    }

    const int32_t steadyEnd = SteadyEnd(pins, n + 1, end, key);
    return mode == 0 ? ModeRun<false>(kind, pins, n, steadyEnd, key, cache)
                     : ModeRun<true>(kind, pins, n, steadyEnd, key, cache);
}

template <bool kIndependent>
int32_t DelayModule::ModeRun(Averaging kind, const BlockPins& pins, int32_t n, int32_t steadyEnd,
                             const SteadyKey& key, const BlockCache& cache) {
    switch (kind) {
        case Averaging::kPassThrough:
            return SteadyModeRun<Averaging::kPassThrough, kIndependent>(pins, n, steadyEnd, key,
                                                                        cache);
        case Averaging::kRunningExact:
            return SteadyModeRun<Averaging::kRunningExact, kIndependent>(pins, n, steadyEnd, key,
                                                                         cache);
        case Averaging::kRunningDivide:
            break;
    }
    return SteadyModeRun<Averaging::kRunningDivide, kIndependent>(pins, n, steadyEnd, key, cache);
}

template <DelayModule::Averaging kKind>
inline float DelayModule::MultitapSteadyStep(const SteadySample& sample, const bool* active,
                                             SteadyAverager& averager, const SteadyCursor& cursor,
                                             int32_t i) {
    float* const shared = line[0];
    float* const history = averager.history;
    averager.Step<kKind>(ReadAndClear(shared, cursor.at + i), history + cursor.enter[0] + i,
                         history + cursor.leave[0] + i);
    const float damped = averager.MeanFloat<kKind>();
    const double fbTerm = static_cast<double>(damped) * sample.feedbackGain;
#pragma GCC unroll 3
    for (int32_t k = 0; k < 3; ++k) {
        if (active[k]) {
            AddFlushedToCell(shared + cursor.write[k] + i,
                             MultitapFlushed(sample.tapInput[k], fbTerm));
        }
    }
    // No tap writes at offset 0 in a steady run: the output is the read-out alone, and only
    // ever reaches "Out" rounded to float.
    return damped;
}

template <DelayModule::Averaging kKind>
inline double DelayModule::IndependentSteadyStep(const SteadySample& sample, const bool* active,
                                                 SteadyAverager* averagers,
                                                 const SteadyCursor& cursor, int32_t i) {
    double stepOutput = 0.0;
    bool holdsShare = false;
#pragma GCC unroll 3
    for (int32_t k = 0; k < 3; ++k) {
        if (!active[k]) continue;  // the whole line stands still
        float* const own = line[k];
        float* const history = averagers[k].history;
        averagers[k].Step<kKind>(ReadAndClear(own, cursor.at + i), history + cursor.enter[k] + i,
                                 history + cursor.leave[k] + i);
        const double damped = averagers[k].Mean<kKind>();
        if (holdsShare) stepOutput = static_cast<float>(stepOutput);
        stepOutput += damped;
        holdsShare = true;
        AddFlushedToCell(own + cursor.write[k] + i,
                         IndependentFlushed(damped, sample.feedbackGain, sample.tapInput[k]));
    }
    return stepOutput;
}

template <DelayModule::Averaging kKind, bool kIndependent>
inline auto DelayModule::SteadyStep(const SteadySample& sample, const bool* active,
                                    SteadyAverager* averagers, const SteadyCursor& cursor,
                                    int32_t i) {
    if constexpr (kIndependent) {
        return IndependentSteadyStep<kKind>(sample, active, averagers, cursor, i);
    } else {
        return MultitapSteadyStep<kKind>(sample, active, averagers[0], cursor, i);
    }
}

template <DelayModule::Averaging kKind, bool kIndependent, int32_t kFactor>
void DelayModule::ClearSamples(const BlockPins& pins, int32_t n, int32_t count, bool invert,
                               const bool* active, SteadyAverager* averagers,
                               const SteadyCursor& cursor) {
    constexpr int32_t kSets = kIndependent ? 3 : 1;
    // A factor known here (1, the default setting) lets the compiler lay the samples out as
    // one loop.
    const int32_t factor = kFactor != 0 ? kFactor : activeOversample;
    // Copies in locals: the running sums are floats, and in the caller's averagers every float
    // store to a line might change them, so they would go through memory in every sub-step.
    SteadyAverager local[kSets];
    for (int32_t k = 0; k < kSets; ++k) local[k] = averagers[k];
    const SteadyCursor at = cursor;
    auto samples = [&](const bool* taps) {
        for (int32_t j = 0; j < count; ++j) {
            const SteadySample sample = ReadSteadySample(pins, n + j, invert);
            decltype(SteadyStep<kKind, kIndependent>(sample, taps, local, at, 0)) stepOutput{};
            for (int32_t i = 0; i < factor; ++i) {
                stepOutput =
                    SteadyStep<kKind, kIndependent>(sample, taps, local, at, j * factor + i);
            }
            pins.out[n + j] = static_cast<float>(stepOutput);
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

template <DelayModule::Averaging kKind, bool kIndependent>
int32_t DelayModule::SteadyModeRun(const BlockPins& pins, int32_t n, int32_t steadyEnd,
                                   const SteadyKey& key, const BlockCache& cache) {
    // Multitap mode uses averager set 0 only, whatever taps are active; independent mode one
    // set for each line, of which only the active lines' move.
    constexpr int32_t kSets = kIndependent ? 3 : 1;
    const int32_t factor = activeOversample;
    const bool active[3] = {(key.activeTaps & 1) != 0, (key.activeTaps & 2) != 0,
                            (key.activeTaps & 4) != 0};
    SteadyCursor cursor = LoadSteadyCursor(cache.window);
    int32_t room = cursor.Room(kSets);
    SteadyAverager averagers[kSets];
    for (int32_t k = 0; k < kSets; ++k) averagers[k] = LoadSteadyAverager(k, cache);

    while (n < steadyEnd) {
        // The samples whose sub-steps reach no end of a ring, then one sample that does.
        const int32_t clear = std::min(steadyEnd - n, (room - 1) / factor);
        if (factor == 1) {
            ClearSamples<kKind, kIndependent, 1>(pins, n, clear, key.invert, active, averagers,
                                                 cursor);
        } else {
            ClearSamples<kKind, kIndependent, 0>(pins, n, clear, key.invert, active, averagers,
                                                 cursor);
        }
        n += clear;
        cursor.Advance(clear * factor, kSets);
        room -= clear * factor;
        if (n == steadyEnd) break;

        const SteadySample sample = ReadSteadySample(pins, n, key.invert);
        decltype(SteadyStep<kKind, kIndependent>(sample, active, averagers, cursor,
                                                 0)) stepOutput{};
        for (int32_t i = 0; i < factor; ++i) {
            stepOutput = SteadyStep<kKind, kIndependent>(sample, active, averagers, cursor, 0);
            cursor.Step(kSets);
        }
        pins.out[n] = static_cast<float>(stepOutput);
        room = cursor.Room(kSets);
        ++n;
    }

    writeIndex = cursor.at;
    for (int32_t k = 0; k < kSets; ++k) {
        if (!kIndependent || active[k]) StoreSteadyAverager(k, averagers[k], cursor, cache.window);
    }
    return n;
}

}  // namespace tapweave

// ---- The factory hooks the kit calls ------------------------------------------------------------

void QVDescribeModule(QVModuleProperties* properties) {
    tapweave::DelayModule::GetModuleProperties(properties);
}

QVModule_base* QVCreateModule(HostCallback callback, intptr_t host_value) {
    return new (std::nothrow) tapweave::DelayModule(callback, host_value);
}
