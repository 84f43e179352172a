// The bypass crossfade decides every frame on its own: the output is the same for every way a
// host splits its runs, whatever the signal holds, and a bypass that is on and stays on gives
// the input back bit for bit.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "BypassFade.h"
#include "InstanceCore.h"

namespace {

using qvcore::InstanceCore;

constexpr uint32_t kIn = 0, kOut = 10;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Clicks with the awkward values among them: ±inf, NaN, −0 and a subnormal.
std::vector<float> Hostile(size_t frames) {
    std::vector<float> s(frames, 0.0f);
    const float odd[] = {kInf, -kInf, kNaN, -0.0f, 1e-40f, 0.7f, -0.3f};
    for (size_t k = 0; k < frames; k += 37) s[k] = odd[(k / 37) % 7];
    return s;
}

// The delay through the core with the bypass toggling at `toggles`, run in runs of `split`
// frames (0: the whole signal at once). The output's bits.
std::vector<uint32_t> Render(const std::vector<float>& in, const std::vector<size_t>& toggles,
                             const std::vector<uint32_t>& split) {
    InstanceCore* core = InstanceCore::Create(48000.0);
    EXPECT_NE(core, nullptr);
    float enabled = 1.0f;
    core->Connect(core->EnabledPort(), &enabled);
    core->Activate();
    std::vector<float> out(in.size());
    size_t done = 0, next_toggle = 0, piece = 0;
    while (done < in.size()) {
        if (next_toggle < toggles.size() && toggles[next_toggle] == done) {
            enabled = enabled > 0.0f ? 0.0f : 1.0f;
            ++next_toggle;
        }
        size_t n = split.empty() ? in.size() : split[piece++ % split.size()];
        n = std::min(n, in.size() - done);
        // The bypass port holds one value a run: a run ends where it toggles.
        if (next_toggle < toggles.size() && toggles[next_toggle] < done + n)
            n = toggles[next_toggle] - done;
        core->Connect(kIn, const_cast<float*>(&in[done]));
        core->Connect(kOut, &out[done]);
        core->Run(static_cast<uint32_t>(n));
        done += n;
    }
    delete core;
    std::vector<uint32_t> bits(out.size());
    memcpy(bits.data(), out.data(), sizeof(float) * out.size());
    return bits;
}

TEST(CoreBypass, OutputIsTheSameForEverySplitOfTheRuns) {
    const std::vector<float> in = Hostile(4096);
    // Off at 100 (the fade of 240 frames ends at 340, inside a run of 512), on at 1500, off
    // for good at 3000.
    const std::vector<size_t> toggles = {100, 1500, 3000};
    const std::vector<uint32_t> whole = Render(in, toggles, {});
    const std::vector<std::vector<uint32_t>> splits = {
        {512}, {256}, {1}, {7, 300, 1024}, {240, 1}, {4096}, {3, 5, 1000, 64}};
    for (const std::vector<uint32_t>& split : splits) {
        SCOPED_TRACE("runs of " + std::to_string(split[0]) + "...");
        EXPECT_EQ(Render(in, toggles, split), whole);
    }
    // Bypassed and settled: the input itself, −0, NaN and ±inf included.
    for (size_t k = 3000 + 240; k < in.size(); ++k) {
        uint32_t bits;
        memcpy(&bits, &in[k], sizeof bits);
        ASSERT_EQ(whole[k], bits) << k;
    }
}

// The fade alone: at rest at 1 the module's output passes untouched; at rest at 0 the main
// output is the dry input and any other output +0; inside the fade the two blend.
TEST(CoreBypass, TheFadeAtRestTouchesNothingAndBypassedGivesTheDryInput) {
    qvcore::BypassFade fade;
    fade.Reset(48000.0, true);
    float out[4] = {kNaN, -0.0f, kInf, 1.0f};
    const float dry[4] = {2.0f, 3.0f, -0.0f, kNaN};
    float before[4];
    memcpy(before, out, sizeof out);
    fade.Main(out, dry, 4, true);
    EXPECT_EQ(memcmp(out, before, sizeof out), 0);
    fade.Settle(false);
    float other[4] = {kInf, 1.0f, kNaN, -0.0f};
    fade.Other(other, 4, false);
    fade.Main(out, dry, 4, false);
    EXPECT_EQ(memcmp(out, dry, sizeof out), 0);
    for (float v : other) {
        EXPECT_EQ(v, 0.0f);
        EXPECT_FALSE(std::signbit(v));
    }
    // One step back toward processing: a blend of the two.
    float blend[1] = {1.0f};
    const float zero[1] = {0.0f};
    fade.Main(blend, zero, 1, true);
    EXPECT_GT(blend[0], 0.0f);
    EXPECT_LT(blend[0], 1.0f);
}

}  // namespace
