// One LV2 instance of a kit module: the adapter plays the modular host's part over the
// instance record. It creates the instance through the kit's factory, sets the sample rate and
// block size, binds every pin (a buffer of its own for each sample pin, the value for each
// setting), opens it, and per run writes the ports' values into the pins and calls the record's
// process entry in blocks; cleanup sends OP_CLOSE.
//
// Ports (see PortTable.h): control ports speak the host's scale, so a sample pin's buffer gets
// the port's value / 10 for every frame; a choice port's value is written as the nearest listed
// choice (as the modular host only ever writes listed values), except that the pin's default
// goes in as it is (the pin rules' default, listed or not) and NaN gives the default. Audio is
// copied into the input pin's buffer before the module runs and out of the output pin's buffer
// after, so the host may hand the same buffer for both (in place).
//
// Real time: run() allocates nothing of its own; a change of a setting that makes the module
// rebuild its buffers (a new oversampling factor) allocates inside the process entry, so the
// plug-in does not claim to be hard real-time capable.
#ifndef QV_LV2_LV2_PLUGIN_H
#define QV_LV2_LV2_PLUGIN_H

#include <stdint.h>

#include "PortTable.h"
#include "QVTypes.h"

namespace qvlv2 {

class Lv2Plugin {
public:
    /// Frames per call of the process entry (and the block size the module is told).
    static constexpr int32_t kBlock = 512;

    /// A new, opened instance at `rate`, or null when the module or memory refuses.
    static Lv2Plugin* Create(double rate);
    /// Sends OP_CLOSE (the module destroys itself) and frees the adapter's buffers.
    ~Lv2Plugin();
    Lv2Plugin(const Lv2Plugin&) = delete;
    Lv2Plugin& operator=(const Lv2Plugin&) = delete;

    void Connect(uint32_t port, void* data);
    /// Starts anew: a run after a deactivation gets a fresh instance, as LV2 asks.
    void Activate();
    void Deactivate() { deactivated_ = true; }
    /// Processes `frames` frames (any count, 0 included) in blocks of at most kBlock.
    void Run(uint32_t frames);

    int32_t PortCount() const { return port_count_; }
    const Port& PortAt(int32_t index) const { return ports_[index]; }

private:
    Lv2Plugin() = default;
    bool Open();
    void Close();
    void BindPins();
    void WriteSettings();
    void SendInitialStatuses();

    static intptr_t QV_CDECL Callback(QVModuleRecord* record, int32_t opcode, int32_t index,
                                      int32_t value, void* ptr, float opt);

    double rate_ = 44100.0;
    QVModuleRecord* record_ = nullptr;
    Port ports_[kMaxPorts];
    int32_t port_count_ = 0;
    const float* port_data_[kMaxPorts] = {};
    float* pin_buffer_[kMaxPorts] = {};  // kBlock floats for each sample pin
    float figure_[kMaxPorts] = {};       // the port value last written into the pin
    uint32_t figure_bits_[kMaxPorts] = {};
    bool filled_[kMaxPorts] = {};
    int32_t audio_in_ = -1;
    int32_t audio_out_ = -1;
    uint32_t clock_ = 0;
    bool statuses_sent_ = false;
    bool deactivated_ = false;
};

}  // namespace qvlv2

#endif  // QV_LV2_LV2_PLUGIN_H
