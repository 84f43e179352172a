// The kit's base class for every sound-processing module.
//
// A module derives from QVModule_base and overrides the virtual operations it needs. The base
// provides the embedded host record with its three entries, the host callback, the pins and the
// dispatcher that turns the host's numbered requests into virtual calls.
//
// Threads and state, for every operation below: the host may call an instance's entries from
// any thread, but calls for one instance must never overlap (nothing in an instance is guarded,
// and OP_CLOSE destroys the object). Instances share no writable state, so different instances
// may run on different threads at once. No operation takes a lock or starts a thread.
//
// Each operation carries the entry tags explained in QVTypes.h: [thread: setup | process | any |
// never] (where it is called from), [alloc: yes | no | rebuild] and [pointers: ...] (how long the
// addresses it takes or hands out stay valid). An override keeps the tags of the slot it fills.
#ifndef QV_MODULE_BASE_H
#define QV_MODULE_BASE_H

#include <stdint.h>

#include "QVPin.h"
#include "QVTypes.h"

class QVModule_base {
public:
    /// Stores `callback` (may be null) and fills the record: magic, version 1, `host_value`,
    /// the object's address, the three entries (process = DefaultProcess), 44100 Hz, 1024.
    /// [thread: setup] [alloc: no] [pointers: `callback` kept until OP_CLOSE]
    QVModule_base(HostCallback callback, intptr_t host_value);

    QVModule_base(const QVModule_base&) = delete;
    QVModule_base& operator=(const QVModule_base&) = delete;

    // ---- Virtual operations, in the host-visible slot order --------------------------------

