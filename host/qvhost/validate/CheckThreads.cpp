// process.threads: two instances processing at the same moment on two threads, each on a CPU of
// its own, must give what each gives alone.
#include <algorithm>
#include <atomic>
#include <thread>

#include "CpuPinning.h"
#include "Partition.h"
#include "ProcessChecks.h"

namespace qvhost::validate {

namespace {

/// process.threads: two instances, each processing on its own thread at the same time as the
/// other, must give what each gives alone: a module whose instances share scratch memory or
/// state is caught when the two calls overlap.
class ThreadsRun {
public:
    ThreadsRun(Context& context, const char* name, Random& rng)
        : context_(context),
          name_(name),
          model_(context.model),
          frames_(context.plan.threads_frames),
          setup_(At44100(kCapacity)),
          signals_{RandomAutomation(model_, rng, frames_), RandomAutomation(model_, rng, frames_)},
          // The same partition for both instances: block i of each starts at the same moment.
          partition_(RandomPartition(rng, frames_, {1024, 2048, kCapacity})) {}

    void Run() {
        if (!RenderAlone()) return;
        // Calls overlap only when both threads are on a core at once: a fixed number of passes,
        // each with fresh instances (a fixed number, so that the report does not depend on the
        // machine's speed), and the summary says how many calls overlapped.
        // Two threads that share one core never overlap: each gets a core of its own when there
        // are two to choose from.
        cpus_.Choose();
        PinToCpu(cpus_.Cpu(0));
        int passes = 0;
        while (passes < context_.plan.threads_passes) {
            if (!Pass(++passes)) return;
        }
        cpus_.Restore();
        if (overlapped_ == 0) {
            context_.Result(name_, Status::kWarn,
                            "no two calls overlapped in time in " + std::to_string(pairs_) +
                                " pairs started together (a single core?): not observed");
            return;
        }
        Conclude(context_, name_, {},
                 "2 instances on two threads, " + std::to_string(pairs_) +
                     " pairs of calls started " + "together in " + std::to_string(passes) +
                     " passes, " + std::to_string(overlapped_) +
                     " of them overlapping; identical to each alone");
    }

private:
    static constexpr int32_t kCapacity = 4096;

    /// What the two threads share during one pass. Round r starts when both have arrived at it.
    struct Rounds {
        std::atomic<int64_t> arrived{0};
        std::atomic<int> inside{0};
        std::atomic<int64_t> overlaps{0};
        std::atomic<size_t> second_done{0};
    };

    /// Each instance's output alone, in the same partition.
    bool RenderAlone() {
        for (int k = 0; k < 2; ++k) {
            RigSetup s = setup_;
            s.label += k == 0 ? ", instance A alone" : ", instance B alone";
            std::unique_ptr<Rig> rig = MakeRig(context_, name_, s);
            if (!rig) return false;
            int64_t pos = 0;
            for (const BlockCall& b : partition_) {
                rig->Block(signals_[k], pos, b.frames, b.offset, &alone_[k]);
                pos += b.frames;
            }
            rig->Close();
        }
        return true;
    }

    /// One pass with fresh instances, A on this thread and B on a second one; false when the
    /// check has ended (a FAIL, or an instance that could not be made).
    bool Pass(int pass) {
        std::unique_ptr<Rig> rigs[2];
        for (int k = 0; k < 2; ++k) {
            RigSetup s = setup_;
            s.label +=
                k == 0 ? ", instance A on the main thread" : ", instance B on a second thread";
            rigs[k] = MakeRig(context_, name_, s);
            if (!rigs[k]) return false;
        }
        // Everything both threads touch is made before they start.
        Output together[2];
        for (int k = 0; k < 2; ++k) {
            together[k].streams.assign(model_.outputs.size(), std::vector<float>());
            for (auto& stream : together[k].streams) stream.resize(static_cast<size_t>(frames_));
        }
        Rounds rounds;
        context_.channel.SetContext("instances A and B processing on two threads at once (pass " +
                                    std::to_string(pass) + ")");
        RunThreads(rigs, together, &rounds);
        // A pair of calls overlapped when one of them entered while the other was inside.
        overlapped_ += rounds.overlaps.load();
        pairs_ += static_cast<int64_t>(partition_.size());
        for (int k = 0; k < 2; ++k) {
            size_t stream, sample;
            if (FirstDifference(alone_[k], together[k], &stream, &sample)) {
                context_.Result(name_, Status::kFail,
                                std::string("instance ") + (k == 0 ? "A" : "B") +
                                    " processing at the same time as another on another thread: " +
                                    DifferenceText(model_, alone_[k], together[k], stream, sample) +
                                    " from its output alone; " + setup_.label + ", pass " +
                                    std::to_string(pass));
                return false;
            }
        }
        rigs[0]->Close();
        rigs[1]->Close();
        return true;
    }

