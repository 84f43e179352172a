// The impulse response of a module at fixed settings, and its magnitude response on a
// logarithmic frequency axis.
#ifndef QV_QVHOST_RESPONSE_H
#define QV_QVHOST_RESPONSE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "PinSettings.h"
#include "QVHost.h"

namespace qvhost {

struct Response {
    std::string label;  ///< legend text when several responses are drawn together
    double rate = 48000.0;
    std::vector<float> impulse;  ///< output from the impulse's sample on
    std::vector<double> frequencies;
    std::vector<double> magnitude_db;
    bool noise = false;    ///< the module answered with its noise output
    bool decayed = false;  ///< recorded until it fell by 100 dB (else cut at the longest length)
};

/// Feeds a unit impulse (after a short silence, so that the module has settled its controls)
/// into a fresh instance with the settings of `plan` (which must hold no automation) and
/// records the output until it has decayed by 100 dB or `max_seconds` have passed. The
/// magnitude is taken from 0.1 Hz (from 2 / the recorded length, at most 10 Hz, when the
/// response was cut before it decayed) to half the rate.
Response MeasureResponse(const testhost::ModuleLibrary& library, const ControlPlan& plan,
                         double rate, int32_t block, double max_seconds);

/// `count` frequencies spaced evenly on a logarithmic axis from `low` to `high`.
std::vector<double> LogFrequencies(double low, double high, int count);

/// 20 log10 |H(f)| of the impulse response `impulse` at each frequency, by a direct Fourier
/// sum (floored at -200 dB).
std::vector<double> MagnitudeDb(const std::vector<float>& impulse, double rate,
                                const std::vector<double>& frequencies);

}  // namespace qvhost

#endif  // QV_QVHOST_RESPONSE_H