    /// Slot 0. Releases the pins (last pin first); touches no module variable or host buffer.
    /// Only OP_CLOSE destroys an instance, right after Close.
    /// [thread: setup] [alloc: yes] [pointers: ends the record, the pins and the variables]
    virtual ~QVModule_base();
    /// Slot 1. Called by a pin after the host changed its status; read it from pin->Status().
    /// PIN_ONE_SHOT is visible only during this call. Base: nothing.
    /// [thread: process] [alloc: no] [pointers: `pin` until OP_CLOSE]
    virtual void OnPinStatus(QVPin* pin);
    /// Slot 2. Routes one host event; `e` belongs to the host and is valid only during the
    /// call. Asks the host for the sample clock once per event, whatever its type.
    /// [thread: process] [alloc: no] [pointers: `e` call]
    virtual void HandleEvent(const QVEvent* e);
    /// Slot 3. The dispatcher (OP_* table). Keeps no state; refuses nothing for being early or
    /// late. OP_CLOSE destroys the object before the result reaches the host.
    /// [thread, alloc, pointers: those of the request, OP_* in QVTypes.h]
    virtual int32_t Dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt);
    /// Slot 4. Base part: creates and binds the pins (HOST_PIN_COUNT, then GetPinProperties
    /// per pin). A derived Open calls it after selecting its process function.
    /// [thread: setup] [alloc: yes] [pointers: the pins until OP_CLOSE]
    virtual void Open();
    /// Slot 5. Called by OP_CLOSE before destruction. Base: nothing.
    /// [thread: setup] [alloc: yes] [pointers: none]
    virtual void Close();
    /// Slot 6. Reserved; never called by the kit.
    /// [thread: never] [alloc: no] [pointers: none]
    virtual void ReservedHook6(int32_t a, int32_t b);
    /// Slot 7. Stores the rate in the record; notifies nothing. `rate` in Hz.
    /// [thread: any] [alloc: no] [pointers: none]
    virtual void SetSampleRate(float rate);
    /// Slot 8. Stores the size in the record; notifies nothing. `size` in samples.
    /// [thread: any] [alloc: no] [pointers: none]
    virtual void SetBlockSize(int32_t size);
    /// Slot 9. The record's sample rate in Hz (44100 until the host sets one).
    /// [thread: any] [alloc: no] [pointers: none]
    virtual float GetSampleRate();
    /// Slot 10. The record's block size in samples (1024 until the host sets one).
    /// [thread: any] [alloc: no] [pointers: none]
    virtual int32_t GetBlockSize();
    /// Slot 11. Describes pin `index` into `properties`, writing only the fields it uses.
    /// True for each declared pin 0, 1, 2, ... without gaps; false for every other index.
    /// The record is valid only during the call. Base: false.
    /// [thread: any] [alloc: no] [pointers: `properties` call; texts written library;
    /// `value_ptr` written until OP_CLOSE]
    virtual bool GetPinProperties(int32_t index, QVPinProperties* properties);
    /// Slot 12. Reserved; never called by the kit. Base: false.
    /// [thread: never] [alloc: no] [pointers: none]
    virtual bool ReservedQuery12(int32_t value);
    /// Slot 13. Reserved; never called by the kit. Base: false.
    /// [thread: never] [alloc: no] [pointers: none]
    virtual bool ReservedQuery13(int32_t value);
    /// Slot 14. OP_COMMAND_8. Base: nothing.
    /// [thread: any] [alloc: no] [pointers: none]
    virtual void OnCommand8();
    /// Slot 15. An EVT_DATA event: its time stamp, value1 and the low 16 bits of value2.
    /// Base: nothing.
    /// [thread: process] [alloc: no] [pointers: none]
    virtual void OnDataEvent(uint32_t time_stamp, int32_t value1, uint16_t value2);
    /// Slot 16. OP_COMMAND_12 with its index and pointer, unchanged. Base: nothing.
    /// [thread: any] [alloc: no] [pointers: `ptr` call]
    virtual void OnCommand12(int32_t index, void* ptr);

    // ---- Kit operations ------------------------------------------------------------------------

    /// Calls the host callback with this instance's record and the arguments unchanged; 0
    /// without a callback. A plain call on the calling thread.
    /// [thread: that of the request, HOST_* in QVTypes.h] [alloc: no] [pointers: `ptr` as the
    /// request says]
    intptr_t CallHost(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt);
    /// The host's current sample clock (HOST_SAMPLE_CLOCK), asked anew on every call.
    /// [thread: any] [alloc: no] [pointers: none]
    uint32_t SampleClock();
    /// Makes `process` the process entry: the record is updated first, then the host is told
    /// with HOST_PROCESS_CHANGED. `process` is called with the record's `object` first.
    /// [thread: setup] [alloc: no] [pointers: none]
    void SetProcessFunction(ProcessFunction process);
    /// Pin `index` of the pins created by Open, without a range test. Reports the failed check
    /// "m_pins != 0" and returns null when no pins exist (before Open, or after a failed
    /// creation). The pin lives until the instance is destroyed.
    /// [thread: any] [alloc: no] [pointers: the pin until OP_CLOSE]
    QVPin* GetPin(int32_t index);

    /// The embedded host record; its address is what makeModule hands to the host and stays
    /// fixed for the life of the instance.
    /// [thread: any] [alloc: no] [pointers: the record until OP_CLOSE]
    QVModuleRecord* Record() { return &m_record; }
    /// Number of pins that Open created, and how many of them were bound (declared pins plus
    /// repeated ones). 0 before Open.
    /// [thread: any] [alloc: no] [pointers: none]
    int32_t PinCount() const { return m_pinCount; }
    int32_t BoundPinCount() const { return m_boundPins; }

    /// The process entry in effect until a module selects its own: does nothing.
    /// [thread: process] [alloc: no] [pointers: none]
    static void QV_CDECL DefaultProcess(void* object, int32_t buffer_offset, int32_t sample_frames);

private:
    /// The record's dispatch and event entries: forward to Dispatch and HandleEvent, with their
    /// tags.
    static int32_t QV_CDECL DispatchEntry(QVModuleRecord* record, int32_t opcode, int32_t index,
                                          int32_t value, void* ptr, float opt);
    static void QV_CDECL EventEntry(void* object, const QVEvent* event);

    void ReleasePins();

    // Member order matters only for readability of a memory dump; the host never sees it.
    HostCallback qvaudioMaster;
    QVModuleRecord m_record;
    QVPin* m_pins = nullptr;
    ProcessFunction m_process;
    int32_t m_pinCount = 0;
    int32_t m_boundPins = 0;
};

/// An EVT_RUN_METHOD target: a parameterless operation of the module class, called on the
/// module with no adjustment of the object. On 32-bit Windows it uses the C++ member calling
/// convention of that platform (thiscall: the object in ECX, nothing on the stack); elsewhere
/// the object is the only argument, as for any member function of that platform.
/// [thread: process] [alloc: no] [pointers: the code address library]
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
typedef void(__attribute__((thiscall)) * QVRunMethod)(QVModule_base* object);
#else
typedef void (*QVRunMethod)(QVModule_base* object);
#endif

#endif  // QV_MODULE_BASE_H
