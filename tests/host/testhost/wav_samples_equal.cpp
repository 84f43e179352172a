// wav_samples_equal A B: exit 0 when both audio files have the same rate, channel count, length
// and bit-identical float samples; otherwise says where they first differ and exits 1. File
// headers may differ (a float WAV carries a time stamp in its peak chunk).
#include <sndfile.h>
#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

bool Read(const char* path, SF_INFO* info, std::vector<float>* samples) {
    memset(info, 0, sizeof *info);
    SNDFILE* file = sf_open(path, SFM_READ, info);
    if (file == nullptr) {
        fprintf(stderr, "%s: %s\n", path, sf_strerror(nullptr));
        return false;
    }
    samples->resize(static_cast<size_t>(info->frames) * static_cast<size_t>(info->channels));
    const sf_count_t got = sf_readf_float(file, samples->data(), info->frames);
    sf_close(file);
    if (got != info->frames) {
        fprintf(stderr, "%s: short read\n", path);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: wav_samples_equal A B\n");
        return 2;
    }
    SF_INFO a_info, b_info;
    std::vector<float> a, b;
    if (!Read(argv[1], &a_info, &a) || !Read(argv[2], &b_info, &b)) return 2;
    if (a_info.samplerate != b_info.samplerate || a_info.channels != b_info.channels ||
        a_info.frames != b_info.frames) {
        fprintf(stderr, "different formats: %d Hz x %d x %lld vs %d Hz x %d x %lld\n",
                a_info.samplerate, a_info.channels, static_cast<long long>(a_info.frames),
                b_info.samplerate, b_info.channels, static_cast<long long>(b_info.frames));
        return 1;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (memcmp(&a[i], &b[i], sizeof(float)) != 0) {
            fprintf(stderr, "sample %zu differs: %.9g vs %.9g\n", i, a[i], b[i]);
            return 1;
        }
    }
    printf("%zu samples identical\n", a.size());
    return 0;
}
