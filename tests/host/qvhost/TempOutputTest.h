// The fixture of the tests of outputs that appear only when complete: a scratch directory of its
// own for each test. Defined once, outside any unnamed namespace, because its tests stand in
// more than one file (test_SafeFile.cpp, test_AudioFile.cpp, test_Plot.cpp) and a test suite has
// one fixture type.
#ifndef QV_TESTS_QVHOST_TEMPOUTPUTTEST_H
#define QV_TESTS_QVHOST_TEMPOUTPUTTEST_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

namespace qvhost {

class QvhostTempOutput : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvhost-parts.XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    void TearDown() override { (void)system(("rm -rf '" + dir_ + "'").c_str()); }
    bool Exists(const std::string& path) const {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    std::string dir_;
};

}  // namespace qvhost

#endif  // QV_TESTS_QVHOST_TEMPOUTPUTTEST_H
