// A kit module that records how the LV2 adapter drives it: the rate and block size at Open,
// every process call, what its pins held then, and OP_CLOSE. Its pins exercise the port rules:
// names that are no LV2 symbols and a repeated name, a choice whose default is not listed, and a
// second sample input without a range (a control: the audio input is the first such pin), and a
// flag and a 32-bit word whose variables sit between guard bytes, so that a host writing either
// at another width shows.
#include "ProbeModule.h"

#include <string.h>

#include <new>

#include "QVFactory.h"

namespace coreprobe {

Record g_record;

namespace {

class ProbeModule : public QVModule_base {
public:
    ProbeModule(HostCallback callback, intptr_t host_value) : QVModule_base(callback, host_value) {}

    void Open() override {
        g_record.open_rate = GetSampleRate();
        g_record.open_block = GetBlockSize();
        g_record.open_choice = choice;
        ++g_record.opens;
        SetProcessFunction(&ProbeModule::Process);
        QVModule_base::Open();
    }
    void Close() override { ++g_record.closes; }

    bool GetPinProperties(int32_t index, QVPinProperties* p) override {
        switch (index) {
            case 0:
                *p = {&in, DIR_IN, DT_FSAMPLE, "Audio in", "0", nullptr, 0, 0};
                return true;
            case 1:
                *p = {&gain, DIR_IN, DT_FSAMPLE, "Gain dB", "5", "20,-20", 0, 0};
                return true;
            case 2:
                *p = {&level, DIR_IN, DT_FSAMPLE, "Gain dB", ".6", nullptr, 0, 0};
                return true;
            case 3:
                *p = {&choice, DIR_SETTING, DT_CHOICE, "2nd", "7", "one=1,two=2,ten=10", 0, 0};
                return true;
            case 4:
                *p = {&out, DIR_OUT, DT_FSAMPLE, "Out", nullptr, nullptr, 0, 0};
                return true;
            case 5:
                *p = {&flag_guard[kGuard], DIR_SETTING, DT_FLAG, "Switch", "0", nullptr, 0, 0};
                return true;
            case 6:
                *p = {&word_guard[kGuard], DIR_SETTING, DT_WORD32, "Word", "3", nullptr, 0, 0};
                return true;
            default:
                return false;
        }
    }

    static void QV_CDECL Process(void* object, int32_t offset, int32_t frames) {
        ProbeModule* self = static_cast<ProbeModule*>(object);
        Call call;
        call.offset = offset;
        call.frames = frames;
        call.clock = static_cast<uint32_t>(self->CallHost(HOST_SAMPLE_CLOCK, 0, 0, nullptr, 0));
        call.gain = self->gain[offset];
        call.gain_last = self->gain[offset + frames - 1];
        call.level = self->level[offset];
        call.choice = self->choice;
        call.flag = self->flag_guard[kGuard];
        memcpy(&call.word, &self->word_guard[kGuard], sizeof call.word);
        call.guards_intact = self->GuardsIntact();
        if (g_record.calls.size() < g_record.calls.capacity()) g_record.calls.push_back(call);
        // Out = In + the clock, so that the test sees where every frame went.
        for (int32_t k = 0; k < frames; ++k) {
            self->out[offset + k] = self->in[offset + k] + static_cast<float>(call.clock + k);
        }
    }

    static constexpr int kGuard = 8;
    static constexpr uint8_t kGuardByte = 0xA5;

    bool GuardsIntact() const {
        for (int k = 0; k < kGuard; ++k) {
            if (flag_guard[k] != kGuardByte || flag_guard[kGuard + 1 + k] != kGuardByte ||
                word_guard[k] != kGuardByte || word_guard[kGuard + 4 + k] != kGuardByte)
                return false;
        }
        return true;
    }

    float* in = nullptr;
    float* gain = nullptr;
    float* level = nullptr;
    float* out = nullptr;
    int16_t choice = -1;
    // The flag's byte and the word's four bytes, each between kGuard guard bytes.
    alignas(8) uint8_t flag_guard[2 * kGuard + 1] = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5,
                                                     0xA5, 0xA5, 0,    0xA5, 0xA5, 0xA5,
                                                     0xA5, 0xA5, 0xA5, 0xA5, 0xA5};
    alignas(8) uint8_t word_guard[2 * kGuard + 4] = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5,
                                                     0xA5, 0,    0,    0,    0,    0xA5, 0xA5,
                                                     0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};
};

}  // namespace

}  // namespace coreprobe

void QVDescribeModule(QVModuleProperties* properties) {
    properties->name = "CoreProbe";
    properties->id = "QV CoreProbe";
    properties->about = "Records how a host drives it.\n";
}

QVModule_base* QVCreateModule(HostCallback callback, intptr_t host_value) {
    return new (std::nothrow) coreprobe::ProbeModule(callback, host_value);
}
