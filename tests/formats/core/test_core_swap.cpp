// The instance core over the delay module itself: a change of "Oversample" is built by the
// rebuild service, off the audio thread, and lands at the first run after the fresh instance is
// ready; what follows equals the module's own rebuild inside its process call at that block
// boundary, bit for bit (a fresh opened instance is what the module's reset gives: empty lines,
// lengths from 0). The first run after an activation waits for a concurrent service, boundedly.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "HelperThread.h"
#include "InstanceCore.h"
#include "RebuildService.h"

namespace {

using qvcore::InstanceCore;

constexpr uint32_t kIn = 0, kL1 = 1, kFeedback = 7, kOversample = 9, kOut = 10, kMode = 12;
constexpr uint32_t kBlock = 64;

// A service that builds inside the post itself, as a host may run its worker's work at once
// when it is not running in real time.
class AtOnce final : public qvcore::RebuildService {
public:
    bool Post(InstanceCore& core) override {
        ++posts;
        core.Service();
        return true;
    }
    bool Concurrent() const override { return false; }
    int posts = 0;
};

// A service on another thread that never gets to run (an audio thread at SCHED_FIFO on the only
// CPU): it takes the posts and does nothing until the test lets it.
class Starved final : public qvcore::RebuildService {
public:
    bool Post(InstanceCore&) override {
        ++posts;
        return true;
    }
    bool Concurrent() const override { return true; }
    int posts = 0;
};

// The core attached to the library's helper thread for the guard's life.
struct Attached {
    explicit Attached(InstanceCore* attached) : core(attached) {
        if (core == nullptr) return;
        service = qvcore::HelperThread::Attach(*core);
        core->SetService(service);
    }
    ~Attached() {
        if (core == nullptr || service == nullptr) return;
        qvcore::HelperThread::Detach(*core);
        core->SetService(nullptr);
    }
    InstanceCore* core;
    qvcore::RebuildService* service = nullptr;
};

struct Rig {
    Rig(double rate, const char* rebuild_pins, qvcore::RebuildService* service = nullptr)
        : core(InstanceCore::Create(rate, rebuild_pins)) {
        core->SetService(service);
        const float defaults[14] = {0, 14, 22, 32, 10, 10, 10, 0.6f, 0, 1, 0, 0, 0, 0};
        memcpy(controls, defaults, sizeof controls);
        controls[kL1] = 37.0f;
        controls[kFeedback] = 0.8f;
        controls[kMode] = 1.0f;
        for (uint32_t p = 0; p < 14; ++p) {
            if (p != kIn && p != kOut) core->Connect(p, &controls[p]);
        }
        core->Connect(core->EnabledPort(), &enabled);
        core->Activate();
    }
    ~Rig() { delete core; }
    void Run(const float* in, float* out) {
        core->Connect(kIn, const_cast<float*>(in));
        core->Connect(kOut, out);
        core->Run(kBlock);
    }
    InstanceCore* core;
    float controls[14];
    float enabled = 1.0f;
};

std::vector<float> Clicks(size_t frames) {
    std::vector<float> s(frames, 0.0f);
    for (size_t k = 0; k < frames; k += 301) s[k] = 0.9f;
    return s;
}

// Every factor to every factor at two rates, the caller servicing the core between runs (as the
// browser's worklet does): the runs before the service keep the old factor, the first run after
// it plays the new one, exactly as the module's own rebuild at that block boundary.
TEST(CoreSwap, AChangeLandsAtTheFirstRunAfterTheServiceBuiltItAndEqualsTheModulesOwnRebuild) {
    const int factors[] = {1, 2, 4, 8, 16};
    for (double rate : {48000.0, 96000.0}) {
        for (int from : factors) {
            for (int to : factors) {
                if (from == to) continue;
                SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(from) + " to " +
                             std::to_string(to));
                const std::vector<float> in = Clicks(kBlock * 40);
                std::vector<float> out(in.size()), reference(in.size());
                Rig swapped(rate, "Oversample");
                Rig inside(rate, nullptr);  // no rebuild pins: the module rebuilds itself
                swapped.controls[kOversample] = inside.controls[kOversample] = from;
                swapped.core->Deactivate();
                swapped.core->Activate();
                inside.core->Deactivate();
                inside.core->Activate();
                size_t k = 0;
                for (; k < 10 * kBlock; k += kBlock) {
                    swapped.Run(&in[k], &out[k]);
                    inside.Run(&in[k], &reference[k]);
                }
                ASSERT_FALSE(swapped.core->NeedsService());
                swapped.controls[kOversample] = static_cast<float>(to);
                // Runs until the service has built keep the old factor.
                for (int late = 0; late < 3; ++late, k += kBlock) {
                    swapped.Run(&in[k], &out[k]);
                    inside.Run(&in[k], &reference[k]);
                    ASSERT_TRUE(swapped.core->NeedsService());
                }
                ASSERT_TRUE(swapped.core->Service());
                inside.controls[kOversample] = static_cast<float>(to);
                for (; k < in.size(); k += kBlock) {
                    swapped.Run(&in[k], &out[k]);
                    inside.Run(&in[k], &reference[k]);
                    swapped.core->Service();  // closes the retired instance
                    ASSERT_FALSE(swapped.core->NeedsService());
                }
                ASSERT_EQ(memcmp(out.data(), reference.data(), sizeof(float) * out.size()), 0);
            }
        }
    }
}

