// The PE loader running DLLs in a 32-bit Linux process: a small DLL made in memory (relocation,
// static TLS, other threads) and the shipped Windows module (start-up, both exports, the
// member-call convention of EVT_RUN_METHOD, failed-check reports, the heap in noise mode).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "AllocWatch.h"
#include "PeBuilder.h"
#include "PeLoader.h"
#include "PeStandIns.h"
#include "QVHost.h"

namespace {

// The system loader's libraries answer "is this address inside" too.
TEST(ModuleLibraryContains, ElfModule) {
    std::string error;
    auto library = testhost::ModuleLibrary::Load(QV_ELF_MODULE, &error);
    ASSERT_NE(library, nullptr) << error;
    EXPECT_FALSE(library->IsPe());
    EXPECT_TRUE(library->Contains(reinterpret_cast<void*>(library->GetProperties())));
    EXPECT_TRUE(library->Contains(reinterpret_cast<void*>(library->MakeModule())));
    EXPECT_FALSE(library->Contains(&error));
    EXPECT_FALSE(library->Contains(reinterpret_cast<void*>(&fopen)));
    EXPECT_FALSE(library->Contains(nullptr));
}

}  // namespace

#if defined(__i386__)

namespace {

using namespace petest;
using testhost::pe::PeModule;

std::string DllPath() {
    const char* path = getenv("QV_WIN32_MODULE");
    return path != nullptr && *path != '\0' ? path : QV_WIN32_MODULE;
}

// Keeps an address range taken so that an image wanting it must be relocated.
class Occupy {
public:
    Occupy(uint32_t address, uint32_t size) : size_(size) {
        void* want = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
        at_ = mmap(want, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at_ == MAP_FAILED) at_ = nullptr;
        taken_ = at_ == want;
    }
    ~Occupy() {
        if (at_ != nullptr) munmap(at_, size_);
    }
    bool Taken() const { return taken_; }

private:
    void* at_ = nullptr;
    uint32_t size_;
    bool taken_ = false;
};

typedef int32_t(__attribute__((cdecl)) * Answer)();

std::unique_ptr<PeModule> LoadBuilt(const PeBuilder& b, std::string* error) {
    const std::vector<uint8_t> bytes = b.Build();
    return PeModule::LoadBytes("built.qvp", bytes.data(), bytes.size(), error);
}

// Reads this thread's TLS block of a module: FS:[0x2C] is the TLS array, the module's index
// was written into the image by the loader.
const uint32_t* TlsBlock(const PeModule& m) {
    uint32_t index;
    memcpy(&index, reinterpret_cast<const void*>(m.Base() + kTextRva + kTlsIndex), 4);
    uintptr_t array;
    asm volatile("movl %%fs:0x2C, %0" : "=r"(array));
    return reinterpret_cast<const uint32_t* const*>(array)[index];
}

TEST(PeLoaderBuilt, RunsAtThePreferredBase) {
    std::string error;
    auto m = LoadBuilt(PeBuilder(), &error);
    ASSERT_NE(m, nullptr) << error;
    EXPECT_EQ(m->Base(), kDefaultBase);
    EXPECT_FALSE(m->Relocated());
    void* answer = m->Export("answer");
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(m->Contains(answer));
    EXPECT_FALSE(m->Contains(&error));
    EXPECT_FALSE(m->Contains(reinterpret_cast<void*>(m->Base() + m->Size())));
    EXPECT_EQ(reinterpret_cast<Answer>(answer)(), 42);
    EXPECT_EQ(m->Export("nothing"), nullptr);
}

TEST(PeLoaderBuilt, RelocatesWhenThePreferredBaseIsTaken) {
    Occupy occupy(kDefaultBase, kImageSize);
    ASSERT_TRUE(occupy.Taken());
    PeBuilder b;
    b.tls = true;
    std::string error;
    auto m = LoadBuilt(b, &error);
    ASSERT_NE(m, nullptr) << error;
    EXPECT_TRUE(m->Relocated());
    EXPECT_NE(m->Base(), kDefaultBase);
    // The absolute address inside `answer` now points into the moved image.
    EXPECT_EQ(reinterpret_cast<Answer>(m->Export("answer"))(), 42);
    // The TLS template was copied after relocation: its address word points into the new place.
    const uint32_t* block = TlsBlock(*m);
    EXPECT_EQ(block[0], 0x11223344u);
    EXPECT_EQ(block[1], m->Base() + kTextRva + kAnswerData);
    for (int k = 2; k < 8; ++k) EXPECT_EQ(block[k], 0u) << "zero fill " << k;
}

TEST(PeLoaderBuilt, EveryThreadGetsItsOwnTlsBlock) {
    PeBuilder b;
    b.tls = true;
    std::string error;
    auto m = LoadBuilt(b, &error);
    ASSERT_NE(m, nullptr) << error;
    uint32_t* mine = const_cast<uint32_t*>(TlsBlock(*m));
    mine[0] = 7;  // a change on this thread is not seen by another one
    const uint32_t* theirs = nullptr;
    uint32_t their_first = 0, their_self = 0, my_self = 0;
    asm volatile("movl %%fs:0x18, %0" : "=r"(my_self));
    std::thread([&] {
        PeModule::PrepareThread();
        theirs = TlsBlock(*m);
        their_first = theirs[0];
        asm volatile("movl %%fs:0x18, %0" : "=r"(their_self));
    }).join();
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(their_first, 0x11223344u);
    EXPECT_NE(their_self, my_self) << "each thread has its own information block";
    EXPECT_NE(my_self, 0u);
}

TEST(PeLoaderBuilt, CallsTheTlsCallbacksAtLoadAndUnload) {
    // The callback appends each reason it is called with: process attach (1) when loaded,
    // process detach (0) when unloaded, also when the image had to move.
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "relocated" : "at the preferred base");
        Occupy occupy(kDefaultBase, moved ? kImageSize : 0);
        ASSERT_EQ(occupy.Taken(), moved);
        static uint32_t log[9];
        memset(log, 0, sizeof log);
        PeBuilder b;
        b.tls = true;
        b.tls_log = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(log));
        std::string error;
        auto m = LoadBuilt(b, &error);
        ASSERT_NE(m, nullptr) << error;
        EXPECT_EQ(m->Relocated(), moved);
        ASSERT_EQ(log[0], 1u) << "calls after load";
        EXPECT_EQ(log[1], 1u) << "DLL_PROCESS_ATTACH";
        m.reset();
        ASSERT_EQ(log[0], 2u) << "calls after unload";
        EXPECT_EQ(log[2], 0u) << "DLL_PROCESS_DETACH";
    }
}

