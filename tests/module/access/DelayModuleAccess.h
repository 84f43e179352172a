// White-box access to DelayModule for the direct tests and the benchmarks.
//
// DelayModule names this class its friend, so the tests can bind pin variables without a host,
// read the sub-step state (tap lengths, fill positions, write index, averagers) and call the
// private steps (ResetDelay, AverageStep, AllocLine, AllocHistory) one at a time.
#ifndef TAPWEAVE_TESTS_DELAY_MODULE_ACCESS_H
#define TAPWEAVE_TESTS_DELAY_MODULE_ACCESS_H

#include <stdint.h>

#include "DelayModule.h"

namespace tapweave {

class DelayModuleAccess {
public:
    explicit DelayModuleAccess(DelayModule& module) : m_(module) {}

    // ---- Pin variables (the host's side) ------------------------------------------------------
    float*& InBuf() { return m_.inBuf; }
    float*& LengthBuf(int k) { return m_.lengthBuf[k]; }
    float*& MixBuf(int k) { return m_.mixBuf[k]; }
    float*& FeedbackBuf() { return m_.feedbackBuf; }
    float*& DampingBuf() { return m_.dampingBuf; }
    float*& OutBuf() { return m_.outBuf; }
    int16_t& Polarity() { return m_.polarity; }
    int16_t& Mode() { return m_.mode; }
    int16_t& Scale() { return m_.scale; }
    int16_t& Oversample() { return m_.oversample; }

    // ---- State -------------------------------------------------------------------------------
    int32_t& TapLength(int k) { return m_.tapLength[k]; }
    int32_t& FillPos(int k) { return m_.fillPos[k]; }
    float& PrevLengthIn(int k) { return m_.prevLengthIn[k]; }
    int32_t& WriteIndex() { return m_.writeIndex; }
    float*& Line(int k) { return m_.line[k]; }
    int32_t& LineSize() { return m_.lineSize; }
    float& SampleRate() { return m_.sampleRate; }
    float& AvgSum(int k) { return m_.avgSum[k]; }
    int32_t& AvgIndex(int k) { return m_.avgIndex[k]; }
    int32_t& AvgWindow(int k) { return m_.avgWindow[k]; }
    int32_t& AvgSize() { return m_.avgSize; }
    float*& AvgHistory(int k) { return m_.avgHistory[k]; }
    int16_t& ActiveOversample() { return m_.activeOversample; }
    bool& NoiseMode() { return m_.noiseMode; }
    uint32_t& NoiseState() { return m_.noiseState_; }
    /// True while the quiescent path may run: the buffers are known to hold only zeros.
    bool& LinesQuiet() { return m_.linesQuiet_; }

    // ---- Private steps ------------------------------------------------------------------------
    void ResetDelay() { m_.ResetDelay(); }
    int32_t AllocLine(float** slot) { return m_.AllocLine(slot); }
    int32_t AllocHistory(float** slot) { return m_.AllocHistory(slot); }
    double AverageStep(float delayed, int32_t window, int32_t set) {
        return m_.AverageStep(delayed, window, set);
    }

    /// Bytes the instance holds: the object and its six buffers.
    size_t HeldBytes() const {
        size_t bytes = sizeof(DelayModule);
        for (int k = 0; k < 3; ++k) {
            if (m_.line[k] != nullptr) bytes += static_cast<size_t>(m_.lineSize) * sizeof(float);
            if (m_.avgHistory[k] != nullptr)
                bytes += static_cast<size_t>(m_.avgSize) * sizeof(float);
        }
        return bytes;
    }

private:
    DelayModule& m_;
};

}  // namespace tapweave

#endif  // TAPWEAVE_TESTS_DELAY_MODULE_ACCESS_H
