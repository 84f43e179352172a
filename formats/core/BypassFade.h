// The bypass crossfade shared by every plug-in format: the module's output and the dry input
// blended by a gain that moves toward its target (1 processing, 0 bypassed) by one step a
// frame, a straight line of kSeconds from one end to the other.
//
// Every frame is decided on its own: while the gain is 1 the module's output passes untouched,
// while it is 0 the main output is the dry input itself (and every other output is +0), and only
// frames inside the fade blend the two. So the output does not depend on how the host splits its
// runs, whatever the signal holds (±inf, NaN, −0 included), and a bypass that is on and stays on
// gives the input back bit for bit.
//
// Real time: nothing here allocates, locks or makes a system call.
#ifndef QV_CORE_BYPASS_FADE_H
#define QV_CORE_BYPASS_FADE_H

#include <stdint.h>

namespace qvcore {

class BypassFade {
public:
    /// The fade's length in seconds.
    static constexpr double kSeconds = 0.005;

    /// The step for `rate` frames a second, the gain at rest at `processing`.
    void Reset(double rate, bool processing);
    /// Sets the gain at rest at `processing` (a fresh activation: no fade).
    void Settle(bool processing) { gain_ = processing ? 1.0f : 0.0f; }

    /// True when `frames` frames toward `processing` would leave every output untouched.
    bool Untouched(bool processing) const { return processing && gain_ == 1.0f; }

    /// Blends `frames` frames of the main output `out` with `dry` toward `processing`, and moves
    /// the gain on.
    void Main(float* out, const float* dry, int32_t frames, bool processing);
    /// Fades another output toward silence over the same frames as the last Main call, without
    /// moving the gain: call it before Main for those frames.
    void Other(float* out, int32_t frames, bool processing) const;

    float Gain() const { return gain_; }

private:
    float Next(float gain, float target) const;

    float gain_ = 1.0f;
    float step_ = 1.0f;
};

}  // namespace qvcore

#endif  // QV_CORE_BYPASS_FADE_H
