// Steps that render and plot share: the memory check before any instance is made, and the
// responses drawn into a picture.
#ifndef QV_QVHOST_RENDERSTEPS_H
#define QV_QVHOST_RENDERSTEPS_H

#include <stdint.h>

#include <vector>

#include "ModuleInfo.h"
#include "PinSettings.h"
#include "Response.h"
#include "SafeFile.h"

namespace qvhost {

/// Refuses (ToolError) settings that would make `channels` instances hold more than `limit`
/// bytes, before any of them is created for the render (one is opened to measure).
void CheckMemory(const LoadedModule& module, const ControlPlan& plan, double rate, int32_t block,
                 int channels, uint64_t limit);

/// The responses to draw for a render: one at the fixed settings, or, with automation, one at
/// each of up to four breakpoint times (the first, the last and some between).
std::vector<Response> RenderResponses(const LoadedModule& module, const ControlPlan& plan,
                                      double rate, int32_t block);

/// Notes the responses that are noise, then draws `responses` into `output` under the
/// module's name and rate, with the settings of `plan` below.
void DrawResponses(TempOutput& output, const LoadedModule& module, const ControlPlan& plan,
                   double rate, const std::vector<Response>& responses);

}  // namespace qvhost

#endif  // QV_QVHOST_RENDERSTEPS_H
