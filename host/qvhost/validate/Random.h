// A small, fully specified pseudo-random generator, so that a seed reproduces a validation run
// on every platform and standard library (the <random> distributions are not specified
// bit-exactly).
#ifndef QV_VALIDATE_RANDOM_H
#define QV_VALIDATE_RANDOM_H

#include <stdint.h>

#include <string>

namespace qvhost::validate {

class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    /// A generator for one named part of a run: the same seed and name always give the same
    /// sequence, whatever else the run does.
    Random(uint64_t seed, const std::string& name) : state_(seed) {
        for (unsigned char c : name) state_ = (state_ ^ c) * 0x100000001B3ull;
        Next();
    }

    /// splitmix64
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    /// Uniform over [0, 1).
    double Unit() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
    /// Uniform over [lo, hi].
    double Uniform(double lo, double hi) { return lo + (hi - lo) * Unit(); }
    /// Uniform integer over [lo, hi] (inclusive).
    int64_t Int(int64_t lo, int64_t hi) {
        if (hi <= lo) return lo;
        return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
    }
    bool Chance(double p) { return Unit() < p; }

private:
    uint64_t state_;
};

}  // namespace qvhost::validate

#endif  // QV_VALIDATE_RANDOM_H
