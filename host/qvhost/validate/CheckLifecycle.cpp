// Instances coming and going: open and close cycles, a close without an open, many instances
// alive at once, and settings that change while an instance is open.
#include <dirent.h>
#include <malloc.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "Checks.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_VALIDATE_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_VALIDATE_SANITIZER_HEAP 1
#endif
#endif
#ifdef QV_VALIDATE_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>
#endif

namespace qvhost::validate {

namespace {

/// What the process holds: the heap in use (bytes handed out and not yet freed, whatever the
/// allocator keeps in reserve) and the size of the address space (every mapping, also ones a
/// module makes with mmap). A sanitizer's heap keeps freed memory in quarantine, so under one the
/// address space says nothing and is not measured.
struct MemoryUse {
    double heap = 0.0;
    double address_space = 0.0;
    bool has_address_space = false;

    static MemoryUse Now() {
        MemoryUse use;
#ifdef QV_VALIDATE_SANITIZER_HEAP
        use.heap = static_cast<double>(__sanitizer_get_current_allocated_bytes());
#else
        const struct mallinfo2 info = mallinfo2();
        use.heap = static_cast<double>(info.uordblks) + static_cast<double>(info.hblkhd);
        FILE* statm = fopen("/proc/self/statm", "r");
        if (statm != nullptr) {
            unsigned long pages = 0;
            if (fscanf(statm, "%lu", &pages) == 1) {
                use.address_space = static_cast<double>(pages) * sysconf(_SC_PAGESIZE);
                use.has_address_space = true;
            }
            fclose(statm);
        }
#endif
        return use;
    }
};

std::string Megabytes(double bytes) {
    char text[32];
    snprintf(text, sizeof text, "%.1f MB", bytes / (1024.0 * 1024.0));
    return text;
}

void MemoryGrowth(Context& context) {
    const char* name = "lifecycle.memory-growth";
    Random rng = context.Rng(name);
    const int warmup = 2;
    const int cycles = context.plan.memory_cycles;
    Signals signals = NormalSignals(context.model, rng, 2048);
    MemoryUse base;
    for (int cycle = 0; cycle < warmup + cycles; ++cycle) {
        if (cycle == warmup) base = MemoryUse::Now();
        RigSetup setup;
        setup.capacity = 512;
        setup.label = "open/close cycle " + std::to_string(cycle + 1);
        std::unique_ptr<Rig> rig = MakeRig(context, name, setup);
        if (!rig) return;
        rig->Render(signals, 0, 2048, 256, 0, nullptr);
        rig->Close();
    }
    const MemoryUse end = MemoryUse::Now();
    // What one cycle leaves behind, on average. A module's buffers come back on close; an
    // allocator may keep some of them for later, but that does not grow with every cycle.
    const double heap = (end.heap - base.heap) / cycles;
    const double space = (end.address_space - base.address_space) / cycles;
    const std::string over = " per open/close cycle (over " + std::to_string(cycles) +
                             " cycles after " + std::to_string(warmup) + " to warm up)";
    std::vector<std::string> problems;
    if (heap >= 256.0 * 1024.0) {
        problems.push_back("the heap in use grew by " + Megabytes(heap) + over);
    }
    if (end.has_address_space && space >= 1024.0 * 1024.0) {
        problems.push_back("the address space grew by " + Megabytes(space) + over);
    }
    Conclude(context, name, problems,
             "heap " + Megabytes(heap) +
                 (end.has_address_space ? ", address space " + Megabytes(space) : "") + over);
}

/// The threads of this process now (the entries of /proc/self/task); -1 when unknown.
int ThreadCount() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
    return count;
}

/// The threads of this process once those beyond `before` have had up to a second to end (a
/// module may ask its worker to stop on close and let it finish on its own).
int ThreadsAfterClose(int before) {
    int now = ThreadCount();
    for (int wait = 0; wait < 100 && now > before; ++wait) {
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        now = ThreadCount();
    }
    return now;
}

/// A problem when the process has more threads after the instances closed than before the first
/// opened: a thread the module started and left running, which goes on using a CPU, memory and
/// perhaps the freed instance.
void CheckThreadsLeft(int before, int cycles, std::vector<std::string>* problems) {
    if (before < 0) return;
    const int after = ThreadsAfterClose(before);
    if (after <= before) return;
    problems->push_back(
        std::to_string(after - before) + " thread" + (after - before == 1 ? "" : "s") +
        " still running after OP_CLOSE (the process had " + std::to_string(before) +
        " before the first open and " + std::to_string(after) + " a second after the last of " +
        std::to_string(cycles) + " cycles closed)");
}

void OpenClose(Context& context) {
    const char* name = "lifecycle.open-close";
    Random rng = context.Rng(name);
    std::vector<std::string> problems;
    const int cycles = context.plan.open_close_cycles;
    const int threads_before = ThreadCount();
    for (int cycle = 0; cycle < cycles && problems.empty(); ++cycle) {
        RigSetup setup;
        setup.capacity = 512;
        setup.label = "open/close cycle " + std::to_string(cycle + 1);
        std::unique_ptr<Rig> rig = MakeRig(context, name, setup);
        if (!rig) return;
        // Every other cycle closes without processing anything.
        if (cycle % 2 == 0) {
            Signals signals = NormalSignals(context.model, rng, 1024);
            rig->Render(signals, 0, 1024, static_cast<int32_t>(rng.Int(1, 512)), 0, nullptr);
        }
        const int32_t answer = rig->Close();
        if (answer != 1) {
            problems.push_back("OP_CLOSE answered " + std::to_string(answer) + " in cycle " +
                               std::to_string(cycle + 1) + ", expected 1");
        }
    }
    if (problems.empty()) CheckThreadsLeft(threads_before, cycles, &problems);
    Conclude(context, name, problems, std::to_string(cycles) + " cycles");
}

void CloseWithoutOpen(Context& context) {
    const char* name = "lifecycle.close-without-open";
    std::vector<std::string> problems;
    for (int round = 0; round < 3; ++round) {
        std::string error;
        testhost::InstanceOptions options;
        std::unique_ptr<testhost::HostInstance> instance;
        context.channel.SetContext("creating an instance");
        {
            ModuleCall call(context.channel);
            instance = testhost::HostInstance::Create(context.library, options, &error);
        }
        if (!instance) {
            context.Result(name, Status::kFail, error);
            return;
        }
        context.channel.SetContext("closing an instance that was never opened");
        int32_t answer;
        {
            ModuleCall call(context.channel);
            answer = instance->Close();
        }
        if (answer != 1) {
            problems.push_back("OP_CLOSE answered " + std::to_string(answer) + ", expected 1");
            break;
        }
    }
    Conclude(context, name, problems, "");
}

void ManyInstances(Context& context) {
    const char* name = "lifecycle.many-instances";
    Random rng = context.Rng(name);
    const int count = context.plan.many_instances;
    std::vector<std::unique_ptr<Rig>> rigs;
    std::vector<Signals> signals;
    for (int i = 0; i < count; ++i) {
        RigSetup setup;
        setup.capacity = 256;
        setup.label = "instance " + std::to_string(i + 1) + " of " + std::to_string(count);
        std::unique_ptr<Rig> rig = MakeRig(context, name, setup);
        if (!rig) return;
        rigs.push_back(std::move(rig));
        signals.push_back(NormalSignals(context.model, rng, 8 * 128));
    }
    // Round robin, so every instance runs while all the others are alive.
    for (int round = 0; round < 8; ++round) {
        for (int i = 0; i < count; ++i) {
            rigs[static_cast<size_t>(i)]->Block(signals[static_cast<size_t>(i)], round * 128, 128,
                                                static_cast<int32_t>(rng.Int(0, 128)), nullptr);
        }
    }
    std::vector<size_t> order(static_cast<size_t>(count));
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (size_t i = order.size(); i > 1; --i) {
        std::swap(order[i - 1],
                  order[static_cast<size_t>(rng.Int(0, static_cast<int64_t>(i) - 1))]);
    }
    std::vector<std::string> problems;
    for (size_t i : order) {
        const int32_t answer = rigs[i]->Close();
        if (answer != 1 && problems.empty()) {
            problems.push_back("OP_CLOSE answered " + std::to_string(answer) + ", expected 1");
        }
    }
    Conclude(context, name, problems,
             std::to_string(count) + " instances open at once, closed in random order");
}

void Reconfigure(Context& context) {
    const char* name = "lifecycle.reconfigure";
    Random rng = context.Rng(name);
    RigSetup setup;
    setup.capacity = 1024;
    setup.label = "44100 Hz";
    std::unique_ptr<Rig> rig = MakeRig(context, name, setup);
    if (!rig) return;
    Signals signals = NormalSignals(context.model, rng, 8192);
    const float rates[] = {48000.0f, 96000.0f, 8000.0f, 192000.0f};
    const int32_t blocks[] = {64, 1, 4096, 333};
    int64_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        // A host may announce a new rate or block size at any time; the module keeps working
        // (it may take the new values only at its next open).
        context.channel.SetContext(
            "sending OP_SET_SAMPLE_RATE and OP_SET_BLOCK_SIZE to an open instance");
        {
            ModuleCall call(context.channel);
            rig->Instance().Dispatch(OP_SET_SAMPLE_RATE, 0, 0, nullptr, rates[i]);
            rig->Instance().Dispatch(OP_SET_BLOCK_SIZE, 0, blocks[i]);
        }
        rig->Render(signals, pos, 1024, std::min(blocks[i], 1024), 0, nullptr);
        pos += 1024;
    }
    const int32_t answer = rig->Close();
    std::vector<std::string> problems;
    if (answer != 1) problems.push_back("OP_CLOSE answered " + std::to_string(answer));
    Conclude(context, name, problems, "rate and block size changed while open");
}

}  // namespace

void AddLifecycleChecks(std::vector<CheckEntry>* checks) {
    checks->push_back(ModelCheck("lifecycle.open-close", 1, OpenClose));
    checks->push_back(ModelCheck("lifecycle.memory-growth", 1, MemoryGrowth));
    checks->push_back(ModelFreeCheck({"lifecycle.close-without-open"}, 1, CloseWithoutOpen));
    checks->push_back(ModelCheck("lifecycle.many-instances", 1, ManyInstances));
    checks->push_back(ModelCheck("lifecycle.reconfigure", 2, Reconfigure));
}

}  // namespace qvhost::validate
