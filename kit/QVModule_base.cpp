#include "QVModule_base.h"

#include <stdint.h>
#include <string.h>

#include <new>

#include "QVCheck.h"

namespace {
// Source name of every check in this file, and the stable line numbers hosts know them by.
constexpr const char* kSource = "QVModule_base";
constexpr int kCheckRejected7 = 91;
constexpr int kCheckRejected10 = 105;
constexpr int kCheckPins = 123;
constexpr int kCheckTimeStamp = 238;
constexpr int kCheckEventPin = 246;
}  // namespace

QVModule_base::QVModule_base(HostCallback callback, intptr_t host_value)
    : qvaudioMaster(callback), m_pins(nullptr), m_process(&DefaultProcess) {
    memset(&m_record, 0, offsetof(QVModuleRecord, sample_rate));
    m_record.magic = QV_RECORD_MAGIC;
    m_record.version = QV_RECORD_VERSION;
    m_record.host_value = host_value;
    m_record.object = this;
    m_record.dispatch = &DispatchEntry;
    m_record.process = m_process;
    m_record.event = &EventEntry;
    m_record.sample_rate = 44100.0f;
    m_record.block_size = 1024;
}

QVModule_base::~QVModule_base() {
    ReleasePins();
}

void QVModule_base::ReleasePins() {
    // delete[] runs the pins' destructors last pin first, then frees the array.
    delete[] m_pins;
    m_pins = nullptr;
    m_pinCount = 0;
    m_boundPins = 0;
}

// ---- Entries ---------------------------------------------------------------------------------

int32_t QV_CDECL QVModule_base::DispatchEntry(QVModuleRecord* record, int32_t opcode, int32_t index,
                                              int32_t value, void* ptr, float opt) {
    return static_cast<QVModule_base*>(record->object)->Dispatch(opcode, index, value, ptr, opt);
}

void QV_CDECL QVModule_base::EventEntry(void* object, const QVEvent* event) {
    static_cast<QVModule_base*>(object)->HandleEvent(event);
}

void QV_CDECL QVModule_base::DefaultProcess(void*, int32_t, int32_t) {}

// ---- Host requests ---------------------------------------------------------------------------

intptr_t QVModule_base::CallHost(int32_t opcode, int32_t index, int32_t value, void* ptr,
                                 float opt) {
    if (qvaudioMaster == nullptr) return 0;
    return qvaudioMaster(&m_record, opcode, index, value, ptr, opt);
}

uint32_t QVModule_base::SampleClock() {
    return static_cast<uint32_t>(CallHost(HOST_SAMPLE_CLOCK, 0, 0, nullptr, 0.0f));
}

void QVModule_base::SetProcessFunction(ProcessFunction process) {
    m_process = process;
    m_record.process = process;  // in place before the host hears of it
    CallHost(HOST_PROCESS_CHANGED, 0, 0, nullptr, 0.0f);
}

// ---- Dispatcher ------------------------------------------------------------------------------

int32_t QVModule_base::Dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr,
                                float opt) {
    // Unsigned, so that negative opcodes fall into the default row with everything above 12.
    switch (static_cast<uint32_t>(opcode)) {
        case OP_OPEN:
            Open();
            return 0;
        case OP_CLOSE:
            Close();
            delete this;  // the record that carried this request is gone from here on
            return 1;
        case OP_SET_SAMPLE_RATE:
            SetSampleRate(opt);
            return 0;
        case OP_SET_BLOCK_SIZE:
            SetBlockSize(value);
            return 0;
        case OP_GET_PIN_PROPERTIES:
            return GetPinProperties(index, static_cast<QVPinProperties*>(ptr)) ? 1 : 0;
        case OP_REJECTED_7:
            qv::ReportFailedCheck("false", kSource, kCheckRejected7);
            return 0;
        case OP_COMMAND_8:
            OnCommand8();
            return 0;
        case OP_REJECTED_10:
            qv::ReportFailedCheck("false", kSource, kCheckRejected10);
            return 0;
        case OP_COMMAND_12:
            OnCommand12(index, ptr);
            return 0;
        default:
            return 0;
    }
}

