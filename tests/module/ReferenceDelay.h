// A plain, slow reference of the delay, written step by step from the behaviour the module must
// have, for bit-for-bit comparison with the real thing.
//
// It shares no code with module/: the constants are spelled as float literals, the buffers are
// std::vectors, every loop runs its full course. Where the module is free to choose, this
// model does what the module promises:
//   - window: NaN gives 0; otherwise windowLength + 0.5 is clamped into [0, avgSize - 1] and
//     truncated;
//   - tap length: a NaN keeps the length, 2^31 or more gives lineSize - 1, negative gives 0;
//   - a fill span longer than the line writes only its last lineSize offsets;
//   - a factor below 1 runs no sub-step and puts out 0.0;
//   - the running update of an averager drops a nonzero sum below 2^-113 to +0;
//   - a tap value that is NaN or infinite after the flush, a line cell that would become
//     infinite and an averager sum that is NaN or infinite after its step are stored as +0;
//   - a buffer size that is not finite, below 1, beyond 2^31 - 1 floats or beyond the
//     platform's byte count fails like an allocation.
// Noise output is not modelled value by value (the generator is the module's own); a noise
// sample is reported through LastWasNoise().
#ifndef TAPWEAVE_TESTS_REFERENCE_DELAY_H
#define TAPWEAVE_TESTS_REFERENCE_DELAY_H

#include <stdint.h>

#include <cmath>
#include <vector>

namespace tapweave_test {

/// The pin values of one host sample.
struct PinSample {
    float in = 0.0f;
    float length[3] = {1.4f, 2.2f, 3.2f};
    float mix[3] = {1.0f, 1.0f, 1.0f};
    float feedback = 0.06f;
    float damping = 0.0f;
};

/// The setting pins (16-bit choice variables).
struct Settings {
    int16_t oversample = 1;
    int16_t polarity = 0;
    int16_t mode = 0;
    int16_t scale = 0;
};

class ReferenceDelay {
public:
    /// Open at `sampleRate` with the factor in `settings.oversample`.
    ReferenceDelay(float sampleRate, int16_t oversample) : sampleRate_(sampleRate) {
        Reset(oversample);
    }

    /// One host sample; returns what "Out" receives (unspecified in noise output).
    float Process(const PinSample& pins, const Settings& settings) {
        // The per-sample values, each stored as a float.
        const float inputSample = static_cast<float>(static_cast<double>(pins.in) *
                                                     (settings.polarity == 0 ? 1.0 : -1.0));
        float lengthIn[3], mixIn[3];
        for (int k = 0; k < 3; ++k) {
            lengthIn[k] = pins.length[k];
            mixIn[k] = pins.mix[k];
        }
        const float feedbackGain = static_cast<float>(static_cast<double>(pins.feedback) * 10.0);

        if (settings.oversample != activeOversample_) Reset(settings.oversample);

        const int32_t os = settings.oversample;
        const float windowLength = static_cast<float>(
            static_cast<double>(avgSize_) * static_cast<double>(pins.damping) + os);
        int32_t window = 0;
        if (!std::isnan(windowLength)) {
            double w = static_cast<double>(windowLength) + 0.5;
            if (w > avgSize_ - 1.0) w = avgSize_ - 1.0;
            if (w < 0.0) w = 0.0;
            window = static_cast<int32_t>(w);
        }
        lastWindow_ = window;

        if (noise_) {
            lastWasNoise_ = true;
            return 0.0f;
        }
        lastWasNoise_ = false;

        double stepOutput = 0.0;
        for (int32_t subStep = 1; subStep <= os; ++subStep) {
            for (int k = 0; k < 3; ++k)
                UpdateTapLength(k, lengthIn[k], subStep, os, settings.scale);
            stepOutput = settings.mode == 0
                             ? MultitapBody(inputSample, mixIn, feedbackGain, window)
                             : IndependentBody(inputSample, mixIn, feedbackGain, window);
            writeIndex_ = (writeIndex_ + 1) % lineSize_;
        }
        const float out = static_cast<float>(stepOutput);
        for (int k = 0; k < 3; ++k) prevLengthIn_[k] = lengthIn[k];
        return out;
    }

