// The instance core over a probe module that records how it is driven: the record's dispatcher
// and process entry used as the modular host uses them, runs of any length cut into blocks,
// the host's scale on control ports, choice values, the port table and OP_CLOSE.
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "InstanceCore.h"
#include "PortTable.h"
#include "ProbeModule.h"
#include "RebuildService.h"

namespace {

using coreprobe::g_record;
using qvcore::InstanceCore;
using qvcore::PortKind;

enum : uint32_t { kIn = 0, kGain = 1, kLevel = 2, kChoice = 3, kOut = 4, kFlag = 5, kWord = 6 };
constexpr uint32_t kEnabled = 7;

// A service that only counts its posts; the test services the core itself.
class Counting final : public qvcore::RebuildService {
public:
    bool Post(InstanceCore&) override {
        ++posts;
        return true;
    }
    bool Concurrent() const override { return false; }
    int posts = 0;
};

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_record = coreprobe::Record();
        g_record.calls.reserve(4096);
    }
    // A plug-in with every port connected to this fixture's values and buffers.
    InstanceCore* Make(double rate = 48000.0) {
        InstanceCore* plugin = InstanceCore::Create(rate);
        if (plugin == nullptr) return nullptr;
        plugin->Connect(kIn, in_.data());
        plugin->Connect(kGain, &gain_);
        plugin->Connect(kLevel, &level_);
        plugin->Connect(kChoice, &choice_);
        plugin->Connect(kOut, out_.data());
        plugin->Activate();
        return plugin;
    }
    std::vector<float> in_ = std::vector<float>(5000, 0.5f);
    std::vector<float> out_ = std::vector<float>(5000, -1.0f);
    float gain_ = 5.0f;
    float level_ = 0.6f;
    float choice_ = 7.0f;
};

TEST_F(ProbeTest, OpensAtTheHostRateAndClosesOnCleanup) {
    InstanceCore* plugin = Make(96000.0);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(g_record.opens, 1);
    EXPECT_EQ(g_record.open_rate, 96000.0f);
    EXPECT_EQ(g_record.open_block, InstanceCore::kBlock);
    // A default that the list lacks is written as it is, as the pin rules say.
    EXPECT_EQ(g_record.open_choice, 7);
    EXPECT_EQ(g_record.closes, 0);
    delete plugin;
    EXPECT_EQ(g_record.closes, 1);
}

TEST_F(ProbeTest, AFreshRunAfterDeactivationGetsAFreshInstance) {
    InstanceCore* plugin = Make();
    ASSERT_NE(plugin, nullptr);
    plugin->Run(10);
    plugin->Deactivate();
    plugin->Activate();
    EXPECT_EQ(g_record.opens, 2);
    EXPECT_EQ(g_record.closes, 1);
    plugin->Run(3);
    EXPECT_EQ(g_record.calls.back().clock, 0u);  // the new instance's clock starts again
    delete plugin;
    EXPECT_EQ(g_record.closes, 2);
}

// Runs of any length: 0 calls nothing, longer runs go in blocks of kBlock, every frame of the
// host's buffers is written once, in order, and the clock counts on across runs.
TEST_F(ProbeTest, RunsOfAnyLengthGoInBlocks) {
    InstanceCore* plugin = Make();
    ASSERT_NE(plugin, nullptr);
    const int32_t block = InstanceCore::kBlock;
    const uint32_t lengths[] = {
        0, 1, 63, static_cast<uint32_t>(block), static_cast<uint32_t>(block) + 1, 4097};
    uint32_t clock = 0;
    for (uint32_t n : lengths) {
        SCOPED_TRACE("run of " + std::to_string(n));
        const size_t calls_before = g_record.calls.size();
        std::fill(out_.begin(), out_.end(), -1.0f);
        plugin->Run(n);
        const size_t expected_calls = (n + block - 1) / block;
        ASSERT_EQ(g_record.calls.size() - calls_before, expected_calls);
        for (size_t c = calls_before; c < g_record.calls.size(); ++c) {
            EXPECT_EQ(g_record.calls[c].offset, 0);
            EXPECT_LE(g_record.calls[c].frames, block);
            EXPECT_GT(g_record.calls[c].frames, 0);
        }
        for (uint32_t k = 0; k < n; ++k) {
            ASSERT_EQ(out_[k], 0.5f + static_cast<float>(clock + k)) << "frame " << k;
        }
        EXPECT_EQ(out_[n], -1.0f);  // nothing past the run
        clock += n;
    }
    delete plugin;
}