TEST(PeLoaderBuilt, StartUpCanBeLeftToAChildProcess) {
    // An entry point that crashes (ud2): mapped without starting, the parent never runs it; a
    // child that starts the module dies, and the parent unloads it without running shut-down.
    std::vector<uint8_t> bytes = PeBuilder().Build();
    bytes[kTextRaw + kEntry] = 0x0F;
    bytes[kTextRaw + kEntry + 1] = 0x0B;
    std::string error;
    auto m = PeModule::LoadBytes("crash.qvp", bytes.data(), bytes.size(), &error, false);
    ASSERT_NE(m, nullptr) << error;
    EXPECT_FALSE(m->Started());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string why;
        m->Start(&why);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGILL);
    EXPECT_FALSE(m->Started());
    m.reset();
    // A module that starts when asked to.
    auto good = LoadBuilt(PeBuilder(), &error);
    ASSERT_NE(good, nullptr) << error;
    EXPECT_TRUE(good->Started());
}

TEST(PeStandIns, CallocZeroesAReusedBlock) {
    // A block of the same size, filled with a pattern and freed just before, is what the heap
    // hands out next: calloc must clear it (and refuse a count x size that overflows).
    typedef void*(__attribute__((cdecl)) * Malloc)(size_t);
    typedef void*(__attribute__((cdecl)) * Calloc)(size_t, size_t);
    typedef void(__attribute__((cdecl)) * Free)(void*);
    const auto crt_malloc =
        reinterpret_cast<Malloc>(testhost::pe::StandInAddress("msvcrt.dll", "malloc"));
    const auto crt_calloc =
        reinterpret_cast<Calloc>(testhost::pe::StandInAddress("MSVCRT.DLL", "calloc"));
    const auto crt_free =
        reinterpret_cast<Free>(testhost::pe::StandInAddress("msvcrt.dll", "free"));
    ASSERT_NE(crt_malloc, nullptr);
    ASSERT_NE(crt_calloc, nullptr);
    ASSERT_NE(crt_free, nullptr);
    for (const size_t bytes : {size_t{24}, size_t{1000}, size_t{200000}}) {
        SCOPED_TRACE(bytes);
        uint8_t* filled = static_cast<uint8_t*>(crt_malloc(bytes));
        ASSERT_NE(filled, nullptr);
        memset(filled, 0xA5, bytes);
        crt_free(filled);
        const uint8_t* zeroed = static_cast<const uint8_t*>(crt_calloc(bytes / 8, 8));
        ASSERT_NE(zeroed, nullptr);
        size_t nonzero = 0;
        for (size_t i = 0; i < bytes; ++i) nonzero += zeroed[i] != 0 ? 1 : 0;
        EXPECT_EQ(nonzero, 0u);
        crt_free(const_cast<uint8_t*>(zeroed));
    }
    EXPECT_EQ(crt_calloc(0x10000, 0x10001), nullptr);
}

