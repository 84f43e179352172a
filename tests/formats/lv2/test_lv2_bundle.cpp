// The built Tapweave2 bundle's library, loaded as an LV2 host loads it (dlopen, lv2_descriptor)
// and driven through the LV2 interface: runs cut in any way give the same output, in place
// equals separate buffers, a new activation starts anew, and bad control values from a host
// neither crash it nor leave its output non-finite once good values are back.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <lv2/core/lv2.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kPorts = 14;
constexpr uint32_t kIn = 0, kOut = 10;
// Port order: In L1 L2 L3 Mix1 Mix2 Mix3 Feedback Damping Oversample Out Polarity Mode Scale.
enum : uint32_t { kL1 = 1, kFeedback = 7, kDamping = 8, kOversample = 9, kMode = 12 };

const LV2_Descriptor* Descriptor() {
    static const LV2_Descriptor* descriptor = [] {
        void* library = dlopen(QV_LV2_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return static_cast<const LV2_Descriptor*>(nullptr);
        auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(library, "lv2_descriptor"));
        return entry != nullptr ? entry(0) : nullptr;
    }();
    return descriptor;
}

// A signal with clicks and a noise burst, deterministic.
std::vector<float> Signal(size_t frames) {
    std::vector<float> s(frames, 0.0f);
    uint32_t state = 12345;
    for (size_t k = 0; k < frames; ++k) {
        state = state * 1664525u + 1013904223u;
        if (k % 997 == 0) s[k] = 0.8f;
        if (k > frames / 2 && k < frames / 2 + 2000) {
            s[k] = static_cast<float>(static_cast<int32_t>(state >> 8) % 2000) / 4000.0f;
        }
    }
    return s;
}

void Busy(float* controls);

