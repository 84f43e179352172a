/*
 * Times a module by pushing the same block of noise through several open instances and turns the
 * seconds into costs per sample and shares of real time. MeasureBench opens the instances, makes
 * one untimed pass, then collects one time per run and derives the figures from the fastest and
 * the median. BenchText and BenchJson only format that result, so both outputs rest on the same
 * numbers.
 */
#include "Bench.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "Lcg.h"
#include "RenderEngine.h"
#include "Stats.h"
#include "TextFormat.h"

namespace qvhost {
namespace {

using Voices = std::vector<std::unique_ptr<testhost::HostInstance>>;

// One run: `frames` frames of `noise` through every voice, block by block; its time in seconds.
double RunOnce(Voices& voices, const ControlPlan& plan, const std::vector<float>& noise,
               int32_t block, int64_t frames) {
    const auto start = std::chrono::steady_clock::now();
    for (int64_t done = 0; done < frames; done += block) {
        // The last block is cut to what remains: 48000 frames in blocks of 512 make 93 full blocks
        // and one of 384.
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(block, frames - done));
        for (auto& voice : voices) {
            // A negative audio_in means there is no audio input to fill. The buffer is refilled
            // before each Process call, and this copy is part of the measured time.
            if (plan.audio_in >= 0) {
                std::copy(noise.begin(), noise.begin() + n, voice->Buffer(plan.audio_in));
            }
            voice->Process(0, n);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

BenchResult MeasureBench(const std::string& path, const LoadedModule& module,
                         const ControlPlan& plan, const BenchSettings& settings) {
    const double rate = settings.rate;
    const int32_t block = settings.block;
    Voices voices;
    for (int32_t i = 0; i < settings.instances; ++i) {
        voices.push_back(OpenInstance(*module.library, plan, rate, block));
    }
    // The same noise for every instance: white, at -12 dBFS peak, generated once.
    const int64_t frames = std::max<int64_t>(1, std::llround(settings.seconds * rate));
    // One block of noise serves the whole run by repetition, so memory does not grow with the
    // seconds asked for. RunOnce never copies more than `block` samples from it.
    std::vector<float> noise(static_cast<size_t>(block));
    // The fixed seed gives every measurement the same input.
    Lcg generator(0x2545F491u);
    for (float& x : noise) x = 0.25f * generator.NextBipolar24();
    RunOnce(voices, plan, noise, block, frames);  // warm-up: caches, first-touch of the lines
    std::vector<double> times;
    for (int32_t r = 0; r < settings.runs; ++r) {
        times.push_back(RunOnce(voices, plan, noise, block, frames));
    }

    BenchResult result;
    result.module = path;
    result.name = module.identity.name;
    result.settings = plan.Describe();
    result.bench = settings;
    result.frames = frames;
    result.budget = static_cast<double>(frames) / rate;
    // With 48000 frames and 4 instances this is 1e9 / 192000, about 5208, so a run of 0.01 s comes
    // to 52.1 ns per sample.
    result.per_sample = 1e9 / (static_cast<double>(frames) * settings.instances);
    // Needs at least one timed run: the minimum of an empty list cannot be dereferenced.
    result.best = *std::min_element(times.begin(), times.end());
    result.middle = Median(times);
    // Budget over the time of one instance, rounded down: 10 s of audio and a best run of 0.02 s
    // for 4 instances give 10 / 0.005 = 2000. A run too short for the clock gives 0 instead of a
    // division by zero.
    result.fit =
        result.best > 0.0 ? std::floor(result.budget / (result.best / settings.instances)) : 0.0;
    return result;
}

std::string BenchText(const BenchResult& r) {
    const BenchSettings& b = r.bench;
    const char* const plural = b.instances == 1 ? "" : "s";
    // The time per sample is for one instance, while the budget share covers all the instances of
    // the run together.
    return Printf(
               "%s at %s Hz, blocks of %d, %d instance%s one after another, %s s of noise per "
               "run, %d runs\n",
               r.name.c_str(), FormatNumber(b.rate).c_str(), b.block, b.instances, plural,
               FormatNumber(static_cast<double>(r.frames) / b.rate).c_str(), b.runs) +
           Printf("  settings: %s\n", r.settings.c_str()) +
           Printf("  per instance: min %s ns/sample, median %s ns/sample\n",
                  Fixed(r.best * r.per_sample, 1).c_str(),
                  Fixed(r.middle * r.per_sample, 1).c_str()) +
           Printf("  share of the real-time budget (%s instance%s): min %s%%, median %s%%\n",
                  std::to_string(b.instances).c_str(), plural,
                  Fixed(100.0 * r.best / r.budget, 3).c_str(),
                  Fixed(100.0 * r.middle / r.budget, 3).c_str()) +
           Printf("  about %.0f instances fit in one core at this rate (from the min)\n", r.fit);
}

std::string BenchJson(const BenchResult& r) {
    nlohmann::ordered_json doc;
    // The JSON library throws on a string that is not valid UTF-8 when dumping, so text from
    // outside is converted first.
    doc["module"] = PortableName(r.module);
    doc["settings"] = ValidUtf8(r.settings);
    doc["rate"] = r.bench.rate;
    doc["block"] = r.bench.block;
    doc["instances"] = r.bench.instances;
    doc["seconds_per_run"] = static_cast<double>(r.frames) / r.bench.rate;
    doc["runs"] = r.bench.runs;
    doc["ns_per_sample"] = {{"min", r.best * r.per_sample}, {"median", r.middle * r.per_sample}};
    // Shares are fractions here, 0.05 where BenchText prints 5.000%.
    doc["realtime_share"] = {{"min", r.best / r.budget}, {"median", r.middle / r.budget}};
    doc["instances_per_core"] = r.fit;
    return doc.dump(2) + "\n";
}

}  // namespace qvhost
