// The binary interface between a modular host and a module library (.qvp).
//
// Everything in this header is shared by both sides: the host reads and writes these records,
// the module fills them. Nothing here knows any particular module.
//
// Layout rule
// -----------
// The records are defined for a 32-bit process: little-endian, pointers and 32-bit integers
// four bytes wide, no gaps. The static_asserts at the end of this file pin every offset and
// size on every 32-bit target (i386 Linux and 32-bit Windows).
//
// The same declarations compile on 64-bit targets (the native development build) with one rule:
// every field that holds an address is pointer-sized (the texts, `object`, the three entries,
// `value_ptr`, `host_value`, the event's `pointer` and `next`, the callback's `ptr`), every other
// field keeps its exact width, and the compiler's natural alignment applies. A 64-bit build is
// a development convenience; the 32-bit layout is the contract.
//
// Calling convention
// ------------------
// Every function that crosses the boundary (the two exports, the three record entries and the
// host callback) is cdecl: arguments on the stack, last pushed first, the caller removes them.
// QV_CDECL spells that out on 32-bit x86 and is empty elsewhere, where the platform has only one
// C calling convention.
//
// Entry tags
// ----------
// Every export, record entry, dispatcher request (OP_*) and host request (HOST_*) below, and every
// operation of QVModule_base, carries three tags: who may call it, what it may do, and how long
// its pointers stay valid.
//
//   [thread: setup]    a host thread off the audio path, while the instance is not processing:
//                      makeModule, OP_OPEN, OP_CLOSE and what they call.
//   [thread: process]  the host's audio path: the process and event entries and what they call.
//                      Bounded time: no locks, no waiting, no I/O.
//   [thread: any]      either of the two; such an entry must keep to the rules of process.
//   [thread: never]    not to be called: the kit never calls it and a host must not send it.
//   [alloc: yes]       the callee may allocate and free memory.
//   [alloc: no]        it must not (it may run on the audio path).
//   [alloc: rebuild]   no, except a module's rebuild of its buffers when a setting that sizes them
//                      (an oversampling factor, say) is seen to have changed.
//   [pointers: ...]    how long the addresses passed in or handed out stay valid: "call" (until
//                      the call returns), "until OP_CLOSE" (the instance's life), "library" (while
//                      the library is loaded), "none" (no address crosses).
//
// For a host request (module to host) the tags say where the module may make it and whether the
// host may allocate while it answers. Whatever the thread, calls for one instance never overlap:
// nothing in an instance is guarded, and OP_CLOSE destroys it (see QVModule_base.h).
#ifndef QV_TYPES_H
#define QV_TYPES_H

#include <stddef.h>
#include <stdint.h>

#if defined(__i386__) || defined(_M_IX86)
#define QV_CDECL __attribute__((cdecl))
#else
#define QV_CDECL
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------------
// Library descriptor
// ---------------------------------------------------------------------------------------------

/// Kit version written into QVModuleProperties::sdk_version by every getModuleProperties call.
#define QV_SDK_VERSION 2050

/// Filled by getModuleProperties. The host allocates it (at least 24 bytes) and passes it in;
/// the module writes only `name`, `id`, `about` (module index 0) and `sdk_version` (always).
/// [pointers: the record itself call; its texts library]
typedef struct QVModuleProperties {
    const char* name;     ///< display name; constant text of the library
    const char* id;       ///< unique identifier; constant text of the library
    const char* about;    ///< about text; constant text of the library
    uint32_t reserved1;   ///< never written by the module
    uint32_t reserved2;   ///< never written by the module
    int32_t sdk_version;  ///< QV_SDK_VERSION
} QVModuleProperties;

// ---------------------------------------------------------------------------------------------
// Instance record, entries and host callback
// ---------------------------------------------------------------------------------------------

struct QVModuleRecord;
struct QVEvent;

/// Magic of an instance record: 'QVPL' as a multi-character constant, so the bytes in memory
/// read L, P, V, Q.
#define QV_RECORD_MAGIC                                                                \
    ((uint32_t)(((uint32_t)'Q' << 24) | ((uint32_t)'V' << 16) | ((uint32_t)'P' << 8) | \
                (uint32_t)'L'))
#define QV_RECORD_VERSION 1

