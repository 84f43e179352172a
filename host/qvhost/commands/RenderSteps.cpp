/*
 * Estimates the memory a render's instances need and stops the command if it exceeds the limit,
 * then measures the module's response and draws it. RenderResponses picks the times, fixes the
 * plan at each one and labels the curves; DrawResponses takes that list, notes the noisy ones and
 * writes the plot. No state is kept between calls, and the module and plan are only read.
 */
#include "RenderSteps.h"

#include <algorithm>
#include <string>

#include "Plot.h"
#include "RenderEngine.h"
#include "TextFormat.h"
#include "ToolError.h"
#include "ToolOutput.h"

namespace qvhost {
namespace {

constexpr double kResponseSeconds = 10.0;
constexpr size_t kMaxPlotSnapshots = 4;

std::string PlotTitle(const LoadedModule& module, double rate) {
    return module.identity.name + " at " + RateText(rate) + " Hz";
}

void WarnAboutResponses(const std::vector<Response>& responses) {
    for (const Response& r : responses) {
        if (r.noise) {
            // A response at fixed settings has no label, so the space goes in only with a label
            // and the note never ends in a blank.
            Note("the module put out its noise instead of a response" +
                 (r.label.empty() ? std::string() : " " + r.label));
        }
    }
}

// Up to kMaxPlotSnapshots of `times`: the first, the last and some between.
std::vector<double> SnapshotTimes(const std::vector<double>& times) {
    // A short list, empty included, goes back whole, so the division below works on at least five
    // times and gives four different indices.
    if (times.size() <= kMaxPlotSnapshots) return times;
    std::vector<double> chosen;
    for (size_t i = 0; i < kMaxPlotSnapshots; ++i) {
        // Integer division spreads the picks and hits both ends: ten times give indices 0, 3, 6
        // and 9, five give 0, 1, 2 and 4.
        chosen.push_back(times[i * (times.size() - 1) / (kMaxPlotSnapshots - 1)]);
    }
    return chosen;
}

}  // namespace

void CheckMemory(const LoadedModule& module, const ControlPlan& plan, double rate, int32_t block,
                 int channels, uint64_t limit) {
    uint64_t per_instance = 0;
    const uint64_t need = EstimateRenderMemory(*module.library, plan, rate, block, channels,
                                               module.pins.size(), limit, &per_instance);
    // A need exactly equal to the limit still passes.
    if (need <= limit) return;
    const std::string instances =
        channels == 1 ? std::string("1 instance")
                      : std::to_string(channels) + " instances of " + Bytes(per_instance);
    throw ToolError("the render would need at least " + Bytes(need) + " (" + instances + " at " +
                    Fixed(rate, 0) + " Hz), more than the " + Bytes(limit) +
                    " that --max-memory allows");
}

std::vector<Response> RenderResponses(const LoadedModule& module, const ControlPlan& plan,
                                      double rate, int32_t block) {
    std::vector<Response> responses;
    if (!plan.HasAutomation()) {
        responses.push_back(MeasureResponse(*module.library, plan, rate, block, kResponseSeconds));
        return responses;
    }
    // Times with the same values (a sweep that returns) share one curve and one label.
    std::vector<std::vector<double>> seen;
    for (double t : SnapshotTimes(plan.BreakpointTimes())) {
        const ControlPlan at = plan.At(t);
        std::vector<double> values;
        for (const SampleControl& control : at.samples) values.push_back(control.host_value);
        // The match is exact, value by value in the plan's order of sample controls; a tiny
        // difference gives a curve of its own.
        const auto same = std::find(seen.begin(), seen.end(), values);
        if (same != seen.end()) {
            // Entry i of seen belongs to entry i of responses, since both grow once per new set of
            // values. A sweep 0, 5, 0 at 0, 1 and 2 s gives two curves, the first labelled "at 0
            // s, 2 s".
            responses[same - seen.begin()].label += ", " + FormatNumber(t) + " s";
            continue;
        }
        seen.push_back(values);
        Response r = MeasureResponse(*module.library, at, rate, block, kResponseSeconds);
        r.label = "at " + FormatNumber(t) + " s";
        responses.push_back(std::move(r));
    }
    return responses;
}

void DrawResponses(TempOutput& output, const LoadedModule& module, const ControlPlan& plan,
                   double rate, const std::vector<Response>& responses) {
    WarnAboutResponses(responses);
    WriteResponsePlot(output, PlotTitle(module, rate), plan.Describe(), responses);
}

}  // namespace qvhost
