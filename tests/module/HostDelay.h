// Tapweave2 as the host sees it: the library loaded by path, instances created and opened
// through the binary interface, scenarios rendered through the process entry.
#ifndef TAPWEAVE_TESTS_HOST_DELAY_H
#define TAPWEAVE_TESTS_HOST_DELAY_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "DelaySignals.h"
#include "QVHost.h"
#include "gtest/gtest.h"

namespace tapweave_test {

/// The loaded library, once per process.
inline const testhost::ModuleLibrary& DelayLibrary() {
    static std::unique_ptr<testhost::ModuleLibrary> library = [] {
        std::string error;
        auto loaded = testhost::ModuleLibrary::Load(QV_MODULE_PATH, &error);
        if (loaded == nullptr) ADD_FAILURE() << error;
        return loaded;
    }();
    return *library;
}

class HostDelay {
public:
    /// Creates an instance, sets the sample rate (OP_SET_SAMPLE_RATE, also when it is not a
    /// positive number) and the settings, and opens it unless `open` is false.
    explicit HostDelay(float sampleRate = 44100.0f, const Settings& settings = Settings(),
                       bool open = true, int32_t bufferFrames = 4096) {
        testhost::InstanceOptions options;
        options.buffer_frames = bufferFrames;
        std::string error;
        host_ = testhost::HostInstance::Create(DelayLibrary(), options, &error);
        if (host_ == nullptr) {
            ADD_FAILURE() << error;
            return;
        }
        const char* names[10] = {"In",   "L1",   "L2",       "L3",      "Mix1",
                                 "Mix2", "Mix3", "Feedback", "Damping", "Out"};
        for (int i = 0; i < 10; ++i) {
            pin_[i] = host_->PinIndex(names[i]);
            EXPECT_GE(pin_[i], 0) << names[i];
        }
        oversamplePin_ = host_->PinIndex("Oversample");
        polarityPin_ = host_->PinIndex("Polarity");
        modePin_ = host_->PinIndex("Mode");
        scalePin_ = host_->PinIndex("Scale");
        host_->Dispatch(OP_SET_SAMPLE_RATE, 0, 0, nullptr, sampleRate);
        Apply(settings);
        if (open) host_->Dispatch(OP_OPEN);
    }

    testhost::HostInstance& Host() { return *host_; }
    bool Valid() const { return host_ != nullptr; }
    void Open() { host_->Dispatch(OP_OPEN); }

    void Apply(const Settings& s) {
        host_->SetChoice(oversamplePin_, s.oversample);
        host_->SetChoice(polarityPin_, s.polarity);
        host_->SetChoice(modePin_, s.mode);
        host_->SetChoice(scalePin_, s.scale);
    }

    /// Renders `samples` through Render with the given block size and buffer offset.
    std::vector<float> Run(const std::vector<PinSample>& samples, int32_t block = 256,
                           int32_t offset = 0) {
        std::vector<std::vector<float>> inputs(static_cast<size_t>(host_->Pins().size()));
        for (const PinSample& p : samples) {
            inputs[pin_[0]].push_back(p.in);
            for (int k = 0; k < 3; ++k) {
                inputs[pin_[1 + k]].push_back(p.length[k]);
                inputs[pin_[4 + k]].push_back(p.mix[k]);
            }
            inputs[pin_[7]].push_back(p.feedback);
            inputs[pin_[8]].push_back(p.damping);
        }
        return host_->Render(inputs, static_cast<int32_t>(samples.size()), block, offset);
    }

    /// The scenario's samples and setting changes on this (open) instance.
    std::vector<float> Continue(const Scenario& scenario, int32_t block = 256, int32_t offset = 0) {
        std::vector<float> out;
        size_t change = 0;
        size_t n = 0;
        while (n < scenario.samples.size()) {
            while (change < scenario.changes.size() &&
                   scenario.changes[change].at == static_cast<int32_t>(n)) {
                Apply(scenario.changes[change++].settings);
            }
            size_t end = scenario.samples.size();
            if (change < scenario.changes.size()) {
                end = static_cast<size_t>(scenario.changes[change].at);
            }
            std::vector<PinSample> part(scenario.samples.begin() + static_cast<long>(n),
                                        scenario.samples.begin() + static_cast<long>(end));
            std::vector<float> got = Run(part, block, offset);
            out.insert(out.end(), got.begin(), got.end());
            n = end;
        }
        return out;
    }

    /// A whole scenario from a fresh instance.
    static std::vector<float> Render(const Scenario& scenario, int32_t block = 256,
                                     int32_t offset = 0) {
        HostDelay delay(scenario.sampleRate, scenario.initial);
        if (!delay.Valid()) return {};
        std::vector<float> out = delay.Continue(scenario, block, offset);
        EXPECT_TRUE(delay.Host().AllGuardsIntact());
        return out;
    }

private:
    std::unique_ptr<testhost::HostInstance> host_;
    int32_t pin_[10] = {};
    int32_t oversamplePin_ = -1, polarityPin_ = -1, modePin_ = -1, scalePin_ = -1;
};

}  // namespace tapweave_test

#endif  // TAPWEAVE_TESTS_HOST_DELAY_H
