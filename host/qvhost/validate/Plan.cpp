#include "Plan.h"

namespace qvhost::validate {

Plan Plan::ForLevel(int level) {
    Plan p;
    p.level = level;
    const std::vector<float> all_rates = {8000,  11025, 16000, 22050,  32000, 44100,
                                          48000, 88200, 96000, 176400, 192000};
    const std::vector<int32_t> all_blocks = {1,   2,   3,    16,   64,   100,
                                             128, 512, 1000, 1024, 2048, 4096};
    switch (level) {
        case 1:
            p.open_close_cycles = 4;
            p.many_instances = 8;
            p.rates = {44100};
            p.blocks = {1, 64, 1024};
            p.rate_frames = 1024;
            p.invariance_runs = 2;
            p.invariance_frames = 6000;
            p.isolation_runs = 1;
            p.isolation_frames = 4000;
            p.fuzz_blocks = 3;
            p.fuzz_mixed_rounds = 2;
            p.automation_frames = 8192;
            p.event_frames = 4096;
            p.tail_seconds = 12.0;
            p.perf_pairs = 16;
            p.memory_cycles = 6;
            p.realtime_calls = 12;
            p.threads_frames = 65536;
            p.threads_passes = 3;
            break;
        case 2:
            p.open_close_cycles = 8;
            p.many_instances = 16;
            p.rates = {22050, 44100, 48000, 96000, 192000};
            p.blocks = {1, 3, 64, 100, 1024, 4096};
            p.high_rate_blocks = {1, 4096};
            p.rate_frames = 2048;
            p.invariance_runs = 4;
            p.invariance_frames = 10000;
            p.isolation_runs = 2;
            p.isolation_frames = 8000;
            p.fuzz_blocks = 4;
            p.fuzz_mixed_rounds = 4;
            p.automation_frames = 32768;
            p.event_frames = 8192;
            p.tail_seconds = 12.0;
            p.perf_pairs = 24;
            p.memory_cycles = 8;
            p.realtime_calls = 16;
            p.threads_frames = 131072;
            p.threads_passes = 4;
            break;
        case 3:
            p.open_close_cycles = 16;
            p.many_instances = 32;
            p.rates = {8000, 22050, 44100, 48000, 96000, 192000};
            p.blocks = {1, 3, 16, 64, 100, 512, 1024, 4096};
            p.rate_frames = 2048;
            p.invariance_runs = 6;
            p.invariance_frames = 16000;
            p.isolation_runs = 3;
            p.isolation_frames = 12000;
            p.fuzz_blocks = 6;
            p.fuzz_mixed_rounds = 8;
            p.automation_frames = 65536;
            p.event_frames = 16384;
            p.tail_seconds = 15.0;
            p.perf_pairs = 32;
            p.memory_cycles = 12;
            p.realtime_calls = 16;
            p.threads_frames = 262144;
            p.threads_passes = 6;
            p.long_run_frames = (int64_t{1} << 20) + (int64_t{1} << 16);
            break;
        default:
            p.open_close_cycles = level >= 5 ? 64 : 32;
            p.many_instances = level >= 5 ? 64 : 48;
            p.rates = all_rates;
            p.blocks = all_blocks;
            p.rate_frames = level >= 5 ? 4096 : 2048;
            p.invariance_runs = level >= 5 ? 12 : 8;
            p.invariance_frames = 24000;
            p.isolation_runs = level >= 5 ? 6 : 4;
            p.isolation_frames = 16000;
            p.fuzz_blocks = 8;
            p.fuzz_mixed_rounds = level >= 5 ? 24 : 12;
            p.automation_frames = level >= 5 ? 262144 : 131072;
            p.event_frames = 32768;
            p.tail_seconds = level >= 5 ? 20.0 : 15.0;
            p.perf_pairs = 48;
            p.memory_cycles = level >= 5 ? 24 : 16;
            p.realtime_calls = 24;
            p.threads_frames = 262144;
            p.threads_passes = 6;
            p.long_run_frames = level >= 5 ? int64_t{1} << 22 : int64_t{1} << 21;
            break;
    }
    return p;
}

}  // namespace qvhost::validate