// A host that sets the controls only after activate (as lv2file does) gets them from the first
// sample when its service builds in time: at once, or on the library's helper thread.
TEST(CoreSwap, ControlsSetAfterActivateApplyFromTheFirstSample) {
    AtOnce at_once;
    for (bool helper : {false, true}) {
        SCOPED_TRACE(helper ? "helper thread" : "service at once");
        const std::vector<float> in = Clicks(kBlock * 20);
        std::vector<float> out(in.size()), reference(in.size());
        Rig late(48000.0, "Oversample", helper ? nullptr : &at_once);
        Attached attached(helper ? late.core : nullptr);
        if (helper) {
            ASSERT_NE(attached.service, nullptr);
        }
        Rig inside(48000.0, nullptr);
        late.controls[kOversample] = inside.controls[kOversample] = 8.0f;
        // The helper thread gets a first run long enough to build in on any machine: the wait
        // is bounded by the run's own duration (here 30 s of clicks, played in place).
        std::vector<float> first = Clicks(48000 * 30);
        std::vector<float> reference_first = first;
        late.core->Connect(kIn, first.data());
        late.core->Connect(kOut, first.data());
        late.core->Run(static_cast<uint32_t>(first.size()));
        inside.core->Connect(kIn, reference_first.data());
        inside.core->Connect(kOut, reference_first.data());
        inside.core->Run(static_cast<uint32_t>(reference_first.size()));
        ASSERT_EQ(memcmp(first.data(), reference_first.data(), sizeof(float) * first.size()), 0);
        for (size_t k = 0; k < in.size(); k += kBlock) {
            late.Run(&in[k], &out[k]);
            inside.Run(&in[k], &reference[k]);
        }
        EXPECT_EQ(memcmp(out.data(), reference.data(), sizeof(float) * out.size()), 0);
    }
    EXPECT_GE(at_once.posts, 1);
}

