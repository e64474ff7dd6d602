// Fuzzes the tone model loader: any input must load or be refused cleanly.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "recognizer/tone/tone_recog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("tone-model", 0);
    if (fd < 0) return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (InitToneRecog(path.c_str(), 50)) {
        ToneSeq seq{};
        seq.n = 2;
        seq.labels[0] = 3;
        seq.labels[1] = 3;
        int16_t pcm[4000];
        for (int i = 0; i < 4000; ++i) pcm[i] = static_cast<int16_t>((i % 57) * 300 - 8000);
        ToneRescore(pcm, 4000, &seq, 1, 1);
    }
    ReleaseToneRecog();
    return 0;
}