/// The host's function. `record` is the instance record that makeModule returned. The result
/// is a count, a clock value or an address depending on the request, hence pointer-sized.
/// Called by the module on the thread of the host's current call into the instance; the tags of
/// each HOST_* request say in which of those calls. [pointers: `record` until OP_CLOSE]
typedef intptr_t(QV_CDECL* HostCallback)(struct QVModuleRecord* record, int32_t opcode,
                                         int32_t index, int32_t value, void* ptr, float opt);

/// The record's dispatch entry: numbered requests from the host (OP_*), called with the
/// record's own address. [thread, alloc: those of the request] [pointers: `record` until
/// OP_CLOSE; `ptr` as the request says]
typedef int32_t(QV_CDECL* QVDispatchFunction)(struct QVModuleRecord* record, int32_t opcode,
                                              int32_t index, int32_t value, void* ptr, float opt);

/// The record's process entry: called once per block with the record's `object`; the block is
/// [buffer_offset, buffer_offset + sample_frames) of every pin buffer.
/// [thread: process] [alloc: rebuild] [pointers: `object` until OP_CLOSE; a pin buffer until the
/// host writes another address into the pin's variable]
typedef void(QV_CDECL* ProcessFunction)(void* object, int32_t buffer_offset, int32_t sample_frames);

/// The record's event entry: called with the record's `object` and a host-owned event, while
/// the host's sample clock equals the event's time stamp.
/// [thread: process] [alloc: no] [pointers: `object` until OP_CLOSE; `event` call]
typedef void(QV_CDECL* QVEventFunction)(void* object, const struct QVEvent* event);

/// The one structure of an instance whose layout the host knows. 56 bytes on 32-bit targets.
/// [pointers: the record and `object` until OP_CLOSE; after it the host touches neither]
typedef struct QVModuleRecord {
    uint32_t magic;               ///< QV_RECORD_MAGIC
    int32_t version;              ///< QV_RECORD_VERSION
    intptr_t host_value;          ///< the host's value given to makeModule; never read
    void* object;                 ///< the module object; first argument of process and event
    uint32_t reserved0;           ///< 0
    QVDispatchFunction dispatch;  ///< fixed for the life of the instance
    ProcessFunction process;      ///< replaced when the module selects its process function
    QVEventFunction event;        ///< fixed for the life of the instance
    uint32_t reserved[4];         ///< 0
    float sample_rate;            ///< samples per second, 44100 at construction
    int32_t block_size;           ///< samples per block, 1024 at construction
} QVModuleRecord;

// Requests from the module to the host (HostCallback opcodes).
enum {
    /// index: pin, value: status, ptr: sample clock as an integer; the answer is ignored.
    /// [thread: any] [alloc: no] [pointers: none]
    HOST_PIN_STATUS = 0,
    /// answer: the host's sample clock (unsigned 32-bit).
    /// [thread: any] [alloc: no] [pointers: none]
    HOST_SAMPLE_CLOCK = 3,
    /// index: pin; answer: address of the pin's float buffer, asked once when the pins are made.
    /// [thread: setup] [alloc: yes] [pointers: the buffer until OP_CLOSE]
    HOST_PIN_BUFFER = 7,
    /// answer: number of pins the host holds for the instance.
    /// [thread: setup] [alloc: yes] [pointers: none]
    HOST_PIN_COUNT = 14,
    /// the record's process entry has been replaced (the record already holds the new one).
    /// [thread: setup] [alloc: yes] [pointers: none]
    HOST_PROCESS_CHANGED = 22,
};

