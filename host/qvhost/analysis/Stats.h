// The middle of a set of measured times, in the two forms the tool reports.
#ifndef QV_QVHOST_STATS_H
#define QV_QVHOST_STATS_H

#include <algorithm>
#include <vector>

namespace qvhost {

/// The median of `values`: the middle value, or the mean of the two middle values for an even
/// count (0 for none). What `bench` reports.
inline double Median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

/// The upper median of `values`: the middle value, or the upper of the two middle values for
/// an even count (0 for none). Always one of the measured values, which is what the validator's
/// timing checks quote.
inline double UpperMedian(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace qvhost

#endif  // QV_QVHOST_STATS_H
