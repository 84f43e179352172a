// Counting the heap calls made while the process entry runs: the browser build replaces the C
// library's allocator entries with ones that count every call made between EnterRun and
// LeaveRun (which nest) and then hand it to the allocator underneath.
#ifndef QV_WEB_ALLOCATION_COUNT_H
#define QV_WEB_ALLOCATION_COUNT_H

#include <stdint.h>

namespace qvweb {

void EnterRun();
void LeaveRun();
/// Allocations and frees (of any kind) counted between EnterRun and LeaveRun so far.
uint32_t RunAllocations();

}  // namespace qvweb

#endif  // QV_WEB_ALLOCATION_COUNT_H