TEST(PeLoaderBuilt, NeedsRelocationsToMove) {
    Occupy occupy(kDefaultBase, kImageSize);
    ASSERT_TRUE(occupy.Taken());
    std::vector<uint8_t> bytes = PeBuilder().Build();
    Put32(&bytes, DirectoryOffset(5), 0);
    Put32(&bytes, DirectoryOffset(5) + 4, 0);
    std::string error;
    EXPECT_EQ(PeModule::LoadBytes("fixed.qvp", bytes.data(), bytes.size(), &error), nullptr);
    EXPECT_EQ(error, "fixed.qvp: the preferred base is taken and the image has no relocations");
}

TEST(PeLoaderBuilt, EntryPointRefusingAttachIsAnError) {
    std::vector<uint8_t> bytes = PeBuilder().Build();
    bytes[kTextRaw + kEntry + 1] = 0;  // mov eax, 0
    std::string error;
    EXPECT_EQ(PeModule::LoadBytes("no.qvp", bytes.data(), bytes.size(), &error), nullptr);
    EXPECT_EQ(error, "no.qvp: the entry point refused process attach");
    // Nothing of it stays mapped: the same base is free for the next load.
    auto again = LoadBuilt(PeBuilder(), &error);
    ASSERT_NE(again, nullptr) << error;
    EXPECT_FALSE(again->Relocated());
}

TEST(PeLoaderBuilt, TestHostPicksTheLoaderByFormatAndChecksExports) {
    const std::string path = testing::TempDir() + "pe_no_exports.qvp";
    PeBuilder b;
    b.exports = {"getModuleProperties"};
    const std::vector<uint8_t> bytes = b.Build();
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    std::string error;
    EXPECT_EQ(testhost::ModuleLibrary::Load(path, &error), nullptr);
    EXPECT_EQ(error, path + ": missing export makeModule");
    remove(path.c_str());
}

// ---- The shipped DLL -------------------------------------------------------------------------

class ShippedDll : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        library_ = testhost::ModuleLibrary::Load(DllPath(), &error);
        ASSERT_NE(library_, nullptr) << error << " (build the win32 preset first)";
        ASSERT_TRUE(library_->IsPe());
    }
    std::unique_ptr<testhost::HostInstance> Open(float rate = 44100.0f) {
        testhost::InstanceOptions options;
        options.sample_rate = rate;
        std::string error;
        auto instance = testhost::HostInstance::Create(*library_, options, &error);
        EXPECT_NE(instance, nullptr) << error;
        if (instance != nullptr) instance->Open();
        return instance;
    }
    std::unique_ptr<testhost::ModuleLibrary> library_;
};

