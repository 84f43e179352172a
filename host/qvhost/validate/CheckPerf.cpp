// The cost of processing: subnormal input against normal input.
#include <stdio.h>

#include <algorithm>

#include "Checks.h"

namespace qvhost::validate {

namespace {

// Runs two instances with the same setup side by side, one on normal and one on subnormal input,
// and compares their median block times. A ratio above 2 warns; exactly 2 passes.
void SubnormalInput(Context& context) {
    const char* name = "perf.subnormal-input";
    Random rng = context.Rng(name);
    const PinModel& model = context.model;
    if (model.audio.empty() || model.outputs.empty()) {
        context.Result(name, Status::kPass, "no audio input to drive");
        return;
    }
    const int32_t block = 1024;
    const int pairs = context.plan.perf_pairs;
    // The four extra blocks are the warm-up, which the loop below runs but leaves out of the
    // medians.
    const int64_t frames = static_cast<int64_t>(pairs + 4) * block;
    Signals normal = NormalSignals(model, rng, frames);
    Signals tiny = NormalSignals(model, rng, frames);
    for (int32_t pin : model.audio) {
        for (float& x : tiny.samples[static_cast<size_t>(pin)]) {
            // The smallest normal float is about 1.18e-38, so every magnitude drawn here is
            // subnormal.
            const float magnitude = static_cast<float>(rng.Uniform(1e-41, 1e-38));
            x = rng.Chance(0.5) ? magnitude : -magnitude;
        }
    }
    RigSetup setup = At44100(block, "44100 Hz, normal input");
    std::unique_ptr<Rig> a = MakeRig(context, name, setup);
    setup.label = "44100 Hz, subnormal input";
    std::unique_ptr<Rig> b = MakeRig(context, name, setup);
    if (!a || !b) return;
    std::vector<double> ta, tb;
    for (int i = 0; i < pairs + 4; ++i) {
        const int64_t pos = static_cast<int64_t>(i) * block;
        // Alternating block by block lets a change in machine speed or load touch both sides about
        // equally, which two separate runs would not.
        a->Block(normal, pos, block, 0, nullptr);
        b->Block(tiny, pos, block, 0, nullptr);
        if (i < 4) continue;  // warm-up
        ta.push_back(a->LastCallSeconds());
        tb.push_back(b->LastCallSeconds());
    }
    a->Close();
    b->Close();
    // The floor of one nanosecond keeps the division defined when the median is zero. Medians of
    // 30 us against 12 us give 2.50x and a warning.
    const double base = std::max(UpperMedian(ta), 1e-9);
    const double ratio = UpperMedian(tb) / base;
    char text[160];
    snprintf(text, sizeof text,
             "subnormal-range input takes %.2fx the time of normal input (median of %d blocks "
             "of %d: %.1f us vs %.1f us)",
             ratio, pairs, block, UpperMedian(tb) * 1e6, base * 1e6);
    context.Result(name, ratio > 2.0 ? Status::kWarn : Status::kPass,
                   std::string(text) + (ratio > 2.0 ? ", above 2x" : ""));
}

}  // namespace

void AddPerfChecks(std::vector<CheckEntry>* checks) {
    checks->push_back(ModelCheck("perf.subnormal-input", 1, SubnormalInput));
}

}  // namespace qvhost::validate
