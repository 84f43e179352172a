// The test host's capture of standard error: writes through stdio and the descriptor, more than
// a pipe holds, and descriptor 2 restored afterwards.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "StderrCapture.h"

namespace {

TEST(StderrCapture, CapturesDescriptorWritesAndRestores) {
    std::string big(100000, 'x');  // larger than a pipe could hold
    {
        testhost::StderrCapture capture;
        fprintf(stderr, "first ");
        ssize_t n = write(2, "second\n", 7);
        EXPECT_EQ(n, 7);
        fputs(big.c_str(), stderr);
        const std::string text = capture.Text();
        EXPECT_EQ(text, "first second\n" + big);
        EXPECT_EQ(capture.Text(), text) << "stops once";
    }
    testhost::StderrCapture outer_check;
    fprintf(stderr, "after");
    EXPECT_EQ(outer_check.Text(), "after") << "descriptor 2 restored and reusable";
}

}  // namespace