// Control ports speak the host's scale: the pin's buffer holds value / 10 for every frame,
// read as the decimal the host meant (0.6f is 0.6, not 0.60000002).
TEST_F(ProbeTest, ControlPortsFillThePinBuffersOnTheHostScale) {
    InstanceCore* plugin = Make();
    ASSERT_NE(plugin, nullptr);
    gain_ = -12.5f;
    plugin->Run(700);
    ASSERT_EQ(g_record.calls.size(), 2u);
    for (const coreprobe::Call& call : g_record.calls) {
        EXPECT_EQ(call.gain, -1.25f);
        EXPECT_EQ(call.gain_last, -1.25f);
        EXPECT_EQ(call.level, static_cast<float>(0.6 / 10.0));
    }
    gain_ = 0.3f;
    plugin->Run(1);
    EXPECT_EQ(g_record.calls.back().gain, static_cast<float>(0.3 / 10.0));
    delete plugin;
}

// The modular host writes only listed values: a value between them goes to the nearest
// (the lower on a tie), infinities and far values to the ends; the default (listed or not) and
// NaN give the default.
TEST_F(ProbeTest, ChoicePortsWriteOnlyListedValues) {
    struct Case {
        float port;
        int16_t written;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {{1.0f, 1}, {2.0f, 2}, {10.0f, 10}, {1.4f, 1},  {1.5f, 1},
                          {1.6f, 2}, {6.0f, 2}, {6.5f, 10},  {-3e9f, 1}, {3e9f, 10},
                          {-inf, 1}, {inf, 10}, {nan, 7},    {0.0f, 1},  {7.0f, 7}};
    InstanceCore* plugin = Make();
    ASSERT_NE(plugin, nullptr);
    for (const Case& c : cases) {
        choice_ = c.port;
        plugin->Run(1);
        EXPECT_EQ(g_record.calls.back().choice, c.written) << "port value " << c.port;
    }
    delete plugin;
}

TEST_F(ProbeTest, InPlaceRunsReadEveryInputFrameBeforeWritingIt) {
    InstanceCore* plugin = InstanceCore::Create(44100.0);
    ASSERT_NE(plugin, nullptr);
    std::vector<float> io(1500);
    for (size_t k = 0; k < io.size(); ++k) io[k] = static_cast<float>(k) * 1000.0f;
    plugin->Connect(kIn, io.data());
    plugin->Connect(kOut, io.data());
    plugin->Run(1500);
    for (size_t k = 0; k < io.size(); ++k) {
        ASSERT_EQ(io[k], static_cast<float>(k) * 1000.0f + static_cast<float>(k)) << k;
    }
    delete plugin;
}

// Ports that are not connected keep their defaults; an audio input that is not connected
// reads as silence.
TEST_F(ProbeTest, UnconnectedPortsReadDefaultsAndSilence) {
    InstanceCore* plugin = InstanceCore::Create(44100.0);
    ASSERT_NE(plugin, nullptr);
    plugin->Connect(kOut, out_.data());
    plugin->Run(4);
    EXPECT_EQ(g_record.calls.back().gain, 0.5f);
    EXPECT_EQ(g_record.calls.back().choice, 7);
    EXPECT_EQ(out_[3], 3.0f);
    delete plugin;
}

TEST(ProbePortTable, FollowsThePinRules) {
    InstanceCore* plugin = InstanceCore::Create(44100.0);
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(plugin->PortCount(), 7);
    struct Expected {
        PortKind kind;
        const char* symbol;
        double minimum, maximum, initial;
    };
    const Expected expected[] = {
        {PortKind::AudioIn, "Audio_in", 0, 0, 0},
        {PortKind::Sample, "Gain_dB", -20, 20, 5},
        // No range text: 0 to 10, widened to hold the default.
        {PortKind::Sample, "Gain_dB_2", 0, 10, 0.6},
        // A name that starts with a digit; the default 7 is not listed but kept, the range
        // widened to hold it.
        {PortKind::Choice, "_2nd", 1, 10, 7},
        {PortKind::AudioOut, "Out", 0, 0, 0},
        {PortKind::Flag, "Switch", 0, 1, 0},
        {PortKind::Word32, "Word", 0, 4294967295.0, 3},
    };
    for (int32_t i = 0; i < 7; ++i) {
        const qvcore::Port& port = plugin->PortAt(i);
        EXPECT_EQ(port.kind, expected[i].kind) << i;
        EXPECT_STREQ(port.symbol, expected[i].symbol) << i;
        EXPECT_EQ(port.minimum, expected[i].minimum) << i;
        EXPECT_EQ(port.maximum, expected[i].maximum) << i;
        EXPECT_EQ(port.initial, expected[i].initial) << i;
    }
    delete plugin;
}

TEST(ProbeSymbols, MapNamesThatAreNoSymbols) {
    struct Case {
        const char* name;
        const char* symbol;
    };
    const Case cases[] = {{"L1", "L1"},
                          {"", "_"},
                          {"9 lives", "_9_lives"},
                          {"a-b.c", "a_b_c"},
                          {"\xc3\xa9t\xc3\xa9", "__t__"}};
    for (const Case& c : cases) {
        char symbol[qvcore::kSymbolChars];
        qvcore::MakeSymbol(c.name, nullptr, 0, symbol);
        EXPECT_STREQ(symbol, c.symbol) << c.name;
    }
    qvcore::Port earlier[2];
    strcpy(earlier[0].symbol, "x");
    strcpy(earlier[1].symbol, "x_2");
    char symbol[qvcore::kSymbolChars];
    qvcore::MakeSymbol("x", earlier, 2, symbol);
    EXPECT_STREQ(symbol, "x_3");
}

}  // namespace

