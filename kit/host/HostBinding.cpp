// The host's side of the binary interface of HostBinding.h.
#include "HostBinding.h"

#include <string.h>

namespace qvbind {

intptr_t AnswerRequest(HostAnswers& host, int32_t opcode, int32_t index) {
    switch (opcode) {
        case HOST_PIN_COUNT:
            return host.PinCount();
        case HOST_SAMPLE_CLOCK:
            return static_cast<intptr_t>(host.SampleClock());
        case HOST_PIN_BUFFER:
            return reinterpret_cast<intptr_t>(host.PinBuffer(index));
        default:
            return 0;  // a pin's status, a new process function: nothing to answer
    }
}

bool DescribePin(QVModuleRecord* record, int32_t index, QVPinProperties* pin) {
    memset(pin, 0, sizeof *pin);
    return record->dispatch(record, OP_GET_PIN_PROPERTIES, index, 0, pin, 0.0f) != 0;
}

void BindSampleBuffer(void* variable, float* buffer) {
    // Written byte-wise: the variable is a float* inside the module object, of no known alignment.
    memcpy(variable, &buffer, sizeof buffer);
}

bool WriteSetting(void* variable, int32_t datatype, uint32_t value) {
    switch (datatype) {
        case DT_CHOICE: {
            const uint16_t choice = static_cast<uint16_t>(value);
            memcpy(variable, &choice, sizeof choice);
            return true;
        }
        case DT_FLAG: {
            const uint8_t flag = static_cast<uint8_t>(value);
            memcpy(variable, &flag, sizeof flag);
            return true;
        }
        case DT_WORD32:
            memcpy(variable, &value, sizeof value);
            return true;
        default:
            return false;
    }
}

QVEvent PinStatusEvent(uint32_t clock, int32_t pin, int32_t status) {
    return QVEvent{clock, EVT_PIN_STATUS, status, 0, pin, 0};
}

}  // namespace qvbind
