// The host's side of the binary interface, written once for every host of the project: the test
// host (and with it qvhost's render engine and the validator's rig) and the LV2 adapter.
//
// - Answering the module's requests: the pin count, the sample clock and a pin's buffer, from
//   whatever the host keeps for the instance (HostAnswers); every other request is answered 0.
// - Binding pins: a sample pin's variable takes the address of its buffer, a setting pin's
//   variable its value at the width of its data type (16 bits for a choice, 8 for a flag, 32 for
//   a word). A variable of another data type is left alone: its width is unknown.
// - Reading descriptions: one pin at a time, each from a record cleared to zero, so that the
//   fields a module leaves unset read as zero and null.
//
// Real time: nothing here allocates, locks or makes a system call (the LV2 adapter answers
// requests and writes settings from its host's audio thread).
#ifndef QV_HOSTBIND_HOST_BINDING_H
#define QV_HOSTBIND_HOST_BINDING_H

#include <stdint.h>

#include "QVTypes.h"

namespace qvbind {

/// What a host keeps for one module instance, as its requests need it.
class HostAnswers {
public:
    /// HOST_PIN_COUNT: the pins the host holds for the instance.
    virtual int32_t PinCount() = 0;
    /// HOST_SAMPLE_CLOCK: the host's sample clock.
    virtual uint32_t SampleClock() = 0;
    /// HOST_PIN_BUFFER: the buffer of pin `index`, or null when the host has none for it.
    virtual float* PinBuffer(int32_t index) = 0;

protected:
    ~HostAnswers() = default;
};

/// The answer to one host request of an instance whose host keeps `host`.
intptr_t AnswerRequest(HostAnswers& host, int32_t opcode, int32_t index);

/// Asks `record` for the description of pin `index` into `pin`, cleared to zero first. True
/// when the module answered for that pin.
bool DescribePin(QVModuleRecord* record, int32_t index, QVPinProperties* pin);

/// Writes a buffer's address into a DT_FSAMPLE pin's variable.
void BindSampleBuffer(void* variable, float* buffer);
/// Writes `value` into a setting pin's variable: its low 16 bits for DT_CHOICE, its low 8 bits
/// for DT_FLAG, all 32 for DT_WORD32. False, with nothing written, for any other data type.
bool WriteSetting(void* variable, int32_t datatype, uint32_t value);

/// A pin-status event: pin `pin` has `status` from sample clock `clock` on.
QVEvent PinStatusEvent(uint32_t clock, int32_t pin, int32_t status);

}  // namespace qvbind

#endif  // QV_HOSTBIND_HOST_BINDING_H