    bool LastWasNoise() const { return lastWasNoise_; }
    bool Noise() const { return noise_; }
    int32_t LastWindow() const { return lastWindow_; }
    int32_t TapLength(int k) const { return tapLength_[k]; }
    int32_t FillPos(int k) const { return fillPos_[k]; }
    int32_t WriteIndex() const { return writeIndex_; }
    int32_t LineSize() const { return lineSize_; }
    int32_t AvgSize() const { return avgSize_; }
    float AvgSum(int k) const { return avgSum_[k]; }
    int32_t AvgIndex(int k) const { return avgIndex_[k]; }
    int32_t AvgWindow(int k) const { return avgWindow_[k]; }
    const std::vector<float>& Line(int k) const { return line_[k]; }

    /// The buffer size rule: floats for `os` sub-steps per sample at `rate`, `perSample` floats
    /// per sub-step plus one, or 0 when no buffer of that size can be had.
    static int32_t BufferSize(int16_t os, float rate, double perSample) {
        const double n = static_cast<double>(os) * static_cast<double>(rate) * perSample + 1.0;
        if (!std::isfinite(n) || n < 1.0 || n > 2147483647.0) return 0;
        const int32_t count = static_cast<int32_t>(n);
        if (static_cast<double>(count) * sizeof(float) > static_cast<double>(SIZE_MAX)) return 0;
        return count;
    }
    static int32_t LineFloats(int16_t os, float rate) { return BufferSize(os, rate, 1.0); }
    static int32_t HistoryFloats(int16_t os, float rate) {
        return BufferSize(os, rate, static_cast<double>(1.0f / 441.0f));
    }

private:
    void Reset(int16_t os) {
        for (int k = 0; k < 3; ++k) {
            prevLengthIn_[k] = 0.0f;
            tapLength_[k] = 0;
            fillPos_[k] = 0;
            avgSum_[k] = 0.0f;
            avgIndex_[k] = 0;
            avgWindow_[k] = 0;
        }
        activeOversample_ = os;
        writeIndex_ = 0;
        noise_ = false;
        lineSize_ = LineFloats(os, sampleRate_);
        avgSize_ = HistoryFloats(os, sampleRate_);
        if (lineSize_ == 0 || avgSize_ == 0) {
            noise_ = true;
            avgSize_ = 0;
            return;
        }
        for (int k = 0; k < 3; ++k) {
            line_[k].assign(static_cast<size_t>(lineSize_), 0.0f);
            history_[k].assign(static_cast<size_t>(avgSize_), 0.0f);
        }
    }

    void UpdateTapLength(int k, float lengthIn, int32_t subStep, int32_t os, int16_t scale) {
        const float prev = prevLengthIn_[k];
        if (lengthIn == prev || std::isnan(lengthIn) || std::isnan(prev)) return;
        const double interp =
            ((static_cast<double>(lengthIn) - prev) * subStep) / os + static_cast<double>(prev);
        const double unit =
            scale == 0 ? static_cast<double>(1.0f / 616.0f) : static_cast<double>(0.01f);
        const double samples =
            ((static_cast<double>(os) * static_cast<double>(sampleRate_)) * interp) * unit;
        if (std::isnan(samples)) return;
        if (samples >= 2147483648.0) {
            tapLength_[k] = lineSize_ - 1;
        } else if (samples < 0.0) {
            tapLength_[k] = 0;
        } else {
            tapLength_[k] = static_cast<int32_t>(samples);
        }
    }

    double Average(float delayed, int32_t window, int set) {
        std::vector<float>& h = history_[set];
        const int32_t q = avgIndex_[set];
        h[q] = delayed;
        if (window <= 1) {
            avgSum_[set] = delayed;
        } else if (window == avgWindow_[set]) {
            int32_t r = q - window;
            if (r < 0) r += avgSize_;
            float s = static_cast<float>(((static_cast<double>(avgSum_[set]) + h[q]) - h[r]) *
                                         static_cast<double>(0.9999f));
            // A nonzero sum below 2^-113 (the tap values' flush threshold) becomes +0, and so
            // does a sum that is not finite.
            if (std::fabs(s) < 0x1p-113f && s != 0.0f) s = 0.0f;
            if (!std::isfinite(s)) s = 0.0f;
            avgSum_[set] = s;
        } else {
            float s = 0.0f;
            for (int32_t i = 0; i < window; ++i) {
                int32_t at = q - i;
                if (at < 0) at += avgSize_;
                s = static_cast<float>(static_cast<double>(s) + h[at]);
            }
            avgSum_[set] = std::isfinite(s) ? s : 0.0f;
        }
        avgIndex_[set] = (q + 1) % avgSize_;
        avgWindow_[set] = window;
        return window > 1 ? static_cast<double>(avgSum_[set]) / window
                          : static_cast<double>(avgSum_[set]);
    }

