// Writes small PE32 DLLs (PeBuilder.h) whose start-up code or entry point is hostile, for the
// tests of the 32-bit qvhost: the tool must report them in one line, never crash on them.
#include <stdio.h>

#include <string>
#include <vector>

#include "PeBuilder.h"

namespace {

bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace petest;
    if (argc != 2) {
        fprintf(stderr, "usage: make_pe_fixtures FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    // An entry point that executes ud2: the start-up code crashes with SIGILL.
    std::vector<uint8_t> crash = PeBuilder().Build();
    crash[kTextRaw + kEntry] = 0x0F;
    crash[kTextRaw + kEntry + 1] = 0x0B;
    // An entry point inside the headers.
    std::vector<uint8_t> headers = PeBuilder().Build();
    Put32(&headers, kOptional + 16, 0x10);
    if (!Write(folder + "/start_crash.qvp", crash) ||
        !Write(folder + "/entry_in_headers.qvp", headers)) {
        fprintf(stderr, "make_pe_fixtures: cannot write into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
