// The test host's library loading and instances: identity, pin descriptions, binding, answers,
// pin buffers and rendering with events. Driven with the kit's probe modules.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "KitProbe.h"
#include "QVHost.h"

namespace {

using testhost::HostInstance;
using testhost::InstanceOptions;
using testhost::ModuleLibrary;

std::unique_ptr<ModuleLibrary> Load(const char* path) {
    std::string error;
    auto library = ModuleLibrary::Load(path, &error);
    EXPECT_NE(library, nullptr) << error;
    EXPECT_EQ(error, "");
    return library;
}

std::unique_ptr<HostInstance> Create(const ModuleLibrary& library,
                                     const InstanceOptions& options = {}) {
    std::string error;
    auto host = HostInstance::Create(library, options, &error);
    EXPECT_NE(host, nullptr) << error;
    return host;
}

TEST(Load, NamesTheProblem) {
    std::string error;
    EXPECT_EQ(ModuleLibrary::Load("/nonexistent/None.qvp", &error), nullptr);
    EXPECT_EQ(error.rfind("cannot load /nonexistent/None.qvp: ", 0), 0u) << error;
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;

    // A real library without the exports, named by its full path.
    Dl_info where{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(static_cast<double (*)(double)>(&cos)), &where), 0);
    const std::string libm = where.dli_fname;
    EXPECT_EQ(ModuleLibrary::Load(libm, &error), nullptr);
    EXPECT_EQ(error, libm + ": missing export getModuleProperties");

    // A bare name is a file in the current directory, never a search of the library path.
    EXPECT_EQ(ModuleLibrary::Load("libm.so.6", &error), nullptr);
    EXPECT_EQ(error.rfind("cannot load libm.so.6: ", 0), 0u) << error;
}

TEST(Load, ReadsTheIdentity) {
    auto library = Load(KIT_PROBE_REPEAT);
    ASSERT_NE(library, nullptr);
    testhost::ModuleIdentity identity;
    ASSERT_TRUE(library->Identity(&identity));
    EXPECT_EQ(identity.name, "KitProbe");
    EXPECT_EQ(identity.id, "QV KitProbe");
    EXPECT_EQ(identity.sdk_version, 2050);
}

TEST(Instance, ReadsThePinDescriptions) {
    auto library = Load(KIT_PROBE_REPEAT);
    auto host = Create(*library);
    ASSERT_NE(host, nullptr);
    const std::vector<testhost::PinInfo>& pins = host->Pins();
    ASSERT_EQ(pins.size(), 6u);
    EXPECT_EQ(pins[1].name, "Choice");
    EXPECT_FALSE(pins[1].has_default);
    ASSERT_EQ(pins[1].choices.size(), 2u);
    EXPECT_EQ(pins[1].choices[1].label, "high");
    EXPECT_EQ(pins[1].choices[1].value, 7);
    EXPECT_FALSE(pins[4].has_default);
    EXPECT_FALSE(pins[4].has_extra);
    EXPECT_EQ(pins[5].flags, PIN_FLAG_REPEAT_LAST);
    EXPECT_EQ(pins[5].value_ptr, nullptr);
    EXPECT_EQ(host->PinIndex("Out"), 4);
    EXPECT_EQ(host->OutPin(), 4);
    EXPECT_EQ(host->PinIndex("out"), -1);
}

// First values: a numeric default (inputs on the host's scale, default / 10), else the first
// choice; buffers with intact guard zones; pins without a variable are left to the module.
TEST(Instance, BindsThePinVariablesAtCreation) {
    auto library = Load(KIT_PROBE_REPEAT);
    auto host = Create(*library);
    ASSERT_NE(host, nullptr);
    ProbeState state;
    memset(&state, 0, sizeof state);
    host->Dispatch(OP_COMMAND_12, kProbeAttach, 0, &state);
    host->Open();
    host->Dispatch(OP_COMMAND_12, kProbeSnapshotPins, 0, nullptr);
    EXPECT_EQ(state.pins[0].stored, reinterpret_cast<intptr_t>(host->Buffer(0)));
    EXPECT_EQ(state.pins[1].stored, 3);
    EXPECT_EQ(state.pins[2].stored, 1);
    EXPECT_EQ(state.pins[3].stored, 70000);
    EXPECT_EQ(state.pins[4].stored, reinterpret_cast<intptr_t>(host->Buffer(4)));
    EXPECT_EQ(host->Buffer(0)[0], 0.5f);
    EXPECT_EQ(host->Buffer(0)[host->BufferFrames() - 1], 0.5f);
    EXPECT_EQ(host->Buffer(4)[0], 0.0f);
    EXPECT_TRUE(host->AllGuardsIntact());
    host->Close();
}

