// What the files of the "process" checks share. CheckProcess.cpp holds the checks of processing
// under every configuration a host may choose (empty blocks, rates, block partitions, other
// instances, automation, one long run) and registers the whole theme; CheckRealTime.cpp times
// the calls against the block's duration; CheckThreads.cpp runs two instances on two threads at
// once.
#ifndef QV_VALIDATE_PROCESSCHECKS_H
#define QV_VALIDATE_PROCESSCHECKS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "Checks.h"

namespace qvhost::validate {

/// Choice settings to sweep: each value of each stream choice pin in turn (the others at their
/// defaults); one empty setting when there is none.
std::vector<std::vector<std::pair<int32_t, int16_t>>> ChoiceSweep(const PinModel& model);

/// The pins and values of a choice setting, for a configuration's label: ", Mode = 2".
std::string ChoiceText(const PinModel& model,
                       const std::vector<std::pair<int32_t, int16_t>>& choices);

/// "sample 1234 of "Out" differs (0.25 vs 0.5)"
std::string DifferenceText(const PinModel& model, const Output& a, const Output& b, size_t stream,
                           size_t sample);

/// process.real-time (CheckRealTime.cpp).
void RealTimeCheck(Context& context, const char* name, Random& rng);

/// process.threads (CheckThreads.cpp).
void ThreadsCheck(Context& context, const char* name, Random& rng);

}  // namespace qvhost::validate

#endif  // QV_VALIDATE_PROCESSCHECKS_H
