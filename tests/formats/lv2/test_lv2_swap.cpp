// The adapter over the delay module itself: a change of "Oversample" is built off the audio
// thread and lands at the first run after the fresh instance is ready, and what follows equals
// the module's own rebuild inside its process call at that block boundary, bit for bit (a
// fresh opened instance is what the module's reset gives: empty lines, lengths from 0).
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <thread>
#include <vector>

#include "Lv2Plugin.h"

namespace {

using qvlv2::Lv2Plugin;

constexpr uint32_t kIn = 0, kL1 = 1, kFeedback = 7, kOversample = 9, kOut = 10, kMode = 12;
constexpr uint32_t kBlock = 64;

struct Rig {
    Rig(double rate, const char* rebuild_pins) : plugin(Lv2Plugin::Create(rate, rebuild_pins)) {
        const float defaults[14] = {0, 14, 22, 32, 10, 10, 10, 0.6f, 0, 1, 0, 0, 0, 0};
        memcpy(controls, defaults, sizeof controls);
        controls[kL1] = 37.0f;
        controls[kFeedback] = 0.8f;
        controls[kMode] = 1.0f;
        for (uint32_t p = 0; p < 14; ++p) {
            if (p != kIn && p != kOut) plugin->Connect(p, &controls[p]);
        }
        plugin->Connect(plugin->EnabledPort(), &enabled);
        plugin->Activate();
    }
    ~Rig() { delete plugin; }
    void Run(const float* in, float* out) {
        plugin->Connect(kIn, const_cast<float*>(in));
        plugin->Connect(kOut, out);
        plugin->Run(kBlock);
    }
    Lv2Plugin* plugin;
    float controls[14];
    float enabled = 1.0f;
};

std::vector<float> Clicks(size_t frames) {
    std::vector<float> s(frames, 0.0f);
    for (size_t k = 0; k < frames; k += 301) s[k] = 0.9f;
    return s;
}

// Every factor to every factor at two rates.
TEST(Lv2Swap, AChangeLandsOneRunAfterTheFreshInstanceIsReadyAndEqualsTheModulesOwnRebuild) {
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
                // The factor before the first run lands at once (activate, or the first run).
                swapped.plugin->Deactivate();
                swapped.plugin->Activate();
                inside.plugin->Deactivate();
                inside.plugin->Activate();
                size_t k = 0;
                for (; k < 10 * kBlock; k += kBlock) {
                    swapped.Run(&in[k], &out[k]);
                    inside.Run(&in[k], &reference[k]);
                }
                swapped.controls[kOversample] = static_cast<float>(to);
                // Runs while the fresh instance is built keep the old factor.
                swapped.Run(&in[k], &out[k]);
                inside.Run(&in[k], &reference[k]);
                ASSERT_EQ(swapped.plugin->RunningRebuildValue(0), from);
                k += kBlock;
                while (!swapped.plugin->FreshReady()) {
                    ASSERT_TRUE(swapped.plugin->ChangePending());
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                // The module rebuilds inside its process call at the same block boundary.
                inside.controls[kOversample] = static_cast<float>(to);
                for (; k < in.size(); k += kBlock) {
                    swapped.Run(&in[k], &out[k]);
                    inside.Run(&in[k], &reference[k]);
                    ASSERT_EQ(swapped.plugin->RunningRebuildValue(0), to);
                    ASSERT_FALSE(swapped.plugin->ChangePending());
                }
                ASSERT_EQ(memcmp(out.data(), reference.data(), sizeof(float) * out.size()), 0);
            }
        }
    }
}

// A host that sets the controls only after activate (as lv2file does) gets them from the
// first sample: the first run waits for the fresh instance.
TEST(Lv2Swap, ControlsSetAfterActivateApplyFromTheFirstSample) {
    const std::vector<float> in = Clicks(kBlock * 20);
    std::vector<float> out(in.size()), reference(in.size());
    Rig late(48000.0, "Oversample");
    Rig inside(48000.0, nullptr);
    late.controls[kOversample] = inside.controls[kOversample] = 8.0f;
    for (size_t k = 0; k < in.size(); k += kBlock) {
        late.Run(&in[k], &out[k]);
        inside.Run(&in[k], &reference[k]);
    }
    EXPECT_EQ(late.plugin->RunningRebuildValue(0), 8);
    EXPECT_EQ(memcmp(out.data(), reference.data(), sizeof(float) * out.size()), 0);
}

// Deactivate, then activate with blocks of the module's size freed and taken between: the new
// instance is bound anew (a use after free under ASan otherwise) and starts as the first did.
TEST(Lv2Swap, ReactivationWithTheHeapStirredStartsAnew) {
    const std::vector<float> in = Clicks(kBlock * 30);
    std::vector<float> first(in.size()), again(in.size());
    Rig rig(48000.0, "Oversample");
    for (size_t k = 0; k < in.size(); k += kBlock) rig.Run(&in[k], &first[k]);
    for (int toggle = 0; toggle < 5; ++toggle) {
        rig.plugin->Deactivate();
        std::vector<std::vector<char>> stir;
        for (int i = 0; i < 64; ++i) stir.emplace_back(360 + 8 * (i % 8), static_cast<char>(i));
        rig.plugin->Activate();
        for (size_t k = 0; k < in.size(); k += kBlock) rig.Run(&in[k], &again[k]);
        ASSERT_EQ(memcmp(first.data(), again.data(), sizeof(float) * in.size()), 0) << toggle;
    }
}

}  // namespace
