// qvhost bench: what a module costs at given settings, in ns per sample and as a share of the
// real-time budget, for N instances processed one after another as a host processes voices.
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "Commands.h"
#include "DemoSignal.h"
#include "Lcg.h"
#include "ModuleInfo.h"
#include "PinSettings.h"
#include "RenderEngine.h"
#include "Stats.h"
#include "TextFormat.h"
#include "ToolError.h"
#include "ToolOutput.h"

namespace qvhost {
namespace {

// The numeric options stay text until RunBench parses them, so that a bad value is reported with
// the option's name and exactly as it was typed. An empty `rate` or `max_memory` means the option
// was not given and selects the default there.
struct BenchArgs {
    std::string module, rate, block = "1024", instances = "1", seconds = "1", runs = "7",
                              max_memory;
    std::vector<std::string> sets;
    bool json = false;
};

// Parses into a double first, so that fractions and oversized values are still visible when they
// are checked. The range test has to come before the cast, since converting a double that does not
// fit an int32_t is undefined. With `most` 4096, "4096" passes while "0", "2.5" and "4097" throw.
int32_t ParseCount(const std::string& text, const std::string& option, int32_t most) {
    double value = 0.0;
    if (!ParseFiniteNumber(text, &value) || value < 1.0 || value != std::floor(value) ||
        value > most) {
        throw ToolError(option + " must be a whole number from 1 to " + std::to_string(most) +
                        ", got '" + text + "'");
    }
    return static_cast<int32_t>(value);
}

void RunBench(const BenchArgs& args) {
    const int32_t block = ParseBlockSize(args.block, "--block");
    const double rate =
        args.rate.empty() ? DemoSignal::kDefaultRate : ParseSampleRate(args.rate, "--rate");
    const int32_t instances = ParseCount(args.instances, "--instances", 4096);
    const int32_t runs = ParseCount(args.runs, "--runs", 1000);
    const double seconds = ParseSeconds(args.seconds, "--seconds");
    // ParseSeconds accepts 0, which suits a tail but not a measurement, so the bench refuses it
    // itself.
    if (!(seconds > 0.0)) throw ToolError("--seconds must be more than 0");
    const uint64_t memory_limit = args.max_memory.empty()
                                      ? DefaultMemoryLimit()
                                      : ParseMemorySize(args.max_memory, "--max-memory");

    // Declared before the voices and therefore destroyed after them: the instances run code from
    // this library and must be gone before it is released.
    const LoadedModule module = LoadModule(args.module);
    const ControlPlan plan = ResolveControls(module.pins, args.sets, {});
    for (const std::string& warning : plan.warnings) {
        fprintf(stderr, "qvhost: note: %s\n", warning.c_str());
    }
    // As for render: the instances must fit in --max-memory, measured on one of them (which
    // is never granted more than the limit while it is measured).
    uint64_t per_instance = 0;
    const uint64_t need = EstimateRenderMemory(*module.library, plan, rate, block, instances,
                                               module.pins.size(), memory_limit, &per_instance);
    // A need exactly equal to the limit is still allowed. The check stands before the loop that
    // opens the voices, so that a refused setting never allocates them all.
    if (need > memory_limit) {
        throw ToolError("the bench would need at least " + Bytes(need) + " (" +
                        std::to_string(instances) + " instance" + (instances == 1 ? "" : "s") +
                        " of " + Bytes(per_instance) + " at " + Fixed(rate, 0) +
                        " Hz), more than the " + Bytes(memory_limit) + " that --max-memory allows");
    }
    std::vector<std::unique_ptr<testhost::HostInstance>> voices;
    for (int32_t i = 0; i < instances; ++i) {
        voices.push_back(OpenInstance(*module.library, plan, rate, block));
    }

    // The same noise for every instance: white, at -12 dBFS peak, generated once.
    const int64_t frames = std::max<int64_t>(1, std::llround(seconds * rate));
    // One block of noise serves every block of every run. That keeps the generator out of the
    // timed loop and gives all runs identical input.
    std::vector<float> noise(static_cast<size_t>(block));
    Lcg generator(0x2545F491u);
    for (float& x : noise) x = 0.25f * generator.NextBipolar24();
    // Times one pass of `frames` samples through every voice and returns the seconds it took. The
    // voices are not reopened between calls, so each run continues from the state the previous one
    // left.
    auto run_once = [&]() {
        const auto start = std::chrono::steady_clock::now();
        for (int64_t done = 0; done < frames; done += block) {
            // The last block may be short. With 48000 frames and blocks of 1024 there are 46 full
            // blocks (47104 frames), then one of 896.
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(block, frames - done));
            // The voices are the inner loop: each one processes a single block before any of them
            // gets its next, so they compete for the caches as they would in a host.
            for (auto& voice : voices) {
                // A negative index means the plan has no audio input, and then there is no buffer
                // to fill. The copy lies inside the timed span, so its small cost is part of the
                // result.
                if (plan.audio_in >= 0) {
                    std::copy(noise.begin(), noise.begin() + n, voice->Buffer(plan.audio_in));
                }
                voice->Process(0, n);
            }
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    run_once();  // warm-up: caches, first-touch of the lines
    std::vector<double> times;
    for (int32_t r = 0; r < runs; ++r) times.push_back(run_once());

    // Taken from the rounded frame count and not from `seconds`, so that the shares match the
    // audio that was really processed. `frames` is at least 1, which keeps this and the next
    // divisor above zero.
    const double budget = static_cast<double>(frames) / rate;  // seconds of audio per run
    // Factor from seconds per run to nanoseconds per sample of one instance. With 48000 frames and
    // 8 instances, a run of 0.0384 s gives 0.0384 * 1e9 / 384000 = 100 ns.
    const double per_sample = 1e9 / (static_cast<double>(frames) * instances);
    const double best = *std::min_element(times.begin(), times.end());
    const double middle = Median(times);
    // Divides the time of the fastest run evenly among the instances and counts how many such
    // parts fill the budget. For a budget of 1 s and 8 instances in 0.03 s that is 1 / 0.00375 =
    // 266.7, so 266. A clock too coarse to see the run yields 0 instead of a division by zero.
    const double fit = best > 0.0 ? std::floor(budget / (best / instances)) : 0.0;

    if (args.json) {
        // The ordered variant keeps the keys in the order they are assigned here; the plain json
        // type would sort them by name.
        nlohmann::ordered_json doc;
        doc["module"] = args.module;
        doc["settings"] = plan.Describe();
        doc["rate"] = rate;
        doc["block"] = block;
        doc["instances"] = instances;
        doc["seconds_per_run"] = static_cast<double>(frames) / rate;
        doc["runs"] = runs;
        doc["ns_per_sample"] = {{"min", best * per_sample}, {"median", middle * per_sample}};
        // A fraction of the budget for all instances together, so 0.02 here is what the text
        // output prints as 2.000%.
        doc["realtime_share"] = {{"min", best / budget}, {"median", middle / budget}};
        doc["instances_per_core"] = fit;
        fprintf(ToolStdout(), "%s\n", doc.dump(2).c_str());
        return;
    }
    fprintf(ToolStdout(),
            "%s at %s Hz, blocks of %d, %d instance%s one after another, %s s of noise per run, "
            "%d runs\n",
            module.identity.name.c_str(), FormatNumber(rate).c_str(), block, instances,
            instances == 1 ? "" : "s", FormatNumber(static_cast<double>(frames) / rate).c_str(),
            runs);
    fprintf(ToolStdout(), "  settings: %s\n", plan.Describe().c_str());
    fprintf(ToolStdout(), "  per instance: min %s ns/sample, median %s ns/sample\n",
            Fixed(best * per_sample, 1).c_str(), Fixed(middle * per_sample, 1).c_str());
    fprintf(ToolStdout(),
            "  share of the real-time budget (%s instance%s): min %s%%, median %s%%\n",
            std::to_string(instances).c_str(), instances == 1 ? "" : "s",
            Fixed(100.0 * best / budget, 3).c_str(), Fixed(100.0 * middle / budget, 3).c_str());
    fprintf(ToolStdout(), "  about %.0f instances fit in one core at this rate (from the min)\n",
            fit);
}

}  // namespace

// The shared pointer is captured by the callback, which keeps the arguments alive after this
// function returns. CLI11 holds references to the fields and writes into them only when the
// command line is parsed.
void AddBenchCommand(CLI::App& app) {
    auto args = std::make_shared<BenchArgs>();
    CLI::App* cmd = app.add_subcommand(
        "bench",
        "Measure a module's CPU cost at given settings: ns per sample and share of the real-time "
        "budget, min and median of repeated runs, for N instances processed one after another");
    cmd->add_option("MODULE", args->module, "Module library (.qvp)")->required();
    // Without allow_extra_args(false) a vector option takes every value that follows it, and a
    // MODULE written after --set would be swallowed as another setting.
    cmd->add_option("--set", args->sets, "PIN=VALUE on the host's scale, as for render")
        ->allow_extra_args(false);
    cmd->add_option("--instances", args->instances, "Instances processed one after another")
        ->capture_default_str();
    cmd->add_option("--rate", args->rate, "Sample rate in Hz, fractions allowed (default 48000)");
    cmd->add_option("--block", args->block, "Host block size in samples")->capture_default_str();
    cmd->add_option("--seconds", args->seconds, "Seconds of audio per run")->capture_default_str();
    cmd->add_option("--runs", args->runs, "Timed runs (after one warm-up run)")
        ->capture_default_str();
    cmd->add_option("--max-memory", args->max_memory,
                    "Refuse settings whose instances would need more memory than this (512M, "
                    "2G; default a quarter of the machine's memory, at most 1G)");
    cmd->add_flag("--json", args->json, "Print a JSON document instead of text");
    cmd->footer(
        "Example:\n  qvhost bench build/native/Tapweave2.qvp --set Oversample=16x --instances 8");
    cmd->callback([args] { RunBench(*args); });
}

}  // namespace qvhost