namespace {

// Settings reach the module at their own widths: a flag as one byte, a word as four, and not a
// byte beside them changes (the probe keeps guard bytes around both).
TEST_F(ProbeTest, FlagsAndWordsAreWrittenAtTheirOwnWidths) {
    InstanceCore* plugin = Make();
    ASSERT_NE(plugin, nullptr);
    float flag = 0.0f, word = 0.0f;
    plugin->Connect(kFlag, &flag);
    plugin->Connect(kWord, &word);
    struct Case {
        float flag, word;
        uint8_t flag_written;
        uint32_t word_written;
    };
    const Case cases[] = {{0.0f, 0.0f, 0, 0},
                          {1.0f, 70000.0f, 1, 70000},
                          {0.25f, 4294967040.0f, 1, 4294967040u},
                          {-1.0f, 255.0f, 0, 255},
                          {1.0f, 65536.0f, 1, 65536}};
    for (const Case& c : cases) {
        flag = c.flag;
        word = c.word;
        plugin->Run(3);
        const coreprobe::Call& call = g_record.calls.back();
        EXPECT_EQ(call.flag, c.flag_written) << c.flag;
        EXPECT_EQ(call.word, c.word_written) << c.word;
        EXPECT_TRUE(call.guards_intact) << c.flag << " " << c.word;
    }
    delete plugin;
}

// The bypass port processes for any value above 0 (a toggled port's rule), and bypasses for 0,
// -0 and NaN: the output then is the dry input (the probe's own adds its clock).
TEST_F(ProbeTest, TheBypassPortProcessesAboveZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float enabled;
        bool processing;
    };
    for (const Case& c :
         {Case{1.0f, true}, Case{0.25f, true}, Case{1e-30f, true}, Case{0.0f, false},
          Case{-0.0f, false}, Case{-1.0f, false}, Case{nan, false}}) {
        InstanceCore* plugin = InstanceCore::Create(48000.0);
        ASSERT_NE(plugin, nullptr);
        float enabled = c.enabled;
        plugin->Connect(kIn, in_.data());
        plugin->Connect(kOut, out_.data());
        plugin->Connect(kEnabled, &enabled);
        plugin->Activate();
        plugin->Run(100);
        EXPECT_EQ(out_[99], c.processing ? 0.5f + 99.0f : 0.5f) << c.enabled;
        delete plugin;
    }
}

// Every instance opened is closed again, however many rebuilds the choice's changes ask for:
// the running, the fresh and the retired ones, at deactivation and cleanup too.
TEST_F(ProbeTest, EveryRebuiltInstanceIsClosed) {
    Counting service;
    InstanceCore* plugin = InstanceCore::Create(48000.0, "2nd");
    ASSERT_NE(plugin, nullptr);
    plugin->SetService(&service);
    plugin->Connect(kChoice, &choice_);
    plugin->Connect(kOut, out_.data());
    plugin->Activate();
    const float values[] = {1, 2, 10, 2, 1, 10, 10, 1};
    for (int round = 0; round < 3; ++round) {
        for (float value : values) {
            choice_ = value;
            plugin->Run(64);
            plugin->Service();         // builds the fresh one
            plugin->Run(64);           // swaps it in
            if (round == 1) continue;  // leave the retired one for the next round's service
            plugin->Service();         // closes the retired one
        }
        // A change asked for and built, never swapped in, then deactivated.
        choice_ = choice_ == 1.0f ? 2.0f : 1.0f;
        plugin->Run(64);
        plugin->Service();
        plugin->Deactivate();
        EXPECT_EQ(g_record.opens, g_record.closes) << "round " << round;
        plugin->Activate();
    }
    delete plugin;
    EXPECT_EQ(g_record.opens, g_record.closes);
    EXPECT_GT(g_record.opens, 20);
}

// Activate opens at the connected ports' values, so a host that set them before activating
// gets no rebuild at its first run.
TEST_F(ProbeTest, ActivateOpensAtTheConnectedValuesAndTheFirstRunAsksForNothing) {
    Counting service;
    InstanceCore* plugin = InstanceCore::Create(48000.0, "2nd");
    ASSERT_NE(plugin, nullptr);
    plugin->SetService(&service);
    choice_ = 10.0f;
    plugin->Connect(kChoice, &choice_);
    plugin->Connect(kOut, out_.data());
    plugin->Activate();
    EXPECT_EQ(g_record.open_choice, 10);
    plugin->Run(64);
    EXPECT_FALSE(plugin->NeedsService());
    EXPECT_EQ(service.posts, 0);
    EXPECT_EQ(g_record.calls.back().choice, 10);
    delete plugin;
}

}  // namespace
