// The delay module: identity, pins, life and buffers. The processing is DelayPaths' (the
// general path in DelayPaths.cpp, the fast paths in DelayModuleFast.cpp).
#include "DelayModule.h"

#include <stdlib.h>
#include <string.h>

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

/// The noise generator's state (NextNoise15) is the instance's own (no thread-local storage, which
/// on some targets allocates on a thread's first use, and no lock). Each instance starts from its
/// own seed, taken from a counter that the constructors share: an atomic add, free of locks on
/// every target, and the odd step gives distinct seeds for 2^32 instances.
std::atomic<uint32_t> noiseSeeds{0u};
constexpr uint32_t kNoiseSeedStep = 0x9E3779B9u;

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
        free(line[k]);
        line[k] = nullptr;
    }
    for (int k = 0; k < 3; ++k) {
        free(avgHistory[k]);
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
    free(*slot);
    *slot = nullptr;
    const int32_t count = BufferCount(floats);
    if (count == 0) return 0;
    // Zeroed by the allocator, not by a fill: a large buffer then comes as fresh zero pages
    // that cost memory only once the signal reaches them, so an idle instance holds little
    // even at a high factor.
    float* buffer = static_cast<float*>(calloc(static_cast<size_t>(count), sizeof(float)));
    if (buffer == nullptr) return 0;
    *slot = buffer;
    return count;
}

}  // namespace tapweave

// ---- The factory hooks the kit calls ------------------------------------------------------------

void QVDescribeModule(QVModuleProperties* properties) {
    tapweave::DelayModule::GetModuleProperties(properties);
}

QVModule_base* QVCreateModule(HostCallback callback, intptr_t host_value) {
    return new (std::nothrow) tapweave::DelayModule(callback, host_value);
}
