// Silence on empty lines: the quiescent path against the reference model, bit for bit, in the
// cases it could get wrong. Each case is a sequence of segments (sound, silence, changes made
// during the silence); after every block "Out" and the state must agree with the model, and
// where a case says so the module must have been on the quiescent path by the end of a
// segment, so that the comparison after it is about that path and not the full one.
//
// tests/module/CMakeLists.txt also builds these cases against module builds with one fault
// planted in the quiescent path (TAPWEAVE_QUIET_FAULT) and expects each such run to fail.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "DirectDelay.h"
#include "ReferenceState.h"
#include "gtest/gtest.h"

using namespace tapweave_test;

namespace {

/// What fills a segment's "In": silence is +0, -0 (kNegativeZero) or either, sample by sample
/// (kSignedZeros).
enum class Signal { kSilence, kNoise, kImpulse, kSubnormal, kNegativeZero, kSignedZeros };

/// A stretch of samples with one set of pins; `quiet`: the quiescent path must be running by
/// the segment's end.
struct Segment {
    int32_t frames;
    Signal signal;
    PinSample pins;
    Settings settings;
    bool quiet;
};

struct QuietCase {
    std::string name;
    float sampleRate;
    int32_t block;  ///< process calls of this many samples; 0: random lengths of 1 to 300
    std::vector<Segment> segments;
};

/// The case's name in test names, not its bytes (which hold addresses).
void PrintTo(const QuietCase& c, std::ostream* os) {
    *os << c.name;
}

PinSample Pins(float feedback, float damping, float l1 = 1.4f, float mix1 = 1.0f) {
    PinSample p;
    p.feedback = feedback;
    p.damping = damping;
    p.length[0] = l1;
    p.mix[0] = mix1;
    return p;
}

/// One tap of 441 samples at the loop gain 0.95, the others off.
PinSample Endless() {
    PinSample p = Pins(0.095f, 0.0f, 6.16f);
    p.mix[1] = 0.0f;
    p.mix[2] = 0.0f;
    return p;
}

Settings Setting(int16_t mode, int16_t oversample, int16_t polarity = 0) {
    Settings s;
    s.mode = mode;
    s.oversample = oversample;
    s.polarity = polarity;
    return s;
}

float SignalAt(Signal signal, int32_t n, Rng& rng) {
    switch (signal) {
        case Signal::kSilence:
            return 0.0f;
        case Signal::kNoise:
            return static_cast<float>(rng.Below(2001)) / 1000.0f - 1.0f;
        case Signal::kImpulse:
            return n == 0 ? 1.0f : 0.0f;
        case Signal::kSubnormal:
            return n == 0 ? 0x1p-140f : 0.0f;
        case Signal::kNegativeZero:
            return -0.0f;
        case Signal::kSignedZeros:
            return rng.Below(2) == 0 ? -0.0f : 0.0f;
    }
    return 0.0f;
}

/// The samples of a case, one after the other; a process call never spans a change of
/// settings, as a host writes them between calls, but does span the other segment ends.
struct Flat {
    std::vector<PinSample> samples;
    std::vector<size_t> segmentOf;   ///< per sample
    std::vector<size_t> quietCheck;  ///< ends of the segments that must end on the quiet path
};

Flat Flatten(const QuietCase& c) {
    Flat f;
    Rng rng(0x51E7u);
    for (size_t s = 0; s < c.segments.size(); ++s) {
        const Segment& seg = c.segments[s];
        for (int32_t n = 0; n < seg.frames; ++n) {
            PinSample p = seg.pins;
            p.in = SignalAt(seg.signal, n, rng);
            f.samples.push_back(p);
            f.segmentOf.push_back(s);
        }
        if (seg.quiet) f.quietCheck.push_back(f.samples.size());
    }
    return f;
}

bool SameSettings(const Settings& a, const Settings& b) {
    return a.oversample == b.oversample && a.polarity == b.polarity && a.mode == b.mode &&
           a.scale == b.scale;
}

/// The end of the process call that starts at `n`.
size_t BlockEnd(const QuietCase& c, const Flat& f, size_t n, Rng& cut) {
    const size_t length = c.block > 0 ? static_cast<size_t>(c.block) : 1 + cut.Below(300);
    const Settings& settings = c.segments[f.segmentOf[n]].settings;
    size_t end = n + 1;
    while (end < std::min(f.samples.size(), n + length) &&
           SameSettings(c.segments[f.segmentOf[end]].settings, settings)) {
        ++end;
    }
    return end;
}

/// Every check in [from, to) (a segment ending inside the block): the quiet path must have been
/// running as the block began; at `to`, it must be running as the block ends.
void ExpectQuiet(const Flat& f, size_t from, size_t to, bool atEnd, DirectDelay& d) {
    for (size_t q : f.quietCheck) {
        if (atEnd ? q == to : (q >= from && q < to)) {
            ASSERT_TRUE(d.At().LinesQuiet())
                << "the segment ending at " << q << " never reached the quiet path";
        }
    }
}

void RunCase(const QuietCase& c) {
    const Flat f = Flatten(c);
    DirectDelay d(c.sampleRate, c.segments.front().settings);
    ReferenceDelay ref(c.sampleRate, c.segments.front().settings.oversample);
    Rng cut(0xC07u);
    size_t n = 0;
    while (n < f.samples.size()) {
        const Settings& settings = c.segments[f.segmentOf[n]].settings;
        d.Apply(settings);
        const size_t end = BlockEnd(c, f, n, cut);
        const std::vector<PinSample> block(f.samples.begin() + static_cast<long>(n),
                                           f.samples.begin() + static_cast<long>(end));
        ExpectQuiet(f, n, end, false, d);
        const int32_t offset = static_cast<int32_t>(cut.Below(DirectDelay::kCapacity - 600));
        const std::vector<float> got = d.Block(block, offset);
        for (size_t i = 0; i < block.size(); ++i) {
            const float expected = ref.Process(block[i], settings);
            ASSERT_TRUE(SameFloat(got[i], expected))
                << "sample " << n + i << ": " << got[i] << " != " << expected;
        }
        ASSERT_TRUE(SameState(d.At(), ref)) << "after sample " << end - 1;
        ExpectQuiet(f, n, end, true, d);
        n = end;
    }
    for (int k = 0; k < 3; ++k) {
        const std::vector<float>& line = ref.Line(k);
        ASSERT_EQ(memcmp(line.data(), d.At().Line(k), line.size() * sizeof(float)), 0)
            << "line " << k;
    }
}

const Settings kMulti1 = Setting(0, 1);
const Settings kIndep1 = Setting(1, 1);
const Settings kMulti4 = Setting(0, 4);
const Settings kIndep4 = Setting(1, 4);

/// A tap length that glides during the silence: its own segment per value would be blocks
/// with one L value each, so the glide is a run of short segments.
std::vector<Segment> Glide(const PinSample& from, const Settings& settings, int32_t steps) {
    std::vector<Segment> glide;
    for (int32_t i = 1; i <= steps; ++i) {
        PinSample p = from;
        p.length[0] = from.length[0] + 0.05f * static_cast<float>(i);
        p.length[2] = from.length[2] - 0.03f * static_cast<float>(i);
        glide.push_back({7, Signal::kSilence, p, settings, false});
    }
    return glide;
}

/// Zeros of either sign on empty lines, in both modes and with both polarities: "Out" of a
/// silent sub-step is the averager's mean of +0 plus, for a tap of length 0, a tap value that the
/// flush makes +0 whatever the zero's sign, so it is +0 and never the input's zero (nor the
/// inverted input's). From a reset, then after a tail has ended and the check found the lines
/// empty; tap 2 has length 0 and writes straight to "Out".
void AddSignedZeroCases(std::vector<QuietCase>& cases) {
    PinSample pins = Pins(0.0f, 0.0f);
    pins.length[1] = 0.0f;
    for (int16_t mode : {0, 1}) {
        for (int16_t polarity : {0, 1}) {
            const Settings s = Setting(mode, 1, polarity);
            const std::string name = std::string("signed_zeros_") +
                                     (mode == 0 ? "multitap" : "independent") +
                                     (polarity == 0 ? "_normal" : "_inverted");
            cases.push_back({name,
                             44100.0f,
                             0,
                             {{2000, Signal::kNegativeZero, pins, s, true},
                              {1000, Signal::kSignedZeros, pins, s, true},
                              {300, Signal::kNoise, pins, s, false},
                              {3000, Signal::kNegativeZero, pins, s, true},
                              {2000, Signal::kSignedZeros, pins, s, true},
                              {1, Signal::kImpulse, pins, s, false},
                              {500, Signal::kNoise, pins, s, false}}});
        }
    }
}

/// The pins of a mode flip, at the loop gain 0.3 with one tap active. `far`: the tap of `mode`
/// whose echo comes out 41522 samples after it is written, multitap mode's tap 1 (line 0) or
/// independent mode's tap 3 (line 2). Otherwise a short tap of `mode` on a line that holds
/// nothing: tap 1 in multitap mode (the echo is in line 2), tap 2 in independent mode (the echo
/// is in line 0, which stands still).
PinSample FlipPins(int16_t mode, bool far) {
    PinSample p = Pins(0.03f, 0.0f, 580.0f, 0.0f);
    p.length[2] = 580.0f;
    p.mix[1] = 0.0f;
    p.mix[2] = 0.0f;
    const int32_t tap = mode == 0 ? 0 : (far ? 2 : 1);
    p.mix[tap] = 1.0f;
    if (!far) p.length[tap] = 1.4f;
    return p;
}

/// "Mode" flips while an echo is still in a line that the other mode does not run: an impulse
/// into the far tap, the other mode for 36000 samples of silence (longer than the wait after a
/// look that found the echo, at most about 33000 samples), then back before the echo comes out at
/// sample 42022. The line that stands still in between holds the echo: the lines are not empty
/// and "Out" must bring it. In both orders, at several factors and block lengths.
void AddModeFlipCases(std::vector<QuietCase>& cases) {
    const struct {
        int16_t oversample;
        int32_t block;
    } runs[] = {{1, 0}, {2, 64}, {4, 512}, {16, 0}};
    for (int16_t first : {1, 0}) {
        const int16_t other = first == 0 ? 1 : 0;
        for (const auto& run : runs) {
            const Settings s = Setting(first, run.oversample);
            const Settings t = Setting(other, run.oversample);
            const PinSample far = FlipPins(first, true);
            const PinSample near = FlipPins(other, false);
            const std::string name =
                std::string("mode_flip_") + (first == 0 ? "multitap" : "independent") + "_x" +
                std::to_string(run.oversample) +
                (run.block == 0 ? "_random_blocks" : "_block" + std::to_string(run.block));
            cases.push_back({name,
                             44100.0f,
                             run.block,
                             {{500, Signal::kSilence, far, s, true},
                              {1, Signal::kImpulse, far, s, false},
                              {200, Signal::kSilence, far, s, false},
                              {36000, Signal::kSilence, near, t, false},
                              {8000, Signal::kSilence, far, s, false}}});
        }
    }
}

std::vector<QuietCase> Cases() {
    const PinSample dry = Pins(0.0f, 0.0f);
    // Tails last long where a window above 1 leaves a rounding residue in the averager's sum
    // (the leak takes it below the floor only slowly), and never end for independent lines at a
    // loop gain of 0.5 or more with a window of 1 (docs/silence.md): the cases that wait for a
    // tail to end take a window of 1 and the gain 0.3, the others start from a reset.
    const PinSample wet = Pins(0.06f, 0.0f);
    const PinSample damped = Pins(0.06f, 0.5f);
    const PinSample low = Pins(0.03f, 0.0f);
    const PinSample lowDamped = Pins(0.03f, 0.5f);
    std::vector<QuietCase> cases;
    // From a reset, a long silence, then the first sample of sound.
    for (const Settings& s : {kMulti1, kIndep4}) {
        cases.push_back({s.mode == 0 ? "reset_silence_multitap" : "reset_silence_independent",
                         44100.0f,
                         0,
                         {{50000, Signal::kSilence, wet, s, true},
                          {1, Signal::kImpulse, wet, s, false},
                          {3000, Signal::kNoise, wet, s, false}}});
    }
    // Sound that starts in the middle of a block (sample 200 of 512, inside a whole stretch of
    // the quiet scan), after the tail of a burst has ended.
    cases.push_back({"sound_mid_block",
                     44100.0f,
                     512,
                     {{300, Signal::kNoise, dry, kMulti1, false},
                      {5 * 512 + 200 - 300, Signal::kSilence, dry, kMulti1, true},
                      {1500, Signal::kNoise, dry, kMulti1, false}}});
    // L values that jump and glide while the lines are empty, then sound: at x4 from a reset,
    // at x1 after a tail has ended.
    for (const Settings& s : {kMulti4, kIndep1}) {
        PinSample moved = low;
        moved.length[0] = 0.7f;
        moved.length[1] = 4.0f;
        std::vector<Segment> segs = {{s.oversample == 1 ? 200 : 0, Signal::kNoise, low, s, false},
                                     {30000, Signal::kSilence, low, s, true},
                                     {333, Signal::kSilence, moved, s, true}};
        const std::vector<Segment> glide = Glide(moved, s, 40);
        segs.insert(segs.end(), glide.begin(), glide.end());
        segs.push_back({1, Signal::kImpulse, glide.back().pins, s, false});
        segs.push_back({2000, Signal::kNoise, glide.back().pins, s, false});
        cases.push_back({s.mode == 0 ? "length_change_multitap" : "length_change_independent",
                         44100.0f, 0, segs});
    }
    // "Damping" that moves while the lines are empty (a new window), then sound: at x1 after a
    // tail has ended, at x4 from a reset.
    for (const Settings& s : {kMulti1, kIndep4}) {
        cases.push_back({s.mode == 0 ? "damping_change_multitap" : "damping_change_independent",
                         44100.0f,
                         0,
                         {{s.oversample == 1 ? 200 : 0, Signal::kNoise, low, s, false},
                          {30000, Signal::kSilence, low, s, true},
                          {500, Signal::kSilence, lowDamped, s, true},
                          {1, Signal::kImpulse, Pins(0.03f, 0.3f), s, false},
                          {2000, Signal::kNoise, Pins(0.03f, 0.3f), s, false}}});
    }
    // "Oversample" and "Mode" changed while the lines are empty, then sound.
    cases.push_back({"oversample_change",
                     44100.0f,
                     0,
                     {{300, Signal::kNoise, low, kMulti1, false},
                      {30000, Signal::kSilence, low, kMulti1, true},
                      {700, Signal::kSilence, damped, kIndep4, true},
                      {1, Signal::kImpulse, damped, kIndep4, false},
                      {2000, Signal::kNoise, damped, kIndep4, false}}});
    // One subnormal input: with a huge level it writes a normal value, with unity it flushes.
    cases.push_back({"subnormal_input",
                     44100.0f,
                     0,
                     {{2000, Signal::kSilence, Pins(0.03f, 0.0f, 1.4f, 1e30f), kIndep1, true},
                      {3000, Signal::kSubnormal, Pins(0.03f, 0.0f, 1.4f, 1e30f), kIndep1, false},
                      {1000, Signal::kSubnormal, low, kIndep1, false},
                      {20000, Signal::kSilence, low, kIndep1, true},
                      {1000, Signal::kNoise, low, kIndep1, false}}});
    // A tail that never ends: the loop gain 0.95 keeps the smallest value the flush leaves, on
    // one tap longer than the history, so the history and sum read zero for most of each pass.
    cases.push_back({"tail_never_ends",
                     44100.0f,
                     0,
                     {{1000, Signal::kSilence, Endless(), kIndep1, true},
                      {1, Signal::kImpulse, Endless(), kIndep1, false},
                      {60000, Signal::kSilence, Endless(), kIndep1, false}}});
    AddSignedZeroCases(cases);
    AddModeFlipCases(cases);
    return cases;
}

class DelayQuiet : public testing::TestWithParam<QuietCase> {};

TEST_P(DelayQuiet, SameAsReference) {
    RunCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, DelayQuiet, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<QuietCase>& info) {
                             return info.param.name;
                         });

/// The tail that never ends keeps the full path: the lines never hold only zeros.
TEST(DelayQuietTail, NeverEndingTailKeepsTheFullPath) {
    const PinSample pins = Endless();
    DirectDelay d(44100.0f, kIndep1);
    d.Run(std::vector<PinSample>(1000, pins));  // the taps settle on empty lines
    PinSample impulse = pins;
    impulse.in = 1.0f;
    d.Step(impulse);
    d.Run(std::vector<PinSample>(88200, pins));
    EXPECT_FALSE(d.At().LinesQuiet());
    bool nonzero = false;
    for (int32_t i = 0; i < d.At().LineSize(); ++i) nonzero |= d.At().Line(0)[i] != 0.0f;
    EXPECT_TRUE(nonzero);
}

}  // namespace
