// The library's helper thread: one thread for any number of attached cores, asleep while
// nothing changes, gone when the last core detaches; and cores that share it each get their
// rebuilds.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "HelperThread.h"
#include "InstanceCore.h"

namespace {

using qvcore::InstanceCore;

constexpr uint32_t kOversample = 9;

#ifndef QV_UNDER_EMULATOR
int Threads() {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}
#endif

#ifndef QV_UNDER_EMULATOR
// Context switches of every thread but the caller's: a thread that wakes shows here.
long OthersSwitches() {
    long total = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    const std::string self = std::to_string(gettid());
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || self == entry->d_name) continue;
        FILE* status =
            fopen(("/proc/self/task/" + std::string(entry->d_name) + "/status").c_str(), "r");
        if (status == nullptr) continue;
        char line[256];
        long value = 0;
        while (fgets(line, sizeof line, status) != nullptr) {
            if (sscanf(line, "voluntary_ctxt_switches: %ld", &value) == 1) total += value;
            if (sscanf(line, "nonvoluntary_ctxt_switches: %ld", &value) == 1) total += value;
        }
        fclose(status);
    }
    closedir(dir);
    return total;
}
#endif

struct Core {
    Core() : core(InstanceCore::Create(48000.0, "Oversample")) {
        service = qvcore::HelperThread::Attach(*core);
        core->SetService(service);
        core->Connect(kOversample, &oversample);
        core->Connect(10, out);
        core->Activate();
        core->Run(64);
    }
    ~Core() {
        qvcore::HelperThread::Detach(*core);
        delete core;
    }
    InstanceCore* core;
    qvcore::RebuildService* service = nullptr;
    float oversample = 1.0f;
    float out[64] = {};
};

TEST(CoreHelper, OneSleepingThreadServesEveryCoreAndLeavesWithTheLast) {
#ifndef QV_UNDER_EMULATOR
    const int before = Threads();
#endif
    {
        std::vector<std::unique_ptr<Core>> cores;
        for (int i = 0; i < 100; ++i) {
            cores.push_back(std::make_unique<Core>());
            ASSERT_NE(cores.back()->service, nullptr);
        }
#ifndef QV_UNDER_EMULATOR
        // Under qemu-user the emulator's own threads come and go: counted natively only.
        EXPECT_EQ(Threads(), before + 1);
        // Idle: nothing wakes.
        const long switches = OthersSwitches();
        usleep(300000);
        EXPECT_EQ(OthersSwitches(), switches);
#endif
        // A change in every core lands in every core.
        for (auto& c : cores) {
            c->oversample = 4.0f;
            c->core->Run(64);
        }
        for (auto& c : cores) {
            while (c->core->NeedsService()) usleep(1000);
        }
        // Posted and built: one more run swaps each in, and the old one is closed.
        for (auto& c : cores) c->core->Run(64);
        for (auto& c : cores) {
            while (c->core->NeedsService()) usleep(1000);
        }
    }
#ifndef QV_UNDER_EMULATOR
    EXPECT_EQ(Threads(), before);
#endif
}

}  // namespace
