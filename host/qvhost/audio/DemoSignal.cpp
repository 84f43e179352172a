/*
 * Mixes clicks, decaying strings and an enveloped noise burst into one mono signal. The
 * constructor turns times in seconds into sample positions and fills one period of noise for each
 * string; Generate then adds whatever is active at the running position. That position, the string
 * cells and the burst noise carry over between calls, so the block size does not change the
 * output.
 */
#include "DemoSignal.h"

#include <algorithm>
#include <cmath>

namespace qvhost {
namespace {

constexpr float kClickLevel = 0.8f;
constexpr float kPluckLevel = 0.5f;
constexpr float kBurstLevel = 0.35f;
constexpr double kPluckRingSeconds = 0.8;  // to -60 dB
constexpr double kBurstSeconds = 0.3;
constexpr double kBurstAttackSeconds = 0.005;
constexpr double kBurstDecaySeconds = 0.08;  // time constant

int64_t At(double seconds, double rate) {
    return static_cast<int64_t>(std::llround(seconds * rate));
}

}  // namespace

DemoSignal::DemoSignal(double rate) : rate_(rate), frames_(At(kSeconds, rate)) {
    for (double t : {0.10, 2.40, 2.52, 2.64}) clicks_.push_back(At(t, rate));

    struct Note {
        double time;
        double hz;
    };
    Lcg noise(0x9E3779B9u);
    for (const Note& note :
         {Note{0.50, 196.0}, Note{1.30, 293.66}, Note{1.90, 392.0}, Note{2.90, 98.0}}) {
        Pluck pluck;
        pluck.start = At(note.time, rate);
        // The loss alone is at -90 dB after these 1.2 s. The string that starts at 2.90 s would
        // run to 4.10 s, so the signal's end at 4 s cuts it first.
        pluck.stop = pluck.start + At(1.5 * kPluckRingSeconds, rate);
        // For 196 Hz at 48000 Hz this is 245 cells. A single cell would become 0 once the mean is
        // removed, hence at least two.
        const size_t period = std::max<size_t>(2, static_cast<size_t>(std::lround(rate / note.hz)));
        pluck.line.resize(period);
        // Noise through a one-pole low-pass: a pick that is not too bright. The mean is
        // removed so that the string carries no offset.
        float state = 0.0f, mean = 0.0f;
        for (float& cell : pluck.line) {
            state += 0.5f * (noise.NextBipolar() - state);
            cell = state;
            mean += state;
        }
        mean /= static_cast<float>(period);
        float peak = 1e-9f;
        for (float& cell : pluck.line) {
            cell -= mean;
            peak = std::max(peak, std::fabs(cell));
        }
        for (float& cell : pluck.line) cell *= kPluckLevel / peak;
        // Applied once per trip: 196 Hz makes 156.8 trips in 0.8 s, so a factor of about 0.957
        // multiplies up to 0.001, which is -60 dB.
        pluck.loss = static_cast<float>(std::pow(0.001, 1.0 / (kPluckRingSeconds * note.hz)));
        plucks_.push_back(std::move(pluck));
    }

    burst_start_ = At(3.40, rate);
    burst_length_ = At(kBurstSeconds, rate);
}

void DemoSignal::Generate(float* out, int32_t count) {
    const double attack = kBurstAttackSeconds * rate_;
    const double decay = kBurstDecaySeconds * rate_;
    for (int32_t n = 0; n < count; ++n, ++position_) {
        const int64_t p = position_;
        float sample = 0.0f;
        if (p >= frames_) {
            out[n] = 0.0f;
            continue;
        }
        for (int64_t click : clicks_) {
            if (p == click) sample += kClickLevel;
        }
        for (Pluck& pluck : plucks_) {
            if (p < pluck.start || p >= pluck.stop) continue;
            // One trip of a plucked string: the averaging of two neighbours dulls the tone
            // as it rings, the loss sets how long it rings.
            const size_t next = pluck.pos + 1 == pluck.line.size() ? 0 : pluck.pos + 1;
            const float value = pluck.line[pluck.pos];
            sample += value;
            pluck.line[pluck.pos] = pluck.loss * 0.5f * (value + pluck.line[next]);
            pluck.pos = next;
        }
        const int64_t b = p - burst_start_;
        if (b >= 0 && b < burst_length_) {
            const double t = static_cast<double>(b);
            // At 48000 Hz the rise takes 240 samples and the time constant is 3840, so the burst
            // stops at about exp(-3.75), or 0.023 of its level.
            const double envelope = std::min(1.0, t / attack) * std::exp(-t / decay);
            sample += kBurstLevel * static_cast<float>(envelope) * burst_noise_.NextBipolar();
        }
        out[n] = sample;
    }
}

}  // namespace qvhost
