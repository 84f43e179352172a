/*
 * Mixes the render's input back into its output, measures what is written and turns the
 * measurements into messages. For each block the engine reads through DryTapSource, runs the
 * module and writes to DryMixSink, which takes the same number of frames back from the tap. Dry
 * and processed signal stay aligned because both sides count frames from the start. OutputProblems
 * then judges the sink's figures together with the engine's own result.
 */
#include "RenderChecks.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>

#include "PinSettings.h"
#include "TextFormat.h"
#include "ToolError.h"

namespace qvhost {

int64_t DryTapSource::Read(float* interleaved, int64_t frames) {
    const int64_t got = inner_.Read(interleaved, frames);
    if (keep_ && got > 0) {
        // Emptied only once everything kept has been taken, so no unread sample is lost; with
        // reads and takes alternating, the buffer stays near one block instead of growing to the
        // whole input.
        if (read_ > 0 && read_ == kept_.size()) {
            kept_.clear();
            read_ = 0;
        }
        kept_.insert(kept_.end(), interleaved, interleaved + got * Channels());
    }
    return got;
}

void DryTapSource::Take(float* out, int64_t frames) {
    const size_t wanted = static_cast<size_t>(frames * Channels());
    // If a stereo signal ends 100 frames into a 1024-frame block, 200 samples are copied and the
    // other 1848 become zeros.
    const size_t available = std::min(wanted, kept_.size() - read_);
    std::copy(kept_.begin() + static_cast<std::ptrdiff_t>(read_),
              kept_.begin() + static_cast<std::ptrdiff_t>(read_ + available), out);
    std::fill(out + available, out + wanted, 0.0f);
    read_ += available;
}

void DryMixSink::Write(const float* interleaved, int64_t frames) {
    const size_t count = static_cast<size_t>(frames * channels_);
    const float* out = interleaved;
    // At zero gain nothing is taken from the tap, so a tap that keeps its input would grow with
    // the signal.
    if (gain_ != 0.0) {
        dry_.resize(count);
        mixed_.resize(count);
        tap_.Take(dry_.data(), frames);
        for (size_t i = 0; i < count; ++i) {
            mixed_[i] = static_cast<float>(static_cast<double>(interleaved[i]) +
                                           gain_ * static_cast<double>(dry_[i]));
        }
        out = mixed_.data();
    }
    // Measured after the mix, so these levels can differ from the engine's, which cover the
    // module's output alone.
    levels_.Add(out, count);
    frames_ += frames;
    inner_.Write(out, frames);
}

OutputStats DryMixSink::Stats() const {
    OutputStats stats;
    stats.frames = frames_;
    stats.peak = levels_.peak;
    stats.over_full_scale = levels_.over_full_scale;
    stats.non_finite = levels_.non_finite;
    stats.rms = levels_.Rms(static_cast<double>(frames_) * channels_);
    return stats;
}

double ParseDryGain(const std::string& text) {
    double db = 0.0;
    if (!ParseFiniteNumber(text, &db) || db > 24.0) {
        throw ToolError(
            "--dry must be a level in dB up to 24 (0 is the input at unity, -6 half), "
            "got '" +
            text + "'");
    }
    // Amplitude scale: 20 dB is a factor of 10, so 24 gives about 15.8 and -6 about 0.5.
    return std::pow(10.0, db / 20.0);
}

void OutputProblems(const RenderResult& result, const OutputStats& stats, bool integer_file,
                    std::vector<std::string>* failures, std::vector<std::string>* warnings) {
    if (result.noise) {
        failures->push_back("the module put out its noise output from " +
                            Fixed(result.noise_start_seconds, 2) + " s (" + result.noise_evidence +
                            ")");
    }
    // Either stage may be the first to show one: a NaN in the dry input appears only in the mixed
    // figures.
    if (stats.non_finite || result.non_finite) {
        failures->push_back("the output holds samples that are not finite numbers");
    }
    if (stats.over_full_scale > 0) {
        const std::string text = Decibels(stats.peak, true);
        if (integer_file) {
            failures->push_back(std::to_string(stats.over_full_scale) +
                                " samples above full scale were clipped in the integer file "
                                "(peak " +
                                text + ")");
        } else {
            warnings->push_back("the float output peaks at " + std::string(text) +
                                ", above full "
                                "scale (" +
                                std::to_string(stats.over_full_scale) +
                                " samples); it clips wherever it is played or made integer");
        }
    }
}

}  // namespace qvhost