TEST_F(ShippedDll, StartsAndAnswersThroughBothExports) {
    testhost::ModuleIdentity identity;
    ASSERT_TRUE(library_->Identity(&identity));
    EXPECT_EQ(identity.name, "Tapweave2");
    EXPECT_TRUE(library_->Contains(reinterpret_cast<void*>(library_->GetProperties())));
    EXPECT_TRUE(library_->Contains(reinterpret_cast<void*>(library_->MakeModule())));
    EXPECT_FALSE(library_->Contains(&identity));
    auto instance = Open();
    ASSERT_NE(instance, nullptr);
    EXPECT_GE(instance->Pins().size(), 10u);
    EXPECT_TRUE(library_->Contains(reinterpret_cast<void*>(instance->Record()->process)));
    EXPECT_FALSE(library_->Contains(instance->Record()->object)) << "the object is on the heap";
}

TEST_F(ShippedDll, ImportsOnlyFunctionsWithStandIns) {
    const testhost::pe::Image& image = library_->Pe()->Parsed();
    EXPECT_FALSE(image.imports.empty());
    std::string error;
    EXPECT_TRUE(testhost::pe::CheckImports(image, &error)) << error;
    EXPECT_TRUE(image.tls.present) << "the runtime's TLS callbacks ran";
}

std::vector<float> RenderImpulses(testhost::HostInstance* host, int32_t frames) {
    std::vector<std::vector<float>> inputs(host->Pins().size());
    const int32_t in = host->PinIndex("In");
    if (in < 0) return {};
    inputs[static_cast<size_t>(in)].assign(static_cast<size_t>(frames), 0.0f);
    for (int32_t n = 0; n < frames; n += 997) inputs[static_cast<size_t>(in)][n] = 0.5f;
    return host->Render(inputs, frames, 333);
}

TEST_F(ShippedDll, RelocatedAndOnAnotherThreadItRendersTheSameBits) {
    auto here = Open();
    ASSERT_NE(here, nullptr);
    const std::vector<float> expected = RenderImpulses(here.get(), 20000);
    ASSERT_EQ(expected.size(), 20000u);
    here.reset();

    std::vector<float> other;
    std::thread([&] {
        auto there = Open();
        if (there != nullptr) other = RenderImpulses(there.get(), 20000);
    }).join();
    EXPECT_EQ(other, expected);

    const uint32_t base = library_->Pe()->Parsed().image_base;
    const uint32_t size = library_->Pe()->Parsed().image_size;
    library_.reset();  // process detach; the base is free again
    Occupy occupy(base, size);
    ASSERT_TRUE(occupy.Taken());
    std::string error;
    library_ = testhost::ModuleLibrary::Load(DllPath(), &error);
    ASSERT_NE(library_, nullptr) << error;
    ASSERT_TRUE(library_->Pe()->Relocated());
    auto moved = Open();
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(RenderImpulses(moved.get(), 20000), expected);
}

TEST_F(ShippedDll, FailedCheckReportsReachStandardError) {
    auto instance = Open();
    ASSERT_NE(instance, nullptr);
    QVEvent e = {};
    e.time_stamp = instance->Clock();
    e.type = EVT_PIN_STATUS;
    e.value1 = PIN_RUNNING;
    e.pointer = 999;  // no such pin
    testhost::StderrCapture capture;
    instance->SendEvent(e);
    EXPECT_EQ(capture.Text(),
              "QVModule_base(246): check failed: index >= 0 && index < m_boundPins\n");
}

// EVT_RUN_METHOD calls the given address as a member of the module class. On 32-bit Windows
// that is thiscall: the object in ECX, nothing on the stack. A callee of that convention sees
// the object only when the DLL really calls it so.
void* g_run_method_object = nullptr;
int g_run_method_calls = 0;
__attribute__((thiscall, force_align_arg_pointer)) void RunMethodCallee(void* object) {
    g_run_method_object = object;
    ++g_run_method_calls;
}

