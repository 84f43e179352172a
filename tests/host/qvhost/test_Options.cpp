// The tool's option values (Options): block sizes, rates, seconds, seeds and memory sizes,
// read strictly.
#include <gtest/gtest.h>
#include <stdint.h>

#include "Options.h"
#include "ToolError.h"

namespace qvhost {
namespace {

TEST(QvhostOptions, StrictNumbers) {
    EXPECT_EQ(ParseBlockSize("1", "--block"), 1);
    EXPECT_EQ(ParseBlockSize("1048576", "--block"), 1048576);
    EXPECT_EQ(ParseRate("44100", "--rate"), 44100);
    EXPECT_EQ(ParseSeconds("0", "--tail"), 0.0);
    EXPECT_EQ(ParseSeconds("2.5", "--tail"), 2.5);
    // 1048577 is one past the largest size accepted above, and 1e400 overflows a double.
    for (const char* bad : {"0", "-1", "1.5", "x", "", "1048577", "nan", "1e400"}) {
        EXPECT_THROW(ParseBlockSize(bad, "--block"), ToolError) << bad;
    }
    // 2147483648 is 2^31, one more than a signed 32-bit integer can hold.
    for (const char* bad : {"0", "-44100", "44100.5", "2147483648", "k"}) {
        EXPECT_THROW(ParseRate(bad, "--rate"), ToolError) << bad;
    }
    for (const char* bad : {"-0.1", "inf", "1s", "86401"}) {
        EXPECT_THROW(ParseSeconds(bad, "--tail"), ToolError) << bad;
    }
}

TEST(QvhostOptions, SeedsAreWhole64BitNumbers) {
    uint64_t seed = 0;
    ASSERT_TRUE(ParseSeed("0", &seed));
    EXPECT_EQ(seed, 0u);
    // This is 2^64 - 1, which a double would round to 2^64, so the seed must be read as an
    // integer.
    ASSERT_TRUE(ParseSeed("18446744073709551615", &seed));
    EXPECT_EQ(seed, UINT64_MAX);
    // A plain strtoull would take several of these: it skips the leading space, accepts a sign and
    // wraps -1 to 2^64 - 1.
    for (const char* bad : {"-1", "1e23", "18446744073709551616", "99999999999999999999", "", "+1",
                            " 1", "1.0", "0x10"}) {
        EXPECT_FALSE(ParseSeed(bad, &seed)) << bad;
    }
}

TEST(QvhostOptions, MemorySizes) {
    EXPECT_EQ(ParseMemorySize("1000", "--max-memory"), 1000u);
    EXPECT_EQ(ParseMemorySize("64K", "--max-memory"), 65536u);
    // Units are powers of 1024 and may follow a fraction: 1.5 x 1024 MiB is 1536 MiB.
    EXPECT_EQ(ParseMemorySize("1.5g", "--max-memory"), 1536ull << 20);
    EXPECT_EQ(ParseMemorySize("2T", "--max-memory"), 2ull << 40);
    // 0.1 is less than one byte, and 1e30 is more than 64 bits can count.
    for (const char* bad : {"0", "-1G", "G", "1X", "lots", "1e30", "0.1"}) {
        EXPECT_THROW(ParseMemorySize(bad, "--max-memory"), ToolError) << bad;
    }
    // Well inside the machine: at most 1 GiB.
    EXPECT_GT(DefaultMemoryLimit(), 0u);
    EXPECT_LE(DefaultMemoryLimit(), 1ull << 30);
}

}  // namespace
}  // namespace qvhost