// Requests from the host to the module (dispatch opcodes). Any other opcode answers 0 and does
// nothing. [thread: any] [alloc: no] [pointers: none] for those.
enum {
    /// Open(): the module's buffers and process function, then the pins; answers 0.
    /// [thread: setup] [alloc: yes] [pointers: none in; the pins until OP_CLOSE]
    OP_OPEN = 0,
    /// Close, then destroy; answers 1, when the record is already gone.
    /// [thread: setup] [alloc: yes] [pointers: ends every address of the instance]
    OP_CLOSE = 1,
    /// rate in `opt`, stored in the record only; answers 0.
    /// [thread: any] [alloc: no] [pointers: none]
    OP_SET_SAMPLE_RATE = 2,
    /// size in `value`, stored in the record only; answers 0.
    /// [thread: any] [alloc: no] [pointers: none]
    OP_SET_BLOCK_SIZE = 3,
    /// index: pin, ptr: QVPinProperties*; answers 1 or 0.
    /// [thread: any] [alloc: no] [pointers: `ptr` call; texts written library; `value_ptr`
    /// written until OP_CLOSE]
    OP_GET_PIN_PROPERTIES = 6,
    /// must not be sent; reported as a failed check, answers 0.
    /// [thread: never] [alloc: no] [pointers: none]
    OP_REJECTED_7 = 7,
    /// OnCommand8; answers 0. [thread: any] [alloc: no] [pointers: none]
    OP_COMMAND_8 = 8,
    /// must not be sent; reported as a failed check, answers 0.
    /// [thread: never] [alloc: no] [pointers: none]
    OP_REJECTED_10 = 10,
    /// OnCommand12(index, ptr); answers 0. [thread: any] [alloc: no] [pointers: `ptr` call]
    OP_COMMAND_12 = 12,
};

// makeModule `type` for a sound-processing instance, the only kind this kit creates.
#define QV_MODULE_TYPE_PROCESS 1

// ---------------------------------------------------------------------------------------------
// Pins
// ---------------------------------------------------------------------------------------------

enum { DIR_IN = 0, DIR_OUT = 1, DIR_SETTING = 3 };

enum {
    DT_CHOICE = 0,   ///< module variable: int16 value of the chosen item
    DT_FLAG = 4,     ///< module variable: 8-bit value
    DT_FSAMPLE = 5,  ///< module variable: float* to the pin's sample buffer
    DT_WORD32 = 6,   ///< module variable: 32-bit value
};

enum {
    PIN_FLAG_REPEAT_LAST = 8,  ///< on the last declared pin: further host pins repeat it
    PIN_FLAG_IN_512 = 512,     ///< passed to the host; the kit gives it no meaning
};

enum { PIN_STATIC = 0, PIN_ONE_SHOT = 1, PIN_RUNNING = 2 };

/// One pin's description. 32 bytes on 32-bit targets. A module writes only the fields it uses.
/// [pointers: the record call; `value_ptr` until OP_CLOSE; the texts library]
typedef struct QVPinProperties {
    void* value_ptr;           ///< module variable for the pin, or null (pin's own storage)
    int32_t direction;         ///< DIR_*
    int32_t datatype;          ///< DT_*
    const char* name;          ///< pin name
    const char* default_text;  ///< default on the host's scale, or null
    const char* extra_text;    ///< choice list "label=value,..." or range text, or null
    int32_t flags;             ///< PIN_FLAG_* and host-only bits
    int32_t reserved;          ///< always 0
} QVPinProperties;

// ---------------------------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------------------------

enum { EVT_PIN_STATUS = 0, EVT_DATA = 2, EVT_RUN_METHOD = 21 };

/// One host event; owned by the host and read by the module only during delivery.
/// 24 bytes on 32-bit targets. [pointers: the event call]
typedef struct QVEvent {
    uint32_t time_stamp;  ///< sample clock at which the event is due
    int32_t type;         ///< EVT_*
    int32_t value1;       ///< new status (EVT_PIN_STATUS), first value (EVT_DATA)
    int32_t value2;       ///< second value (EVT_DATA, low 16 bits used)
    intptr_t pointer;     ///< pin index (EVT_PIN_STATUS), operation address (EVT_RUN_METHOD)
    intptr_t next;        ///< host's link word; never read by the module
} QVEvent;

// ---------------------------------------------------------------------------------------------
// The two exports
// ---------------------------------------------------------------------------------------------

/// getModuleProperties(index, properties) -> 1 when the library has a module at `index`.
/// [thread: any] [alloc: no] [pointers: `properties` call; the texts written library]
typedef int32_t(QV_CDECL* GetModulePropertiesFunction)(int32_t index,
                                                       QVModuleProperties* properties);
