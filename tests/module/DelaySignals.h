// Deterministic test signals for the delay: the same numbers on every target.
//
// Everything here is integer arithmetic plus exact float scalings, never the math library, whose
// results may differ between the 64-bit and the 32-bit runtime. A scenario is a list of host
// samples (the ten float pins) plus the setting changes that take effect before given samples.
#ifndef TAPWEAVE_TESTS_DELAY_SIGNALS_H
#define TAPWEAVE_TESTS_DELAY_SIGNALS_H

#include <stdint.h>
#include <string.h>

#include <limits>
#include <vector>

#include "ReferenceDelay.h"

namespace tapweave_test {

/// splitmix64: small, fast and fully specified.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    /// Uniform over [0, n).
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>((Next() >> 32) % n); }
    /// Uniform over [0, 1) in steps of 2^-24: exact in float.
    float Unit() { return static_cast<float>(Next() >> 40) * 0x1p-24f; }
    /// Uniform over [lo, hi).
    float Range(float lo, float hi) {
        return static_cast<float>(lo + static_cast<double>(hi - lo) * Unit());
    }
    bool Chance(uint32_t percent) { return Below(100) < percent; }

private:
    uint64_t state_;
};

inline uint32_t FloatBits(float x) {
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits;
}

/// Equal as bit patterns, or both not a number (the sign of a NaN is not part of the contract).
inline bool SameFloat(float a, float b) {
    return FloatBits(a) == FloatBits(b) || (a != a && b != b);
}

/// 64-bit FNV-1a over the bit patterns of `samples`.
inline uint64_t HashFloats(const std::vector<float>& samples,
                           uint64_t hash = 0xCBF29CE484222325ull) {
    for (float x : samples) {
        uint32_t bits = FloatBits(x);
        for (int b = 0; b < 4; ++b) {
            hash ^= (bits >> (8 * b)) & 0xFFu;
            hash *= 0x100000001B3ull;
        }
    }
    return hash;
}

/// A setting change that takes effect before sample `at`.
struct SettingChange {
    int32_t at = 0;
    Settings settings;
};

/// What to feed the delay: samples, the settings at Open, and changes along the way.
struct Scenario {
    float sampleRate = 44100.0f;
    Settings initial;
    std::vector<PinSample> samples;
    std::vector<SettingChange> changes;  ///< ascending `at`
};

/// A scenario of `frames` samples where every pin keeps the values of `pins`.
inline Scenario SteadyScenario(int32_t frames, const PinSample& pins, const Settings& settings,
                               float sampleRate = 44100.0f) {
    Scenario s;
    s.sampleRate = sampleRate;
    s.initial = settings;
    s.samples.assign(static_cast<size_t>(frames), pins);
    return s;
}

/// Sets "In" to an impulse of `height` at `at` and silence elsewhere.
inline void Impulse(Scenario& s, int32_t at, float height = 1.0f) {
    for (auto& p : s.samples) p.in = 0.0f;
    s.samples[static_cast<size_t>(at)].in = height;
}

/// How wild a random scenario may get.
struct RandomOptions {
    int32_t frames = 2000;
    bool changeOversample = true;  ///< factor changes (including a factor of 0)
    int16_t maxOversample = 8;
    bool oddValues = true;  ///< NaN, infinities, negative and out-of-range pin values
    bool lowRates = true;   ///< sample rates down to 1000 Hz (short lines that wrap)
};