// ---- Default virtual operations --------------------------------------------------------------

void QVModule_base::OnPinStatus(QVPin*) {}
void QVModule_base::Close() {}
void QVModule_base::ReservedHook6(int32_t, int32_t) {}
void QVModule_base::SetSampleRate(float rate) {
    m_record.sample_rate = rate;
}
void QVModule_base::SetBlockSize(int32_t size) {
    m_record.block_size = size;
}
float QVModule_base::GetSampleRate() {
    return m_record.sample_rate;
}
int32_t QVModule_base::GetBlockSize() {
    return m_record.block_size;
}
bool QVModule_base::GetPinProperties(int32_t, QVPinProperties*) {
    return false;
}
bool QVModule_base::ReservedQuery12(int32_t) {
    return false;
}
bool QVModule_base::ReservedQuery13(int32_t) {
    return false;
}
void QVModule_base::OnCommand8() {}
void QVModule_base::OnDataEvent(uint32_t, int32_t, uint16_t) {}
void QVModule_base::OnCommand12(int32_t, void*) {}

// ---- Pins ------------------------------------------------------------------------------------

void QVModule_base::Open() {
    intptr_t answer = CallHost(HOST_PIN_COUNT, 0, 0, nullptr, 0.0f);
    int32_t count = static_cast<int32_t>(answer);
    if (count < 0) count = 0;  // a negative count is taken as no pins

    // A second Open rebuilds the pins from scratch.
    ReleasePins();
    // Guard the array's byte count: new[] must fail as a null result, never as a throw.
    if (static_cast<uintmax_t>(count) > (SIZE_MAX / 2) / sizeof(QVPin)) return;
    m_pins = new (std::nothrow) QVPin[static_cast<size_t>(count)];
    if (m_pins == nullptr) return;
    m_pinCount = count;

    QVPinProperties properties;
    int32_t i = 0;
    memset(&properties, 0, sizeof properties);
    bool declared = GetPinProperties(0, &properties);
    while (declared && i < count) {
        m_pins[i].Init(this, i, properties.datatype, properties.value_ptr);
        ++i;
        memset(&properties, 0, sizeof properties);
        declared = GetPinProperties(i, &properties);
    }

    // Further host pins repeat the last declared pin when it asks for it. Its description is
    // asked once more (index -1 when none was declared; the answer itself is not used).
    memset(&properties, 0, sizeof properties);
    GetPinProperties(i - 1, &properties);
    int32_t bound = i;
    if (properties.flags & PIN_FLAG_REPEAT_LAST) {
        for (int32_t j = i; j < count; ++j) m_pins[j].Init(this, j, properties.datatype, nullptr);
        bound = count;
    }
    m_boundPins = bound;
}

QVPin* QVModule_base::GetPin(int32_t index) {
    if (!QV_CHECK(m_pins != 0, kSource, kCheckPins)) return nullptr;
    return m_pins + index;
}

// ---- Events ----------------------------------------------------------------------------------

void QVModule_base::HandleEvent(const QVEvent* e) {
    // A late or early event is reported and then handled all the same.
    QV_CHECK(e->time_stamp == SampleClock(), kSource, kCheckTimeStamp);

    switch (e->type) {
        case EVT_PIN_STATUS: {
            // Only pins that Open bound can take a status; anything else is reported and
            // dropped rather than touching memory outside the pin array.
            intptr_t index = e->pointer;
            if (m_pins != nullptr &&
                !QV_CHECK(index >= 0 && index < m_boundPins, kSource, kCheckEventPin)) {
                return;
            }
            QVPin* pin = GetPin(static_cast<int32_t>(index));
            if (pin != nullptr) pin->OnStatusChange(e->value1);
            break;
        }
        case EVT_DATA:
            OnDataEvent(e->time_stamp, e->value1, static_cast<uint16_t>(e->value2 & 0xFFFF));
            break;
        case EVT_RUN_METHOD: {
            // The host is trusted and in-process: the address is one this module handed out.
            QVRunMethod method = reinterpret_cast<QVRunMethod>(e->pointer);
            method(this);
            break;
        }
        default:
            break;
    }
}
