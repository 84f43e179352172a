// The delay module: identity, pins, buffers and the general path.
//
// ProcessSample is the general path: one host sample at a time, every rule spelled out in the
// order it applies (the new window, the tap lengths of each sub-step, the averager step, the tap
// values and the fill rule). Two fast paths live in DelayModuleFast.cpp: steady runs (nothing
// but the signals changes) and moving lengths (the L values glide). They are kept identical to
// this path by construction and by test: they call the same sub-step pieces (DelaySubSteps.h),
// take only the cases whose outcome they have checked beforehand, and hand every other sample
// back here; the reference-model tests, the golden hash and the module fuzzer compare every
// sample of both against an independent model of the rules, bit for bit.
#include "DelayModule.h"

#include <string.h>

#include <atomic>
#include <cmath>
#include <new>

#include "DelayDsp.h"
#include "DelayPaths.h"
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
      noiseState_(noiseSeeds.fetch_add(1u, std::memory_order_relaxed) * kNoiseSeedStep + 1u) {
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
    linesQuiet_ = false;
    quietCheckWait_ = 0;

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
    linesQuiet_ = true;  // every buffer is zeroed and every sum +0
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

// The averager's step (DelaySubSteps.h), the tap writes and the sub-step bodies below run for
// every line and tap in every sub-step; they keep their state in locals for the length of a
// sample and leave the rare cases (a new window, a tap that grows, shrinks or wraps) to
// out-of-line code.

float Averager::Recompute(int32_t w) const {
    // A new window: sum it afresh, newest value first, which also restores the exact sum.
    float total = 0.0f;
    int32_t i = index;
    for (int32_t n = 0; n < w; ++n) {
        total = static_cast<float>(static_cast<double>(total) + history[i]);
        if (--i < 0) i += size;
    }
    return total;
}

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

// ---- The factory hooks the kit calls ------------------------------------------------------------

void QVDescribeModule(QVModuleProperties* properties) {
    tapweave::DelayModule::GetModuleProperties(properties);
}

QVModule_base* QVCreateModule(HostCallback callback, intptr_t host_value) {
    return new (std::nothrow) tapweave::DelayModule(callback, host_value);
}