// One instance with its control values (the bundle's defaults, or busy ones set before the
// activation as an offline host sets them).
struct Instance {
    explicit Instance(double rate = 48000.0, bool busy = false) {
        handle = Descriptor()->instantiate(Descriptor(), rate, "", nullptr);
        const float defaults[kPorts] = {0, 14, 22, 32, 10, 10, 10, 0.6f, 0, 1, 0, 0, 0, 0};
        memcpy(controls, defaults, sizeof controls);
        if (busy) Busy(controls);
        for (uint32_t p = 0; p < kPorts; ++p) {
            if (p != kIn && p != kOut) Descriptor()->connect_port(handle, p, &controls[p]);
        }
        Descriptor()->activate(handle);
    }
    ~Instance() {
        if (handle != nullptr) Descriptor()->cleanup(handle);
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Runs `in` through in runs of the given lengths (repeated), into `out` (may be `in`).
    void Run(const float* in, float* out, size_t frames, const std::vector<uint32_t>& runs) {
        size_t done = 0;
        for (size_t r = 0; done < frames; ++r) {
            const uint32_t n =
                static_cast<uint32_t>(std::min<size_t>(runs[r % runs.size()], frames - done));
            Descriptor()->connect_port(handle, kIn, const_cast<float*>(in + done));
            Descriptor()->connect_port(handle, kOut, out + done);
            Descriptor()->run(handle, n);
            done += n;
        }
    }
    std::vector<float> Render(const std::vector<float>& in, const std::vector<uint32_t>& runs) {
        std::vector<float> out(in.size(), -7.0f);
        Run(in.data(), out.data(), in.size(), runs);
        return out;
    }

    LV2_Handle handle = nullptr;
    float controls[kPorts];
};

void Busy(float* controls) {
    controls[kL1] = 90.0f;
    controls[kFeedback] = 0.75f;
    controls[kDamping] = 3.0f;
    controls[kOversample] = 4.0f;
    controls[kMode] = 1.0f;
}

TEST(Lv2Bundle, DescribesOnePlugin) {
    ASSERT_NE(Descriptor(), nullptr) << dlerror();
    EXPECT_STREQ(Descriptor()->URI, QV_LV2_URI);
    EXPECT_EQ(Descriptor()->instantiate(Descriptor(), 0.0, "", nullptr), nullptr);
    EXPECT_EQ(Descriptor()->instantiate(Descriptor(), std::nan(""), "", nullptr), nullptr);
}

// Runs of 0 frames, of 1, and of more than the adapter's block give the same output as one
// steady size, sample for sample.
TEST(Lv2Bundle, AnyCutOfTheRunsGivesTheSameOutput) {
    ASSERT_NE(Descriptor(), nullptr);
    const std::vector<float> in = Signal(30000);
    Instance steady(48000.0, true);
    const std::vector<float> expected = steady.Render(in, {512});
    const std::vector<std::vector<uint32_t>> cuts = {{1}, {0, 7, 0, 1000, 3}, {4097}, {30000}};
    for (const std::vector<uint32_t>& runs : cuts) {
        Instance cut(48000.0, true);
        const std::vector<float> out = cut.Render(in, runs);
        ASSERT_EQ(memcmp(out.data(), expected.data(), sizeof(float) * in.size()), 0)
            << "runs starting " << runs[0];
    }
}

TEST(Lv2Bundle, InPlaceEqualsSeparateBuffers) {
    ASSERT_NE(Descriptor(), nullptr);
    const std::vector<float> in = Signal(20000);
    Instance separate(48000.0, true);
    const std::vector<float> expected = separate.Render(in, {1024});
    Instance in_place(48000.0, true);
    std::vector<float> io = in;
    in_place.Run(io.data(), io.data(), io.size(), {1024});
    EXPECT_EQ(memcmp(io.data(), expected.data(), sizeof(float) * io.size()), 0);
}

TEST(Lv2Bundle, ANewActivationStartsAnew) {
    ASSERT_NE(Descriptor(), nullptr);
    const std::vector<float> in = Signal(10000);
    Instance fresh(48000.0, true);
    const std::vector<float> expected = fresh.Render(in, {256});
    Instance reused(48000.0, true);
    reused.Render(in, {256});
    Descriptor()->deactivate(reused.handle);
    Descriptor()->activate(reused.handle);
    const std::vector<float> again = reused.Render(in, {256});
    EXPECT_EQ(memcmp(again.data(), expected.data(), sizeof(float) * in.size()), 0);
}

// A host may send anything: each bad value is held for a while, then the good value comes back
// and, within the span of the lines (one second) and the decay of the feedback, the output is
// finite again. Nothing crashes on the way.
TEST(Lv2Bundle, BadControlValuesLeaveNoLastingNonFiniteOutput) {
    ASSERT_NE(Descriptor(), nullptr);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float bad[] = {nan, inf, -inf, 1e30f, -1e30f, -1.0f, 3.0f, 40000.0f};
    const double rate = 8000.0;
    const std::vector<float> in = Signal(static_cast<size_t>(rate) * 4);
    for (uint32_t port = 1; port < kPorts; ++port) {
        if (port == kOut) continue;
        for (float value : bad) {
            SCOPED_TRACE("port " + std::to_string(port) + " = " + std::to_string(value));
            Instance instance(rate, true);
            const float good = instance.controls[port];
            std::vector<float> out(in.size());
            const size_t quarter = in.size() / 4;
            instance.Run(in.data(), out.data(), quarter, {500});
            instance.controls[port] = value;
            instance.Run(in.data() + quarter, out.data() + quarter, quarter, {500});
            instance.controls[port] = good;
            instance.Run(in.data() + 2 * quarter, out.data() + 2 * quarter, 2 * quarter, {500});
            for (size_t k = in.size() - quarter; k < in.size(); ++k) {
                ASSERT_TRUE(std::isfinite(out[k])) << "frame " << k;
            }
        }
    }
}

// The bypass port (index 14): on and staying on, the output is today's, bit for bit; toggled
// on a full-scale sine, no step between two samples is larger than the crossfade allows (the
// larger step of the two signals plus their difference times the fade's step); once faded
// out, the output is the input.
TEST(Lv2Bundle, TheBypassCrossfadesAndLeavesTheOutputUntouchedWhenOn) {
    ASSERT_NE(Descriptor(), nullptr);
    const double rate = 48000.0;
    std::vector<float> sine(180 * 256);
    for (size_t k = 0; k < sine.size(); ++k) {
        sine[k] = static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(k) / rate));
    }
    Instance today(rate, true);  // the bypass port not connected
    const std::vector<float> wet = today.Render(sine, {256});
    Instance on(rate, true);
    float enabled = 1.0f;
    Descriptor()->connect_port(on.handle, 14, &enabled);
    EXPECT_EQ(memcmp(on.Render(sine, {256}).data(), wet.data(), sizeof(float) * wet.size()), 0);

    Instance toggled(rate, true);
    Descriptor()->connect_port(toggled.handle, 14, &enabled);
    std::vector<float> out(sine.size());
    std::vector<float> state(sine.size());
    for (size_t k = 0; k < sine.size(); k += 256) {
        enabled = (k / 256) % 40 < 20 ? 1.0f : 0.0f;  // off for 20 blocks, on for 20
        for (size_t i = 0; i < 256; ++i) state[k + i] = enabled;
        toggled.Run(&sine[k], &out[k], 256, {256});
    }
    const double step = 1.0 / std::ceil(0.005 * rate);
    bool instant_jumps = false;
    for (size_t k = 1; k < out.size(); ++k) {
        const double dw = std::fabs(static_cast<double>(wet[k]) - wet[k - 1]);
        const double dd = std::fabs(static_cast<double>(sine[k]) - sine[k - 1]);
        const double gap = std::fabs(static_cast<double>(wet[k - 1]) - sine[k - 1]);
        const double bound = std::max(dw, dd) + step * gap + 1e-6;
        ASSERT_LE(std::fabs(static_cast<double>(out[k]) - out[k - 1]), bound) << "frame " << k;
        // The check would catch a switch without the fade.
        const float a = state[k - 1] > 0 ? wet[k - 1] : sine[k - 1];
        const float b = state[k] > 0 ? wet[k] : sine[k];
        instant_jumps = instant_jumps || std::fabs(static_cast<double>(b) - a) > bound;
    }
    EXPECT_TRUE(instant_jumps);
    // Bypassed and faded out: the input itself; back on and faded in: the module's output.
    const size_t late = 20 * 256 + 19 * 256;
    EXPECT_EQ(memcmp(&out[late], &sine[late], 256 * sizeof(float)), 0);
    const size_t back = 40 * 256 + 19 * 256;
    EXPECT_EQ(memcmp(&out[back], &wet[back], 256 * sizeof(float)), 0);
}

