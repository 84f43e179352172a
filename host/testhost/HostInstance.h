// One module instance driven by the test host: its options, the requests it records, its pin
// buffers (with guard zones) and pin variables, and the calls that open, process, render and
// close it.
#ifndef QV_HOST_HOSTINSTANCE_H
#define QV_HOST_HOSTINSTANCE_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HostBinding.h"
#include "ModuleLibrary.h"
#include "PinInfo.h"
#include "QVTypes.h"

// Entries the module calls. A 32-bit Windows module keeps only 4-byte stack alignment, so on
// i386 they realign the stack before running code built for this platform.
#if defined(__i386__) && defined(__GNUC__) && !defined(_WIN32)
#define QV_HOST_ENTRY __attribute__((force_align_arg_pointer))
#else
#define QV_HOST_ENTRY
#endif

namespace testhost {

/// One request the module made through the host callback.
struct HostRequest {
    QVModuleRecord* record = nullptr;
    int32_t opcode = 0;
    int32_t index = 0;
    int32_t value = 0;
    intptr_t ptr = 0;
    float opt = 0.0f;
};

/// How a HostInstance is set up.
struct InstanceOptions {
    /// Answer to HOST_PIN_COUNT; negative: the number of declared pins (read before OP_OPEN).
    int32_t pin_count = -1;
    /// Pass a null host callback to makeModule.
    bool null_callback = false;
    /// Sent with OP_SET_SAMPLE_RATE before OP_OPEN when positive.
    float sample_rate = 0.0f;
    /// Capacity of every pin buffer in samples (the largest buffer_offset + sample_frames).
    int32_t buffer_frames = 4096;
    /// Floats of guard zone before and after every pin buffer.
    int32_t guard_frames = 64;
    /// host_value passed to makeModule is the HostInstance's address unless this is set, for
    /// tests that want to see a specific value in the record's host_value. Requests reach
    /// their instance either way: the host knows which instance it is calling on the current
    /// thread, and otherwise looks the record up.
    bool custom_host_value = false;
    intptr_t host_value = 0;
    /// Write buffer addresses and first setting values into the module's variables at creation
    /// (before any OP_OPEN). Off: the variables stay as the module left them until BindPins().
    bool bind_pins = true;
};

/// One module instance driven by this host.
///
/// Threads: drive an instance from one thread at a time, as the real host does (the library
/// may be shared by instances on several threads). Requests the module makes from a thread of
/// its own are attributed through the record and recorded, so do not let such a thread run
/// while this one reads Requests(). Pointers and references handed out stay valid as long as
/// the instance unless their entry says otherwise.
class HostInstance final : private qvbind::HostAnswers {
public:
    /// makeModule(0, 1, callback, host_value), the pin descriptions and (options.bind_pins)
    /// the pin variables. Does not open. `library` must outlive the instance.
    /// Null with a reason in `error` when makeModule returns null.
    static std::unique_ptr<HostInstance> Create(const ModuleLibrary& library,
                                                const InstanceOptions& options, std::string* error);
    /// Sends OP_CLOSE unless Close was already called.
    ~HostInstance();

    /// The module's record; null after Close (the module frees it there).
    QVModuleRecord* Record() const { return record_; }
    /// The record's dispatch entry with this instance's record.
    int32_t Dispatch(int32_t opcode, int32_t index = 0, int32_t value = 0, void* ptr = nullptr,
                     float opt = 0.0f);
    /// Sends OP_OPEN. The pin variables were bound at creation (unless options.bind_pins was
    /// off, in which case they are bound here first), so values set with SetChoice and the
    /// like before Open are what the module reads in its Open.
    void Open();
    /// OP_CLOSE; the instance is gone afterwards. Returns the dispatcher's answer.
    int32_t Close();
    bool IsClosed() const { return record_ == nullptr; }

    /// Pin descriptions as read at creation (fields the module did not write read as zero).
    const std::vector<PinInfo>& Pins() const { return pins_; }
    /// Index of the pin named `name` (exact match), or -1.
    int32_t PinIndex(const std::string& name) const;

    /// The host's buffer of pin `index` (buffer_frames floats), for inputs and outputs alike;
    /// for pins bound to the pin's own storage, the buffer answered to HOST_PIN_BUFFER. Null
    /// for an index outside [0, kMaxPins).
    float* Buffer(int32_t index);
    /// The whole allocation of pin `index` including both guard zones, or null for an index
    /// outside [0, kMaxPins), as Buffer. Its data stays in place for the instance's lifetime, but
    /// the pointer itself only until the host creates the buffer of a higher pin index (Buffer,
    /// FillPin, Render or a HOST_PIN_BUFFER request).
    std::vector<float>* RawBuffer(int32_t index);

    /// Writes a DT_CHOICE value (16-bit) into the module's variable of pin `index`.
    void SetChoice(int32_t index, int16_t value);
    /// Writes a DT_FLAG (8-bit) or DT_WORD32 (32-bit) value into the module's variable.
    void SetFlag(int32_t index, uint8_t value);
    void SetWord32(int32_t index, uint32_t value);
    /// Writes `value` at the width of `datatype` (DT_CHOICE, DT_FLAG or DT_WORD32) into the
    /// module's variable of pin `index`, when that pin has this data type.
    void SetSetting(int32_t index, int32_t datatype, uint32_t value);

