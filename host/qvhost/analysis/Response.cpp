/*
 * Turns a module's reaction to a single unit sample into a recorded response and a curve in dB.
 * MeasureResponse drives one instance block by block, and each block is fed to a noise detector,
 * appended to the recording and then tested for decay. When the loop ends, the recording is
 * cleaned of non-finite samples before LogFrequencies lays out the axis and MagnitudeDb evaluates
 * the recording at those points. Whether the recording decayed decides where the axis begins, so
 * the flag must be settled first.
 */
#include "Response.h"

#include <algorithm>
#include <cmath>

#include "RenderEngine.h"
#include "StopSignals.h"

namespace qvhost {
namespace {

constexpr int32_t kSettleFrames = 64;
constexpr double kDecayRatio = 1e-5;  // -100 dB
constexpr double kDecayWindowSeconds = 0.05;
// The magnitude axis starts at 0.1 Hz, low enough for a DC-blocking leak; a response cut off
// before it decayed is only drawn down to 2 / its length (at most 10 Hz), below which the cut
// rather than the module would shape the curve.
constexpr double kLowestHz = 0.1;
constexpr double kHighestLowHz = 10.0;
constexpr int kFrequencyCount = 2000;

}  // namespace

// Neighbouring points differ by a constant factor: 0.1 to 24000 Hz in 2000 points gives about
// 1.0062. Both ends must be above zero for the logarithm; a count of 1 yields just `low`, as the
// divisor is held at 1.
std::vector<double> LogFrequencies(double low, double high, int count) {
    std::vector<double> frequencies(static_cast<size_t>(count));
    const double ratio = std::log(high / low);
    for (int i = 0; i < count; ++i) {
        frequencies[i] = low * std::exp(ratio * i / std::max(1, count - 1));
    }
    return frequencies;
}

// The cost is frequencies times samples, since each frequency walks the whole impulse.
std::vector<double> MagnitudeDb(const std::vector<float>& impulse, double rate,
                                const std::vector<double>& frequencies) {
    std::vector<double> result;
    result.reserve(frequencies.size());
    for (double f : frequencies) {
        // The phasor is advanced by multiplication and renormalised now and then; over a few
        // hundred thousand steps the error stays far below anything a plot shows.
        const double w = -2.0 * M_PI * f / rate;
        const double step_re = std::cos(w), step_im = std::sin(w);
        double re = 1.0, im = 0.0, sum_re = 0.0, sum_im = 0.0;
        for (size_t n = 0; n < impulse.size(); ++n) {
            sum_re += impulse[n] * re;
            sum_im += impulse[n] * im;
            // The new real part waits in a temporary because the imaginary part still needs the
            // old one.
            const double next_re = re * step_re - im * step_im;
            im = re * step_im + im * step_re;
            re = next_re;
            if ((n & 1023) == 1023) {
                const double norm = 1.0 / std::sqrt(re * re + im * im);
                re *= norm;
                im *= norm;
            }
        }
        const double magnitude = std::sqrt(sum_re * sum_re + sum_im * sum_im);
        // 1e-10 is itself -200 dB, so the curve meets the floor without a jump and log10 never
        // sees zero.
        result.push_back(magnitude > 1e-10 ? 20.0 * std::log10(magnitude) : -200.0);
    }
    return result;
}

Response MeasureResponse(const testhost::ModuleLibrary& library, const ControlPlan& plan,
                         double rate, int32_t block, double max_seconds) {
    Response response;
    response.rate = rate;
    std::unique_ptr<testhost::HostInstance> instance = OpenInstance(library, plan, rate, block);

    const int64_t max_frames = std::max<int64_t>(1, static_cast<int64_t>(max_seconds * rate));
    const int64_t window = std::max<int64_t>(1, static_cast<int64_t>(kDecayWindowSeconds * rate));
    NoiseDetector detector(rate);
    std::vector<float> input(static_cast<size_t>(block));
    float peak = 0.0f;
    int64_t position = -kSettleFrames;  // frame of the impulse is 0
    while (static_cast<int64_t>(response.impulse.size()) < max_frames) {
        ThrowIfStopped();
        // While `position` is negative, the settling frames still to run are added to what
        // remains. With a limit of 1 frame and a block of 512, n is 1 + 64 = 65 and exactly one
        // sample is recorded, so the recording never passes `max_frames`.
        const int32_t n = static_cast<int32_t>(
            std::min<int64_t>(block, max_frames - static_cast<int64_t>(response.impulse.size()) -
                                         std::min<int64_t>(position, 0)));
        for (int32_t i = 0; i < n; ++i) input[i] = position + i == 0 ? 1.0f : 0.0f;
        const float* in = nullptr;
        if (plan.audio_in >= 0) {
            std::copy(input.begin(), input.begin() + n, instance->Buffer(plan.audio_in));
            in = input.data();
        }
        instance->Process(0, n);
        const float* out = instance->Buffer(plan.audio_out);
        detector.Feed(out, in, n, position);
        for (int32_t i = 0; i < n; ++i) {
            // Settling output is dropped, which makes index 0 of the recording the impulse's own
            // frame.
            if (position + i < 0) continue;
            response.impulse.push_back(out[i]);
            // An infinite peak would make the decay threshold infinite too, and any tail would
            // pass as decayed.
            if (std::isfinite(out[i])) peak = std::max(peak, std::fabs(out[i]));
        }
        position += n;
        // Stop once the last stretch lies 100 dB below the loudest sample.
        const int64_t have = static_cast<int64_t>(response.impulse.size());
        if (have >= window) {
            float recent = 0.0f;
            for (int64_t i = have - window; i < have; ++i) {
                recent = std::max(recent, std::fabs(response.impulse[i]));
            }
            if (recent <= peak * kDecayRatio) {
                response.decayed = true;
                break;
            }
        }
    }
    response.noise = detector.Detected();
    // Done after the detector has seen the raw output, but before the Fourier sums: one NaN would
    // spread into every sum, fail the comparison there and flatten the whole curve to -200 dB.
    for (float& v : response.impulse) {
        if (!std::isfinite(v)) v = 0.0f;
    }
    double lowest = kLowestHz;
    if (!response.decayed) {
        const double seconds = static_cast<double>(response.impulse.size()) / rate;
        // A cut at 4 s starts the axis at 0.5 Hz, one at 0.1 s at 10 Hz (not 20), and one at 30 s
        // at 0.1 Hz.
        lowest = std::min(kHighestLowHz, std::max(kLowestHz, 2.0 / seconds));
    }
    response.frequencies = LogFrequencies(lowest, rate / 2.0, kFrequencyCount);
    response.magnitude_db = MagnitudeDb(response.impulse, rate, response.frequencies);
    return response;
}

}  // namespace qvhost
