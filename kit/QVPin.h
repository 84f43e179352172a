// One pin on the module's side.
#ifndef QV_PIN_H
#define QV_PIN_H

#include <stdint.h>

#include "QVTypes.h"

class QVModule_base;

/// A module's connection to the host's patch. Pins are created and bound by
/// QVModule_base::Open and live until the module is destroyed. A pin owns neither the module's
/// variable nor the host's sample buffer.
///
/// Threads: every operation runs on the host thread that called the module's entry; calls for
/// one instance never overlap (the host's duty), so nothing here is guarded.
class QVPin {
public:
    QVPin() = default;
    virtual ~QVPin() = default;

    QVPin(const QVPin&) = delete;
    QVPin& operator=(const QVPin&) = delete;

    /// Binds the pin. Called only by QVModule_base::Open. With a null `value_ptr` the pin uses
    /// its own storage; a DT_FSAMPLE pin then asks the host for its buffer (HOST_PIN_BUFFER)
    /// once, here.
    void Init(QVModule_base* module, int32_t index, int32_t datatype, void* value_ptr);

    /// Tells the host that this pin has `status` from sample clock `clock` on
    /// (HOST_PIN_STATUS). Does not change m_status.
    void TransmitStatus(uint32_t clock, int32_t status);

    /// Takes a status from the host and notifies the module (OnPinStatus). PIN_ONE_SHOT lasts
    /// only for that notification and falls back to PIN_STATIC afterwards.
    void OnStatusChange(int32_t status);

    /// Where the pin's value lives: the module's variable, the pin's own storage, or null for
    /// data types that get no storage. Fixed at Open.
    void* ValuePtr() const { return m_value_ptr; }
    QVModule_base* Module() const { return m_module; }
    int32_t Index() const { return m_index; }
    int32_t Status() const { return m_status; }
    int32_t Datatype() const { return m_datatype; }

private:
    void* m_value_ptr = nullptr;
    QVModule_base* m_module = nullptr;
    int32_t m_index = 0;
    int32_t m_status = PIN_STATIC;
    int32_t m_datatype = 0;
    /// The pin's own storage: a 16-bit choice value, an 8-bit flag, a sample-buffer address or a
    /// 32-bit value according to m_datatype. Pointer-sized so it can hold a buffer address.
    union Storage {
        int16_t choice;
        uint8_t flag;
        float* buffer;
        uint32_t word;
    } m_storage{};
};

#endif  // QV_PIN_H
