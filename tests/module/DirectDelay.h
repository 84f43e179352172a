// A DelayModule driven without a host: the test owns the pin buffers, binds them through
// DelayModuleAccess and calls ProcessBlock itself. Open and Close run as the dispatcher would
// run them (the instance has no host callback, so it creates no pins and announces nothing).
#ifndef TAPWEAVE_TESTS_DIRECT_DELAY_H
#define TAPWEAVE_TESTS_DIRECT_DELAY_H

#include <stdint.h>

#include <algorithm>
#include <vector>

#include "DelayModule.h"
#include "DelayModuleAccess.h"
#include "DelaySignals.h"

namespace tapweave_test {

class DirectDelay {
public:
    /// Pin buffer capacity in samples: the largest buffer_offset + sample_frames of a call.
    static constexpr int32_t kCapacity = 4096;

    explicit DirectDelay(float sampleRate = 44100.0f, const Settings& settings = Settings(),
                         bool open = true)
        : module_(new tapweave::DelayModule(nullptr, 0)), access_(*module_) {
        for (auto& buffer : buffers_) buffer.assign(kCapacity, 0.0f);
        access_.InBuf() = buffers_[0].data();
        for (int k = 0; k < 3; ++k) {
            access_.LengthBuf(k) = buffers_[1 + k].data();
            access_.MixBuf(k) = buffers_[4 + k].data();
        }
        access_.FeedbackBuf() = buffers_[7].data();
        access_.DampingBuf() = buffers_[8].data();
        access_.OutBuf() = buffers_[9].data();
        Apply(settings);
        module_->SetSampleRate(sampleRate);
        if (open) module_->Open();
    }
    ~DirectDelay() {
        module_->Close();
        delete module_;
    }
    DirectDelay(const DirectDelay&) = delete;
    DirectDelay& operator=(const DirectDelay&) = delete;

    tapweave::DelayModule& Module() { return *module_; }
    tapweave::DelayModuleAccess& At() { return access_; }

    void Apply(const Settings& settings) {
        access_.Oversample() = settings.oversample;
        access_.Polarity() = settings.polarity;
        access_.Mode() = settings.mode;
        access_.Scale() = settings.scale;
    }

    /// Writes `pins` into the buffers at `position`.
    void Put(int32_t position, const PinSample& pins) {
        buffers_[0][position] = pins.in;
        for (int k = 0; k < 3; ++k) {
            buffers_[1 + k][position] = pins.length[k];
            buffers_[4 + k][position] = pins.mix[k];
        }
        buffers_[7][position] = pins.feedback;
        buffers_[8][position] = pins.damping;
    }

    /// One process call over `samples`, placed at `offset` in the pin buffers.
    std::vector<float> Block(const std::vector<PinSample>& samples, int32_t offset = 0) {
        for (size_t n = 0; n < samples.size(); ++n)
            Put(offset + static_cast<int32_t>(n), samples[n]);
        tapweave::DelayModule::ProcessBlock(module_, offset, static_cast<int32_t>(samples.size()));
        return std::vector<float>(
            buffers_[9].begin() + offset,
            buffers_[9].begin() + offset + static_cast<int32_t>(samples.size()));
    }

    /// The process entry alone, on whatever the buffers hold: allocates nothing on the test's
    /// side, for use inside an allocation watch or failure plan.
    void Process(int32_t offset, int32_t frames) {
        tapweave::DelayModule::ProcessBlock(module_, offset, frames);
    }
    float Out(int32_t position) const { return buffers_[9][position]; }

    /// One sample.
    float Step(const PinSample& pins) { return Block({pins}).front(); }

    /// Runs `samples` in process calls of `block` samples (the last one shorter).
    std::vector<float> Run(const std::vector<PinSample>& samples, int32_t block = 256,
                           int32_t offset = 0) {
        std::vector<float> out;
        out.reserve(samples.size());
        for (size_t start = 0; start < samples.size(); start += static_cast<size_t>(block)) {
            const size_t end = std::min(samples.size(), start + static_cast<size_t>(block));
            std::vector<PinSample> part(samples.begin() + static_cast<long>(start),
                                        samples.begin() + static_cast<long>(end));
            std::vector<float> got = Block(part, offset);
            out.insert(out.end(), got.begin(), got.end());
        }
        return out;
    }

    /// A whole scenario from a fresh Open, blocks split at every setting change.
    static std::vector<float> Render(const Scenario& scenario, int32_t block = 256) {
        DirectDelay delay(scenario.sampleRate, scenario.initial);
        return delay.Continue(scenario, block);
    }

    /// Runs a scenario's samples and changes on this (already open) instance.
    std::vector<float> Continue(const Scenario& scenario, int32_t block = 256) {
        std::vector<float> out;
        size_t change = 0;
        size_t n = 0;
        while (n < scenario.samples.size()) {
            while (change < scenario.changes.size() &&
                   scenario.changes[change].at == static_cast<int32_t>(n)) {
                Apply(scenario.changes[change++].settings);
            }
            size_t end = std::min(scenario.samples.size(), n + static_cast<size_t>(block));
            if (change < scenario.changes.size()) {
                end = std::min(end, static_cast<size_t>(scenario.changes[change].at));
            }
            std::vector<PinSample> part(scenario.samples.begin() + static_cast<long>(n),
                                        scenario.samples.begin() + static_cast<long>(end));
            std::vector<float> got = Block(part);
            out.insert(out.end(), got.begin(), got.end());
            n = end;
        }
        return out;
    }

private:
    tapweave::DelayModule* module_;
    tapweave::DelayModuleAccess access_;
    std::vector<float> buffers_[10];  ///< In, L1-L3, Mix1-Mix3, Feedback, Damping, Out
};

}  // namespace tapweave_test

#endif  // TAPWEAVE_TESTS_DIRECT_DELAY_H
