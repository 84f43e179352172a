/*
 * Builds the plan of a level by table lookup. Each table row pairs a pointer to a field of Plan
 * with that field's five values, and ForLevel copies one column of every table into a fresh plan.
 * The tables are split by field type because a row's values must have the type of the field it
 * points to. A field without a row would keep the default from the struct.
 */
#include "Plan.h"

#include <algorithm>

namespace qvhost::validate {

namespace {

// The number of columns. A row with fewer values would still compile and have zeros or empty lists
// at its last levels.
constexpr int kLevels = 5;

/// One setting of the plan and its value at each level, 1 to 5.
template <typename T>
struct Row {
    T Plan::*setting;
    T at[kLevels];
};

// clang-format off
const Row<int> kCounts[] = {
    //                            level 1    2     3     4     5
    {&Plan::open_close_cycles,        {4,    8,   16,   32,   64}},
    {&Plan::many_instances,           {8,   16,   32,   48,   64}},
    {&Plan::invariance_runs,          {2,    4,    6,    8,   12}},
    {&Plan::isolation_runs,           {1,    2,    3,    4,    6}},
    {&Plan::fuzz_blocks,              {3,    4,    6,    8,    8}},
    {&Plan::fuzz_mixed_rounds,        {2,    4,    8,   12,   24}},
    {&Plan::perf_pairs,              {16,   24,   32,   48,   48}},
    {&Plan::memory_cycles,            {6,    8,   12,   16,   24}},
    {&Plan::realtime_calls,         {160,  160,  200,  300,  300}},
    {&Plan::threads_passes,           {3,    4,    6,    6,    6}},
};

// At level 3 the long run is 1048576 + 65536 = 1114112 samples.
const Row<int64_t> kFrames[] = {
    //                            level 1       2       3       4       5
    {&Plan::rate_frames,           {1024,    2048,   2048,   2048,   4096}},
    {&Plan::invariance_frames,     {6000,   10000,  16000,  24000,  24000}},
    {&Plan::isolation_frames,      {4000,    8000,  12000,  16000,  16000}},
    {&Plan::automation_frames,     {8192,   32768,  65536, 131072, 262144}},
    {&Plan::event_frames,          {4096,    8192,  16384,  32768,  32768}},
    {&Plan::threads_frames,       {65536,  131072, 262144, 262144, 262144}},
    // Not below level 3: one uninterrupted render past 2^20 samples.
    {&Plan::long_run_frames,          {0,       0, (int64_t{1} << 20) + (int64_t{1} << 16),
                                       int64_t{1} << 21, int64_t{1} << 22}},
};

const Row<double> kSeconds[] = {
    //                            level 1    2     3     4     5
    {&Plan::tail_seconds,          {12.0, 12.0, 15.0, 15.0, 20.0}},
};

// This list and kAllBlocks must stay above the tables, which copy them while the file's globals
// are initialised in order.
const std::vector<float> kAllRates = {8000,  11025, 16000, 22050,  32000, 44100,
                                      48000, 88200, 96000, 176400, 192000};
const std::vector<int32_t> kAllBlocks = {1, 2, 3, 16, 64, 100, 128, 512, 1000, 1024, 2048, 4096};

const Row<std::vector<float>> kRates[] = {
    {&Plan::rates, {{44100},
                    {22050, 44100, 48000, 96000, 192000},
                    {8000, 22050, 44100, 48000, 96000, 192000},
                    kAllRates,
                    kAllRates}},
};

// Only level 2 restricts the high rates: its 192000 Hz runs use blocks of 1 and 4096 instead of
// all six sizes.
const Row<std::vector<int32_t>> kBlocks[] = {
    {&Plan::blocks, {{1, 64, 1024},
                     {1, 3, 64, 100, 1024, 4096},
                     {1, 3, 16, 64, 100, 512, 1024, 4096},
                     kAllBlocks,
                     kAllBlocks}},
    {&Plan::high_rate_blocks, {{}, {1, 4096}, {}, {}, {}}},
};
// clang-format on

template <typename T, size_t N>
void Apply(const Row<T> (&rows)[N], int index, Plan* plan) {
    for (const Row<T>& row : rows) plan->*row.setting = row.at[index];
}

}  // namespace

// Levels 0 and 9 use columns 0 and 4, but plan.level keeps the number as given.
Plan Plan::ForLevel(int level) {
    Plan plan;
    plan.level = level;
    const int index = std::min(std::max(level, 1), kLevels) - 1;
    Apply(kCounts, index, &plan);
    Apply(kFrames, index, &plan);
    Apply(kSeconds, index, &plan);
    Apply(kRates, index, &plan);
    Apply(kBlocks, index, &plan);
    return plan;
}

}  // namespace qvhost::validate