TEST(Instance, SettingsWrittenBeforeOpenReachTheModule) {
    auto library = Load(KIT_PROBE_REPEAT);
    auto host = Create(*library);
    ASSERT_NE(host, nullptr);
    ProbeState state;
    memset(&state, 0, sizeof state);
    host->Dispatch(OP_COMMAND_12, kProbeAttach, 0, &state);
    host->SetChoice(1, 7);
    host->SetFlag(2, 0);
    host->SetWord32(3, 0xDEADBEEF);
    host->SetChoice(2, 5);  // not a choice pin: ignored
    host->Open();
    host->Dispatch(OP_COMMAND_12, kProbeSnapshotPins, 0, nullptr);
    EXPECT_EQ(state.pins[1].stored, 7);
    EXPECT_EQ(state.pins[2].stored, 0);
    EXPECT_EQ(static_cast<uint32_t>(state.pins[3].stored), 0xDEADBEEFu);
}

// Answers: the pin count (declared or as configured), the clock, and a buffer per pin index.
TEST(Instance, AnswersTheRequests) {
    auto library = Load(KIT_PROBE_REPEAT);
    InstanceOptions options;
    options.pin_count = 8;
    auto host = Create(*library, options);
    ASSERT_NE(host, nullptr);
    host->SetClock(4242);
    host->Open();
    std::vector<int32_t> buffers;
    for (const testhost::HostRequest& r : host->Requests()) {
        if (r.opcode == HOST_PIN_BUFFER) buffers.push_back(r.index);
    }
    EXPECT_EQ(buffers, (std::vector<int32_t>{5, 6, 7}));

    auto ask = [&](int32_t opcode, int32_t index) {
        ProbeHostCall call = {opcode, index, 0, 0, 0.0f, 0};
        host->Dispatch(OP_COMMAND_12, kProbeCallHost, 0, &call);
        return call.result;
    };
    EXPECT_EQ(ask(HOST_PIN_COUNT, 0), 8);
    EXPECT_EQ(ask(HOST_SAMPLE_CLOCK, 0), 4242);
    EXPECT_EQ(ask(HOST_PIN_BUFFER, 7), reinterpret_cast<intptr_t>(host->Buffer(7)));
    EXPECT_EQ(ask(HOST_PIN_BUFFER, -1), 0);
    EXPECT_EQ(ask(HOST_PIN_STATUS, 4), 0);
    EXPECT_EQ(ask(99, 0), 0);

    host->answer_override = [](const testhost::HostRequest& r, intptr_t* answer) {
        if (r.opcode != 99) return false;
        *answer = 31337;
        return true;
    };
    EXPECT_EQ(ask(99, 0), 31337);
    EXPECT_EQ(ask(HOST_SAMPLE_CLOCK, 0), 4242);
    EXPECT_EQ(host->Requests().back().opcode, HOST_SAMPLE_CLOCK) << "recorded before answered";
}

// A custom host value does not stop the requests from reaching their instance.
TEST(Instance, CustomHostValueStillRoutesRequests) {
    auto library = Load(KIT_PROBE_REPEAT);
    InstanceOptions options;
    options.custom_host_value = true;
    options.host_value = 0;
    auto a = Create(*library, options);
    auto b = Create(*library, options);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->Record()->host_value, 0);
    const size_t before = HostInstance::UnattributedRequests();
    a->Open();
    b->SetClock(5);
    b->Open();
    EXPECT_EQ(a->CountRequests(HOST_PIN_COUNT), 1u);
    EXPECT_EQ(b->CountRequests(HOST_PIN_COUNT), 1u);
    EXPECT_EQ(HostInstance::UnattributedRequests(), before);
}