// A host that connects its ports only after activate (lv2file connects every port then): an
// instance for each listed factor was opened ahead, so the first run plays the connected factor
// from the first sample with no builder at all; the service then closes the others.
TEST(CoreSwap, PortsConnectedOnlyAfterActivateApplyFromTheFirstSampleWithoutABuilder) {
    for (float factor : {1.0f, 2.0f, 16.0f}) {
        SCOPED_TRACE(factor);
        Starved starved;
        InstanceCore* late = InstanceCore::Create(48000.0, "Oversample");
        ASSERT_NE(late, nullptr);
        late->SetService(&starved);
        late->Activate();  // nothing connected yet
        Rig inside(48000.0, nullptr);
        float controls[14];
        memcpy(controls, inside.controls, sizeof controls);
        controls[kOversample] = inside.controls[kOversample] = factor;
        for (uint32_t p = 0; p < 14; ++p) {
            if (p != kIn && p != kOut) late->Connect(p, &controls[p]);
        }
        float enabled = 1.0f;
        late->Connect(late->EnabledPort(), &enabled);
        const std::vector<float> in = Clicks(kBlock * 20);
        std::vector<float> out(in.size()), reference(in.size());
        for (size_t k = 0; k < in.size(); k += kBlock) {
            late->Connect(kIn, const_cast<float*>(&in[k]));
            late->Connect(kOut, &out[k]);
            late->Run(kBlock);
            inside.Run(&in[k], &reference[k]);
        }
        EXPECT_EQ(memcmp(out.data(), reference.data(), sizeof(float) * out.size()), 0);
        EXPECT_TRUE(late->NeedsService());  // the instances not taken, for the service to close
        late->Service();
        EXPECT_FALSE(late->NeedsService());
        delete late;
    }
}

// A service that cannot run before the first run's time is up: the run returns (it does not
// wait for ever), plays the old factor, and the change lands after the service has built.
TEST(CoreSwap, TheFirstRunGivesUpOnAStarvedServiceAndTheChangeLandsLater) {
    Starved starved;
    const std::vector<float> in = Clicks(kBlock * 30);
    std::vector<float> out(in.size()), old_factor(in.size()), reference(in.size());
    Rig late(48000.0, "Oversample", &starved);
    Rig before(48000.0, nullptr);  // the old factor throughout
    Rig inside(48000.0, nullptr);  // the module's own rebuild at the landing block
    late.controls[kOversample] = 16.0f;
    size_t k = 0;
    for (; k < 5 * kBlock; k += kBlock) {
        late.Run(&in[k], &out[k]);
        before.Run(&in[k], &old_factor[k]);
        inside.Run(&in[k], &reference[k]);
    }
    EXPECT_EQ(starved.posts, 1);  // one post, not one per run
    ASSERT_EQ(memcmp(out.data(), old_factor.data(), sizeof(float) * k), 0);
    ASSERT_TRUE(late.core->Service());
    inside.controls[kOversample] = 16.0f;
    for (; k < in.size(); k += kBlock) {
        late.Run(&in[k], &out[k]);
        inside.Run(&in[k], &reference[k]);
    }
    EXPECT_EQ(memcmp(out.data(), reference.data(), sizeof(float) * out.size()), 0);
}

// Deactivate, then activate with blocks of the module's size freed and taken between: the new
// instance is bound anew (a use after free under ASan otherwise) and starts as the first did.
TEST(CoreSwap, ReactivationWithTheHeapStirredStartsAnew) {
    const std::vector<float> in = Clicks(kBlock * 30);
    std::vector<float> first(in.size()), again(in.size());
    AtOnce at_once;
    Rig rig(48000.0, "Oversample", &at_once);
    for (size_t k = 0; k < in.size(); k += kBlock) rig.Run(&in[k], &first[k]);
    for (int toggle = 0; toggle < 5; ++toggle) {
        rig.core->Deactivate();
        std::vector<std::vector<char>> stir;
        for (int i = 0; i < 64; ++i) stir.emplace_back(360 + 8 * (i % 8), static_cast<char>(i));
        rig.core->Activate();
        for (size_t k = 0; k < in.size(); k += kBlock) rig.Run(&in[k], &again[k]);
        ASSERT_EQ(memcmp(first.data(), again.data(), sizeof(float) * in.size()), 0) << toggle;
    }
}

}  // namespace