/// A random but reproducible scenario: noise and impulses on "In", L values that stay, jump or
/// glide every sample, taps switching on and off, feedback and damping changes, and setting
/// changes at random samples.
inline Scenario RandomScenario(uint64_t seed, const RandomOptions& options = RandomOptions()) {
    Rng rng(seed);
    Scenario s;
    const float rates[] = {44100.0f, 48000.0f, 8000.0f, 2205.0f, 1000.0f};
    s.sampleRate = rates[rng.Below(options.lowRates ? 5 : 2)];
    const int16_t factors[] = {1, 2, 4, 8, 16};
    auto randomFactor = [&]() -> int16_t {
        int16_t f;
        do {
            f = factors[rng.Below(5)];
        } while (f > options.maxOversample);
        return f;
    };
    s.initial.oversample = randomFactor();
    s.initial.polarity = static_cast<int16_t>(rng.Below(2));
    s.initial.mode = static_cast<int16_t>(rng.Below(2));
    s.initial.scale = static_cast<int16_t>(rng.Below(2));

    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The longest L that stays within the line: one second in either unit.
    auto randomLength = [&](int16_t scale) -> float {
        const float longest = scale == 0 ? 616.0f : 100.0f;
        if (options.oddValues && rng.Chance(4)) {
            const float odd[] = {0.0f, -1.0f, 2.5f * longest, nan, inf, -inf, 1e30f};
            return odd[rng.Below(7)];
        }
        // Mostly short taps, so that the echoes come back within the scenario.
        return rng.Range(0.0f, rng.Chance(80) ? longest / 50.0f : longest * 1.1f);
    };

    Settings current = s.initial;
    PinSample pins;
    for (int k = 0; k < 3; ++k) {
        pins.length[k] = randomLength(current.scale);
        pins.mix[k] = rng.Chance(80) ? rng.Range(0.1f, 1.5f) : 0.0f;
    }
    pins.feedback = rng.Range(0.0f, 0.1f);
    pins.damping = rng.Chance(50) ? 0.0f : rng.Range(0.0f, 1.0f);
    float glide[3] = {0.0f, 0.0f, 0.0f};
    int32_t noiseUntil = 0;

    s.samples.reserve(static_cast<size_t>(options.frames));
    for (int32_t n = 0; n < options.frames; ++n) {
        // Setting changes, now and then.
        if (n > 0 && rng.Chance(1)) {
            Settings next = current;
            switch (rng.Below(4)) {
                case 0:
                    if (options.changeOversample) {
                        next.oversample = rng.Chance(10) ? 0 : randomFactor();
                    }
                    break;
                case 1:
                    next.polarity = static_cast<int16_t>(rng.Below(2));
                    break;
                case 2:
                    next.mode = static_cast<int16_t>(rng.Below(2));
                    break;
                default:
                    next.scale = static_cast<int16_t>(rng.Below(2));
                    break;
            }
            s.changes.push_back({n, next});
            current = next;
        }
        // "In": bursts of noise, impulses, silence.
        if (rng.Chance(2)) noiseUntil = n + static_cast<int32_t>(rng.Below(200));
        pins.in = n < noiseUntil ? rng.Range(-1.0f, 1.0f) : (rng.Chance(1) ? 1.0f : 0.0f);
        for (int k = 0; k < 3; ++k) {
            if (rng.Chance(1)) {
                pins.length[k] = randomLength(current.scale);
                glide[k] = 0.0f;
            } else if (rng.Chance(1)) {
                glide[k] = rng.Range(-0.02f, 0.02f);  // a new L value in every sample
            }
            if (glide[k] != 0.0f) {
                pins.length[k] = static_cast<float>(static_cast<double>(pins.length[k]) + glide[k]);
            }
            if (rng.Chance(1)) {
                const float mixes[] = {0.0f, -0.5f, 1.0f, 0.7f, nan};
                pins.mix[k] = mixes[rng.Below(options.oddValues ? 5 : 4)];
            }
        }
        if (rng.Chance(1)) pins.feedback = rng.Chance(20) ? 0.1f : rng.Range(0.0f, 0.1f);
        if (rng.Chance(1)) {
            if (options.oddValues && rng.Chance(10)) {
                const float odd[] = {nan, inf, -inf, 1.5f, -0.3f};
                pins.damping = odd[rng.Below(5)];
            } else {
                pins.damping = rng.Chance(30) ? 0.0f : rng.Range(0.0f, 1.0f);
            }
        }
        s.samples.push_back(pins);
    }
    return s;
}

/// The fixed scenarios whose output bits every target must reproduce: multitap and
/// independent, factors 1 and 4, damping, feedback near 1, modulated L, a factor change, taps
/// switching. Short, so that the emulated 32-bit run stays quick.
inline std::vector<Scenario> IdentityScenarios() {
    std::vector<Scenario> list;
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        RandomOptions options;
        options.frames = 1500;
        options.maxOversample = 4;
        options.lowRates = false;
        Scenario s = RandomScenario(seed * 7919u, options);
        // Cover both modes and both factors whatever the draw gave.
        s.initial.mode = static_cast<int16_t>(seed % 2);
        s.initial.oversample = seed <= 3 ? 1 : 4;
        for (auto& c : s.changes) c.settings.mode = static_cast<int16_t>((seed + c.at) % 2);
        list.push_back(s);
    }
    // Bad samples: a NaN and an infinite input, then a loop driven past unity and turned down,
    // in each mode. Lines, sums and tap values must never keep a NaN or an infinity.
    for (int16_t mode = 0; mode < 2; ++mode) {
        PinSample pins;
        pins.length[0] = 0.2f;
        pins.feedback = 0.0f;
        pins.damping = mode == 0 ? 0.0f : 0.02f;
        Settings settings;
        settings.mode = mode;
        Scenario s = SteadyScenario(900, pins, settings);
        Rng rng(40 + static_cast<uint64_t>(mode));
        for (size_t n = 0; n < 600; ++n) s.samples[n].in = rng.Range(-0.5f, 0.5f);
        s.samples[50].in = std::numeric_limits<float>::quiet_NaN();
        s.samples[90].in = -std::numeric_limits<float>::infinity();
        for (size_t n = 150; n < 600; ++n) s.samples[n].feedback = 1.0f;
        for (size_t n = 600; n < 900; ++n) s.samples[n].feedback = 0.005f;
        list.push_back(s);
    }
    return list;
}

/// Runs `scenario` through the reference, as "Out" would show it. `noise` (optional) marks the
/// samples that were noise output.
inline std::vector<float> ReferenceRender(const Scenario& scenario,
                                          std::vector<bool>* noise = nullptr) {
    ReferenceDelay ref(scenario.sampleRate, scenario.initial.oversample);
    Settings settings = scenario.initial;
    size_t change = 0;
    std::vector<float> out;
    out.reserve(scenario.samples.size());
    if (noise != nullptr) noise->clear();
    for (size_t n = 0; n < scenario.samples.size(); ++n) {
        while (change < scenario.changes.size() &&
               scenario.changes[change].at == static_cast<int32_t>(n)) {
            settings = scenario.changes[change++].settings;
        }
        out.push_back(ref.Process(scenario.samples[n], settings));
        if (noise != nullptr) noise->push_back(ref.LastWasNoise());
    }
    return out;
}

}  // namespace tapweave_test

#endif  // TAPWEAVE_TESTS_DELAY_SIGNALS_H