// Blocks are split at event time stamps; every event is delivered while the clock equals its
// stamp (the kit would report otherwise); the output is copied back block by block.
TEST(Render, SplitsBlocksAtEventsAndCopiesTheOutput) {
    auto library = Load(KIT_PROBE_REPEAT);
    auto host = Create(*library);
    ASSERT_NE(host, nullptr);
    ProbeState state;
    memset(&state, 0, sizeof state);
    host->Dispatch(OP_COMMAND_12, kProbeAttach, 0, &state);
    host->Open();
    state.count = 0;

    for (uint32_t stamp : {130u, 5u, 5u}) {
        QVEvent e = {stamp, EVT_DATA, static_cast<int32_t>(stamp), 0, 0, 0};
        host->QueueEvent(e);
    }
    std::vector<float> in(256);
    for (size_t k = 0; k < in.size(); ++k) in[k] = static_cast<float>(k);
    testhost::StderrCapture capture;
    std::vector<float> out = host->Render({in}, 256, 100, 16);
    EXPECT_EQ(capture.Text(), "");
    EXPECT_EQ(host->Clock(), 256u);

    std::vector<std::vector<int32_t>> seen;
    for (int32_t i = 0; i < state.count; ++i) {
        const ProbeEntry& e = state.log[i];
        if (e.call == kCallProcess) seen.push_back({e.call, e.a, e.b});
        if (e.call == kCallOnDataEvent) seen.push_back({e.call, e.a});
    }
    const std::vector<std::vector<int32_t>> expected = {
        {kCallProcess, 16, 5},   {kCallOnDataEvent, 5},  {kCallOnDataEvent, 5},
        {kCallProcess, 16, 100}, {kCallProcess, 16, 25}, {kCallOnDataEvent, 130},
        {kCallProcess, 16, 100}, {kCallProcess, 16, 26},
    };
    EXPECT_EQ(seen, expected);

    ASSERT_EQ(out.size(), 256u);
    for (size_t k = 0; k < out.size(); ++k) {
        ASSERT_EQ(out[k], in[k] * 2.0f + 3.0f) << k;  // the probe: In * 2 + Choice
    }
    EXPECT_TRUE(host->AllGuardsIntact());
}

TEST(Render, GuardZonesShowWritesOutsideTheBuffer) {
    auto library = Load(KIT_PROBE_REPEAT);
    InstanceOptions options;
    options.buffer_frames = 64;
    options.guard_frames = 8;
    auto host = Create(*library, options);
    ASSERT_NE(host, nullptr);
    EXPECT_TRUE(host->GuardsIntact(4));
    host->Buffer(4)[64] = 0.0f;  // one past the end, as a faulty module would write
    EXPECT_FALSE(host->GuardsIntact(4));
    EXPECT_FALSE(host->AllGuardsIntact());
    EXPECT_TRUE(host->GuardsIntact(0));
    ASSERT_NE(host->RawBuffer(4), nullptr);
    EXPECT_EQ(host->RawBuffer(4)->size(), 80u);
}

// An index without a buffer is refused, as Buffer refuses it: there is no shared stand-in for a
// caller to write into and no later caller that would see that write.
TEST(Render, RawBufferRefusesIndexesOutsideThePins) {
    auto library = Load(KIT_PROBE_REPEAT);
    InstanceOptions options;
    options.buffer_frames = 16;
    options.guard_frames = 4;
    auto host = Create(*library, options);
    ASSERT_NE(host, nullptr);
    const int32_t bad[] = {-1, INT32_MIN, testhost::kMaxPins, INT32_MAX};
    for (int32_t index : bad) {
        EXPECT_EQ(host->RawBuffer(index), nullptr) << index;
        EXPECT_EQ(host->Buffer(index), nullptr) << index;
        EXPECT_TRUE(host->GuardsIntact(index)) << index;
    }
    // The highest index is a pin buffer like any other, and a write through it stays its own.
    std::vector<float>* last = host->RawBuffer(testhost::kMaxPins - 1);
    ASSERT_NE(last, nullptr);
    ASSERT_EQ(last->size(), 24u);
    (*last)[4] = 1.5f;
    EXPECT_EQ(host->Buffer(testhost::kMaxPins - 1)[0], 1.5f);
    EXPECT_TRUE(host->AllGuardsIntact());
    EXPECT_EQ(host->RawBuffer(-1), nullptr);
}

}  // namespace
