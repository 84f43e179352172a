// What the probe module of ProbeModule.cpp records (one process at a time).
#ifndef QV_TESTS_LV2_PROBE_MODULE_H
#define QV_TESTS_LV2_PROBE_MODULE_H

#include <stdint.h>

#include <vector>

#include "QVModule_base.h"

namespace coreprobe {

struct Call {
    int32_t offset = 0;
    int32_t frames = 0;
    uint32_t clock = 0;
    float gain = 0.0f;       ///< "Gain dB" pin's first frame
    float gain_last = 0.0f;  ///< and its last
    float level = 0.0f;
    int16_t choice = 0;
    uint8_t flag = 0;
    uint32_t word = 0;
    bool guards_intact = true;  ///< the bytes around the flag and word variables untouched
};

struct Record {
    float open_rate = 0.0f;
    int32_t open_block = 0;
    int16_t open_choice = 0;
    int opens = 0;
    int closes = 0;
    std::vector<Call> calls;  ///< reserved by the test: the module never allocates
};

extern Record g_record;

}  // namespace coreprobe

#endif  // QV_TESTS_LV2_PROBE_MODULE_H