TEST_F(ShippedDll, RunMethodUsesTheMemberCallConvention) {
    auto instance = Open();
    ASSERT_NE(instance, nullptr);
    g_run_method_object = nullptr;
    g_run_method_calls = 0;
    QVEvent e = {};
    e.time_stamp = instance->Clock();
    e.type = EVT_RUN_METHOD;
    e.pointer = reinterpret_cast<intptr_t>(&RunMethodCallee);
    instance->SendEvent(e);
    EXPECT_EQ(g_run_method_calls, 1);
    EXPECT_EQ(g_run_method_object, instance->Record()->object);
    // The stack survived the call: the module still renders.
    EXPECT_EQ(RenderImpulses(instance.get(), 2000).size(), 2000u);
}

// Noise mode (the delay lines could not be had) must not touch the heap on the audio thread,
// neither on the thread that opened the instance nor on a fresh one. Counted at the module's
// msvcrt malloc/calloc/realloc, so the runtime's own use (emulated TLS) counts too.
TEST_F(ShippedDll, NoiseModeProcessCallsNoHeapFunction) {
    testhost::InstanceOptions options;
    options.sample_rate = 44100.0f;
    std::string error;
    auto instance = testhost::HostInstance::Create(*library_, options, &error);
    ASSERT_NE(instance, nullptr) << error;
    const int32_t oversample = instance->PinIndex("Oversample");
    ASSERT_GE(oversample, 0);
    // Nothing of a megabyte can be had: the 16-fold delay lines fail, the module gives noise.
    instance->SetChoice(oversample, 16);
    {
        testhost::alloc::FailureScope failure(1u << 20);
        instance->Dispatch(OP_OPEN);
    }
    const int32_t out = instance->OutPin();
    ASSERT_GE(out, 0);

    auto process_on = [&](bool fresh_thread) {
        const uint64_t before = testhost::pe::ModuleHeapCalls().Allocations();
        auto run = [&] {
            for (int k = 0; k < 8; ++k) instance->Process(0, 256);
        };
        if (fresh_thread) {
            std::thread(run).join();
        } else {
            run();
        }
        return testhost::pe::ModuleHeapCalls().Allocations() - before;
    };
    EXPECT_EQ(process_on(false), 0u) << "heap calls while processing in noise mode";
    EXPECT_EQ(process_on(true), 0u) << "heap calls while processing in noise mode, new thread";
    const float* samples = instance->Buffer(out);
    bool any = false;
    for (int n = 0; n < 256; ++n) any = any || samples[n] != 0.0f;
    EXPECT_TRUE(any) << "the output is noise";
}

// The win32 fixture DLLs that the export check must refuse are refused by the loader too, each
// for its own fault; the one built like the deliverable loads.
struct FixtureCase {
    const char* file;
    const char* error;  // empty: loads
};

class Win32Fixtures : public testing::TestWithParam<FixtureCase> {};

TEST_P(Win32Fixtures, LoadOrAreRefusedForTheirFault) {
    const std::string dll = DllPath();
    const std::string path = dll.substr(0, dll.rfind('/') + 1) + "fixtures/" + GetParam().file;
    std::string error;
    auto library = testhost::ModuleLibrary::Load(path, &error);
    if (*GetParam().error == '\0') {
        ASSERT_NE(library, nullptr) << error;
        testhost::ModuleIdentity identity;
        EXPECT_TRUE(library->Identity(&identity));
    } else {
        EXPECT_EQ(library, nullptr);
        EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Win32Fixtures,
    testing::Values(FixtureCase{"GoodMinimal.qvp", ""}, FixtureCase{"BadExtraExport.qvp", ""},
                    FixtureCase{"BadDecorated.qvp", "missing export getModuleProperties"},
                    FixtureCase{"BadSharedRuntime.qvp", "from an unknown DLL"}),
    [](const testing::TestParamInfo<FixtureCase>& info) {
        std::string name = info.param.file;
        return name.substr(0, name.find('.'));
    });

}  // namespace

#endif  // __i386__