/// makeModule(index, type, callback, host_value) -> the new instance's record, or null.
/// [thread: setup] [alloc: yes] [pointers: `callback` and the record until OP_CLOSE]
typedef QVModuleRecord*(QV_CDECL* MakeModuleFunction)(int32_t index, int32_t type,
                                                      HostCallback callback, intptr_t host_value);

#define QV_EXPORT_GET_PROPERTIES "getModuleProperties"
#define QV_EXPORT_MAKE_MODULE "makeModule"

#ifdef __cplusplus
}  // extern "C"
#endif

// ---------------------------------------------------------------------------------------------
// Layout checks: the 32-bit contract
// ---------------------------------------------------------------------------------------------
#ifdef __cplusplus
#define QV_STATIC_ASSERT static_assert
#else
#define QV_STATIC_ASSERT _Static_assert
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
QV_STATIC_ASSERT(offsetof(QVModuleProperties, name) == 0, "layout");
QV_STATIC_ASSERT(offsetof(QVModuleProperties, id) == 4, "layout");
QV_STATIC_ASSERT(offsetof(QVModuleProperties, about) == 8, "layout");
QV_STATIC_ASSERT(offsetof(QVModuleProperties, reserved1) == 12, "layout");
QV_STATIC_ASSERT(offsetof(QVModuleProperties, reserved2) == 16, "layout");
QV_STATIC_ASSERT(offsetof(QVModuleProperties, sdk_version) == 20, "layout");
QV_STATIC_ASSERT(sizeof(QVModuleProperties) == 24, "layout");

QV_STATIC_ASSERT(offsetof(QVModuleRecord, magic) == 0, "layout");
QV_STATIC_ASSERT(offsetof(QVModuleRecord, version) == 4, "layout");
QV_STATIC_ASSERT(offsetof(QVModuleRecord, host_value) == 8, "layout");
QV_STATIC_ASSERT(offsetof(QVModuleRecord, object) == 12, "layout");
QV_STATIC_ASSERT(offsetof(QVModuleRecord, reserved0) == 16, "layout");
QV_STATIC_ASSERT(offsetof(QVModuleRecord, dispatch) == 20, "layout");
QV_STATIC_ASSERT(offsetof(QVModuleRecord, process) == 24, "layout");
QV_STATIC_ASSERT(offsetof(QVModuleRecord, event) == 28, "layout");
QV_STATIC_ASSERT(offsetof(QVModuleRecord, reserved) == 32, "layout");
QV_STATIC_ASSERT(offsetof(QVModuleRecord, sample_rate) == 48, "layout");
QV_STATIC_ASSERT(offsetof(QVModuleRecord, block_size) == 52, "layout");
QV_STATIC_ASSERT(sizeof(QVModuleRecord) == 56, "layout");

QV_STATIC_ASSERT(offsetof(QVPinProperties, value_ptr) == 0, "layout");
QV_STATIC_ASSERT(offsetof(QVPinProperties, direction) == 4, "layout");
QV_STATIC_ASSERT(offsetof(QVPinProperties, datatype) == 8, "layout");
QV_STATIC_ASSERT(offsetof(QVPinProperties, name) == 12, "layout");
QV_STATIC_ASSERT(offsetof(QVPinProperties, default_text) == 16, "layout");
QV_STATIC_ASSERT(offsetof(QVPinProperties, extra_text) == 20, "layout");
QV_STATIC_ASSERT(offsetof(QVPinProperties, flags) == 24, "layout");
QV_STATIC_ASSERT(offsetof(QVPinProperties, reserved) == 28, "layout");
QV_STATIC_ASSERT(sizeof(QVPinProperties) == 32, "layout");

QV_STATIC_ASSERT(offsetof(QVEvent, time_stamp) == 0, "layout");
QV_STATIC_ASSERT(offsetof(QVEvent, type) == 4, "layout");
QV_STATIC_ASSERT(offsetof(QVEvent, value1) == 8, "layout");
QV_STATIC_ASSERT(offsetof(QVEvent, value2) == 12, "layout");
QV_STATIC_ASSERT(offsetof(QVEvent, pointer) == 16, "layout");
QV_STATIC_ASSERT(offsetof(QVEvent, next) == 20, "layout");
QV_STATIC_ASSERT(sizeof(QVEvent) == 24, "layout");
#endif

#endif  // QV_TYPES_H