// The flag probe (ports In Out Invert Fault Out2 enabled): a flag is on above 0, as
// lv2:toggled says, so 0.5 turns the input over; NaN gives the default (off); the second
// sample output is written too.
TEST(Lv2Bundle, FlagsReadAsToggledAndEveryOutputIsWritten) {
    void* library = dlopen(QV_LV2_PROBE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(library, "lv2_descriptor"));
    ASSERT_NE(entry, nullptr);
    const LV2_Descriptor* d = entry(0);
    struct Case {
        float invert;
        float sign;
    };
    const Case cases[] = {{0.5f, -1}, {1, -1},    {2, -1}, {1e-30f, -1},
                          {0, 1},     {-0.5f, 1}, {-1, 1}, {std::nanf(""), 1}};
    for (const Case& c : cases) {
        LV2_Handle handle = d->instantiate(d, 48000.0, "", nullptr);
        float in[8] = {0.25f, -0.5f, 1, 0, 0.125f, 3, -2, 0.75f};
        float out[8], out2[8];
        float invert = c.invert, fault = 0;
        std::fill(out2, out2 + 8, -9.0f);
        d->connect_port(handle, 0, in);
        d->connect_port(handle, 1, out);
        d->connect_port(handle, 2, &invert);
        d->connect_port(handle, 3, &fault);
        d->connect_port(handle, 4, out2);
        d->activate(handle);
        d->run(handle, 8);
        for (int k = 0; k < 8; ++k) {
            ASSERT_EQ(out[k], c.sign * in[k]) << "Invert " << c.invert;
            ASSERT_EQ(out2[k], 0.5f * in[k]);
        }
        d->deactivate(handle);
        d->cleanup(handle);
    }
}

}  // namespace
