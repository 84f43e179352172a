// What a render adds around the module: the dry input mixed into the output (--dry), the
// levels of what is written, and the problems a strict run turns into a failure.
#ifndef QV_QVHOST_RENDERCHECKS_H
#define QV_QVHOST_RENDERCHECKS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "RenderEngine.h"

namespace qvhost {

/// Levels of the frames written to the file.
struct OutputStats {
    int64_t frames = 0;
    double peak = 0.0;
    double rms = 0.0;
    int64_t over_full_scale = 0;  ///< samples with magnitude above 1
    bool non_finite = false;
};

/// Hands the input to the module and keeps a copy of it, so that DryMixSink can add it to the
/// module's output frame by frame (the module's output frame n belongs to input frame n).
class DryTapSource : public SignalSource {
public:
    DryTapSource(SignalSource& inner, bool keep) : inner_(inner), keep_(keep) {}
    int Channels() const override { return inner_.Channels(); }
    int64_t Frames() const override { return inner_.Frames(); }
    int64_t Read(float* interleaved, int64_t frames) override;
    /// Takes up to `frames` kept frames (zeros once the input has ended) into `out`.
    void Take(float* out, int64_t frames);

private:
    SignalSource& inner_;
    bool keep_;
    std::vector<float> kept_;
    size_t read_ = 0;
};

/// Adds `gain` times the kept input to the output, measures it and passes it on.
class DryMixSink : public SignalSink {
public:
    DryMixSink(SignalSink& inner, DryTapSource& tap, int channels, double gain)
        : inner_(inner), tap_(tap), channels_(channels), gain_(gain) {}
    void Write(const float* interleaved, int64_t frames) override;
    OutputStats Stats() const;

private:
    SignalSink& inner_;
    DryTapSource& tap_;
    int channels_;
    double gain_;
    std::vector<float> mixed_, dry_;
    Levels levels_;
    int64_t frames_ = 0;
};

/// The level of `--dry DB` as a gain (DB on the dBFS scale: 0 is unity). Throws ToolError.
double ParseDryGain(const std::string& text);

/// The problems of a finished render, one line each: `failures` are what --strict turns into
/// exit status 1 (noise output, non-finite samples, clipping of an integer file), `warnings`
/// the rest (a float file above full scale, with its peak).
void OutputProblems(const RenderResult& result, const OutputStats& stats, bool integer_file,
                    std::vector<std::string>* failures, std::vector<std::string>* warnings);

}  // namespace qvhost

#endif  // QV_QVHOST_RENDERCHECKS_H