    /// Allocates every DT_FSAMPLE pin's buffer and writes its address into the module's
    /// variable; writes each setting variable's first value: the pin's default text when it is a
    /// number, else (DT_CHOICE) the first item of its choice list, else 0. Input buffers start
    /// filled with the default on the host's scale (default / 10). Pins without a module
    /// variable are left to the module (it asks HOST_PIN_BUFFER). Done by Create.
    void BindPins();

    /// Bit pattern of the floats in every guard zone (a quiet NaN, so a module that reads
    /// outside its block spreads NaN into its output).
    static constexpr uint32_t kGuardBits = 0x7FC0DEADu;
    /// True when both guard zones of pin `index`'s buffer still hold kGuardBits (true for a pin
    /// without a buffer).
    bool GuardsIntact(int32_t index) const;
    /// GuardsIntact for every buffer the host owns.
    bool AllGuardsIntact() const;
    /// Capacity of every pin buffer in samples.
    int32_t BufferFrames() const { return options_.buffer_frames; }
    /// Index of the first DT_FSAMPLE output pin, or -1.
    int32_t OutPin() const;
    /// The options the instance was created with.
    const InstanceOptions& Options() const { return options_; }
    /// Fills pin `index`'s buffer with `value` over the whole capacity.
    void FillPin(int32_t index, float value);

    /// Calls the record's process entry with (object, buffer_offset, sample_frames) and
    /// advances the sample clock by `sample_frames` when positive.
    void Process(int32_t buffer_offset, int32_t sample_frames);

    /// Renders `frames` samples. `inputs[i]` (when non-empty) is the signal of pin i, indexed
    /// from the first sample of this call; a pin without a signal keeps its buffer contents.
    /// Blocks of `block` samples are copied to `buffer_offset` in the pin buffers and
    /// processed; events queued with QueueEvent are delivered at their time stamps, splitting a
    /// block there. Returns the "Out" (first DIR_OUT) samples.
    std::vector<float> Render(const std::vector<std::vector<float>>& inputs, int32_t frames,
                              int32_t block = 1024, int32_t buffer_offset = 0);

    /// The sample clock this host keeps (answer to HOST_SAMPLE_CLOCK).
    uint32_t Clock() const { return clock_; }
    void SetClock(uint32_t clock) { clock_ = clock; }

    /// Delivers an event now through the event entry (the clock is not changed).
    void SendEvent(const QVEvent& event);
    /// Queues an event for Render, delivered when the clock equals its time_stamp.
    void QueueEvent(const QVEvent& event);

    /// Every request received so far, in order. Elements may move when the module makes
    /// another request and are gone after ClearRequests.
    const std::vector<HostRequest>& Requests() const { return requests_; }
    void ClearRequests() { requests_.clear(); }
    /// Number of recorded requests with `opcode`.
    size_t CountRequests(int32_t opcode) const;
    /// Requests that arrived with a record no live instance owns, from a thread that was not
    /// inside a call of this host into a module (process-wide count). They are answered 0.
    /// Any thread.
    static size_t UnattributedRequests();
    /// Answers to override: when set and it returns true, its `*answer` is given instead of
    /// the host's own. Called on the thread the module makes the request on.
    std::function<bool(const HostRequest&, intptr_t* answer)> answer_override;

private:
    HostInstance() = default;
    static intptr_t QV_CDECL QV_HOST_ENTRY Callback(QVModuleRecord* record, int32_t opcode,
                                                    int32_t index, int32_t value, void* ptr,
                                                    float opt);
    // The host's answers to the module's requests (HostBinding.h).
    int32_t PinCount() override;
    uint32_t SampleClock() override { return clock_; }
    float* PinBuffer(int32_t index) override { return Buffer(index); }
    /// The buffer of pin `index`, allocated with its guard zones on first use.
    std::vector<float>& EnsureBuffer(int32_t index);
    void* VariableOf(int32_t index, int32_t datatype) const;
    /// Render's steps: the events due at the clock, the length of the next block (cut at the
    /// next queued event), and copying the inputs' next `n` samples into the pin buffers.
    void DeliverDueEvents();
    int32_t NextBlockLength(int32_t n) const;
    void CopyInputs(const std::vector<std::vector<float>>& inputs, int32_t done, int32_t n,
                    int32_t buffer_offset);

    InstanceOptions options_;
    QVModuleRecord* record_ = nullptr;
    std::vector<PinInfo> pins_;
    /// Per pin index, declared or not: guard + capacity + guard; empty until first used. The
    /// inner vectors never change size, so the addresses handed out stay valid.
    std::vector<std::vector<float>> buffers_;
    std::vector<QVEvent> queued_;  ///< ordered by time_stamp, equal stamps in queueing order
    std::vector<HostRequest> requests_;
    uint32_t clock_ = 0;
    bool bound_ = false;
};

}  // namespace testhost

#endif  // QV_HOST_HOSTINSTANCE_H