    static float Flush(double x) {
        const double e = static_cast<double>(1e-18f);
        const float flushed = static_cast<float>((x + e) - e);
        return std::isfinite(flushed) ? flushed : 0.0f;  // no NaN or infinity enters a line
    }

    void Fill(int k, std::vector<float>& target, float tapValue, double& stepOutput) {
        const int64_t K = tapLength_[k];
        const int64_t F = fillPos_[k];
        if (K < F) {
            fillPos_[k] = static_cast<int32_t>(F - 1);
            return;
        }
        int64_t first = F;
        if (K - F + 1 > lineSize_) first = K - lineSize_ + 1;
        for (int64_t j = first; j <= K; ++j) {
            if (j == 0) {
                stepOutput = stepOutput + static_cast<double>(tapValue);
            } else {
                float& cell = target[static_cast<size_t>((writeIndex_ + j) % lineSize_)];
                cell = static_cast<float>(static_cast<double>(cell) + tapValue);
                if (std::isinf(cell)) cell = 0.0f;
            }
        }
        fillPos_[k] = static_cast<int32_t>(K);
    }

    double MultitapBody(float inputSample, const float* mixIn, float feedbackGain, int32_t window) {
        const float delayed = line_[0][writeIndex_];
        line_[0][writeIndex_] = 0.0f;
        const double damped = Average(delayed, window, 0);
        const double fbTerm =
            static_cast<double>(static_cast<float>(damped)) * static_cast<double>(feedbackGain);
        double stepOutput = damped;
        for (int k = 0; k < 3; ++k) {
            if (!(mixIn[k] > 0.0f)) continue;
            const float tapValue =
                Flush((static_cast<double>(mixIn[k]) * static_cast<double>(inputSample) + fbTerm) *
                      static_cast<double>(0.333f));
            Fill(k, line_[0], tapValue, stepOutput);
        }
        return stepOutput;
    }

    double IndependentBody(float inputSample, const float* mixIn, float feedbackGain,
                           int32_t window) {
        double stepOutput = 0.0;
        int shares = 0;
        for (int k = 0; k < 3; ++k) {
            if (!(mixIn[k] > 0.0f)) continue;
            const float delayed = line_[k][writeIndex_];
            line_[k][writeIndex_] = 0.0f;
            const double damped = Average(delayed, window, k);
            if (shares > 0) stepOutput = static_cast<float>(stepOutput);
            stepOutput = stepOutput + damped;
            ++shares;
            const float tapValue =
                Flush(static_cast<double>(static_cast<float>(damped)) *
                          static_cast<double>(feedbackGain) +
                      static_cast<double>(mixIn[k]) * static_cast<double>(inputSample));
            Fill(k, line_[k], tapValue, stepOutput);
        }
        return stepOutput;
    }

    float sampleRate_;
    int16_t activeOversample_ = 0;
    bool noise_ = false;
    bool lastWasNoise_ = false;
    int32_t lastWindow_ = 0;
    int32_t lineSize_ = 0;
    int32_t avgSize_ = 0;
    int32_t writeIndex_ = 0;
    int32_t tapLength_[3] = {0, 0, 0};
    int32_t fillPos_[3] = {0, 0, 0};
    float prevLengthIn_[3] = {0.0f, 0.0f, 0.0f};
    float avgSum_[3] = {0.0f, 0.0f, 0.0f};
    int32_t avgIndex_[3] = {0, 0, 0};
    int32_t avgWindow_[3] = {0, 0, 0};
    std::vector<float> line_[3];
    std::vector<float> history_[3];
};

}  // namespace tapweave_test

#endif  // TAPWEAVE_TESTS_REFERENCE_DELAY_H
