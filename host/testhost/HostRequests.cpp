// The host callback of every HostInstance: which instance a request belongs to, recording it,
// and the host's answers (pin count, sample clock, pin buffers).
#include <algorithm>
#include <atomic>

#include "HostInstance.h"
#include "HostScopes.h"
#include "InstanceRegistry.h"

namespace testhost {
namespace {

// Shared by all threads that call back, hence atomic; it is only a tally, so relaxed order is
// enough.
std::atomic<size_t> g_unattributed{0};

}  // namespace

intptr_t QV_CDECL QV_HOST_ENTRY HostInstance::Callback(QVModuleRecord* record, int32_t opcode,
                                                       int32_t index, int32_t value, void* ptr,
                                                       float opt) {
    // Opened before anything is recorded, so the growth of requests_ stays out of the allocation
    // watch; it lasts until the answer is returned.
    HostSide host_side;
    HostInstance* self = CurrentInstance();
    // The thread's own call wins over the record, so a wrong record cannot misfile a request; the
    // registry decides only when no call is open on this thread.
    if (self == nullptr) self = InstanceOfRecord(record);
    if (self == nullptr) {
        g_unattributed.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    HostRequest request;
    request.record = record;
    request.opcode = opcode;
    request.index = index;
    request.value = value;
    request.ptr = reinterpret_cast<intptr_t>(ptr);
    request.opt = opt;
    self->requests_.push_back(request);
    intptr_t answer = 0;
    if (self->answer_override && self->answer_override(request, &answer)) return answer;
    return qvbind::AnswerRequest(*self, opcode, index);
}

int32_t HostInstance::PinCount() {
    // A negative option leaves the count to the pin list, while 0 is a real answer.
    return options_.pin_count >= 0 ? options_.pin_count : static_cast<int32_t>(pins_.size());
}

size_t HostInstance::CountRequests(int32_t opcode) const {
    return static_cast<size_t>(
        std::count_if(requests_.begin(), requests_.end(),
                      [opcode](const HostRequest& r) { return r.opcode == opcode; }));
}

size_t HostInstance::UnattributedRequests() {
    return g_unattributed.load(std::memory_order_relaxed);
}

}  // namespace testhost