    void RunThreads(std::unique_ptr<Rig> (&rigs)[2], Output (&together)[2], Rounds* rounds) {
        // Each thread's calls are watched for stalls on that thread (its own slot in the
        // sandbox's page): a thread that waits for the other's call, or for a CPU, is not in one.
        std::thread second([&]() {
            PinToCpu(cpus_.Cpu(1));
            int64_t pos = 0;
            for (size_t r = 0; r < partition_.size(); ++r) {
                RunBlock(rigs[1]->Instance(), 1, r, pos, &together[1], rounds);
                pos += partition_[r].frames;
                rounds->second_done.store(r + 1);
            }
        });
        int64_t pos = 0;
        for (size_t r = 0; r < partition_.size(); ++r) {
            RunBlock(rigs[0]->Instance(), 0, r, pos, &together[0], rounds);
            pos += partition_[r].frames;
            // The next round rewrites B's buffers only after B is done with this one.
            WaitUntil([&]() { return rounds->second_done.load() >= r + 1; });
        }
        second.join();
    }

    /// Round `r` of instance `k`: its input in, the call once both threads have arrived, its
    /// output out.
    void RunBlock(testhost::HostInstance& instance, int k, size_t r, int64_t pos, Output* together,
                  Rounds* rounds) {
        const int32_t n = partition_[r].frames;
        const int32_t offset = partition_[r].offset;
        for (int32_t pin : model_.inputs) {
            float* buffer = instance.Buffer(pin);
            for (int32_t i = 0; i < n; ++i) buffer[offset + i] = signals_[k].At(pin, pos + i);
        }
        // As the rig does, so that a sample the module leaves unwritten reads the same.
        for (int32_t pin : model_.outputs) {
            float* buffer = instance.Buffer(pin);
            std::fill(buffer, buffer + kCapacity, UnwrittenSentinel());
        }
        const int64_t target = 2 * static_cast<int64_t>(r + 1);
        rounds->arrived.fetch_add(1);
        WaitUntil([&]() { return rounds->arrived.load() >= target; });
        {
            // The floating-point control is compared on the sequential runs only.
            ModuleCall call(context_.channel, /*compare_fp=*/false);
            if (rounds->inside.fetch_add(1) == 1) rounds->overlaps.fetch_add(1);
            instance.Process(offset, n);
            rounds->inside.fetch_sub(1);
        }
        for (size_t o = 0; o < model_.outputs.size(); ++o) {
            const float* buffer = instance.Buffer(model_.outputs[o]);
            std::copy(buffer + offset, buffer + offset + n,
                      together->streams[o].begin() + static_cast<std::ptrdiff_t>(pos));
        }
    }

    Context& context_;
    const char* name_;
    const PinModel& model_;
    const int64_t frames_;
    const RigSetup setup_;
    Signals signals_[2];
    std::vector<BlockCall> partition_;
    Output alone_[2];
    CpuPair cpus_;
    int64_t overlapped_ = 0;
    int64_t pairs_ = 0;
};

}  // namespace

void ThreadsCheck(Context& context, const char* name, Random& rng) {
    ThreadsRun(context, name, rng).Run();
}

}  // namespace qvhost::validate
