#include "QVPin.h"

#include "QVModule_base.h"

void QVPin::Init(QVModule_base* module, int32_t index, int32_t datatype, void* value_ptr) {
    m_module = module;
    m_index = index;
    m_datatype = datatype;
    m_value_ptr = value_ptr;
    m_status = PIN_STATIC;
    m_storage.buffer = nullptr;
    m_storage.word = 0;
    if (value_ptr != nullptr) return;  // the module's variable belongs to the host

    switch (datatype) {
        case DT_CHOICE:
            m_storage.choice = 0;
            m_value_ptr = &m_storage;
            break;
        case DT_FLAG:
            m_storage.flag = 0;
            m_value_ptr = &m_storage;
            break;
        case DT_FSAMPLE:
            // Asked once: a pin's binding never changes after Open.
            m_storage.buffer = reinterpret_cast<float*>(
                module->CallHost(HOST_PIN_BUFFER, index, 0, nullptr, 0.0f));
            m_value_ptr = &m_storage;
            break;
        case DT_WORD32:
            m_storage.word = 0;
            m_value_ptr = &m_storage;
            break;
        default:
            break;  // no storage for other data types
    }
}

void QVPin::TransmitStatus(uint32_t clock, int32_t status) {
    // The clock travels as an integer in the pointer-sized slot.
    m_module->CallHost(HOST_PIN_STATUS, m_index, status,
                       reinterpret_cast<void*>(static_cast<uintptr_t>(clock)), 0.0f);
}

void QVPin::OnStatusChange(int32_t status) {
    m_status = status;
    m_module->OnPinStatus(this);
    if (status == PIN_ONE_SHOT) m_status = PIN_STATIC;
}
