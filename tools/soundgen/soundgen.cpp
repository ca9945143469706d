/* Makes a sound file (".snd": raw signed 16-bit little-endian mono PCM at 44100 samples per
 * second) from a list of notes.
 *
 *     tavrik-soundgen --notes 880:80,0:40,1320:120 [--level 0.5] -o out.snd
 *
 * Each note is FREQUENCY_HZ:DURATION_MS (frequency 0 is a rest), a sine with a 5 ms rise and an
 * exponential decay to its end, so notes start and stop without clicks. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr double kRate = 44100.0;

int fail(const char* message) {
    fprintf(stderr, "tavrik-soundgen: %s\n", message);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string notes, out;
    double level = 0.5;
    for(int i = 1; i + 1 < argc; i += 2) {
        if(!strcmp(argv[i], "--notes")) {
            notes = argv[i + 1];
        } else if(!strcmp(argv[i], "--level")) {
            level = atof(argv[i + 1]);
        } else if(!strcmp(argv[i], "-o")) {
            out = argv[i + 1];
        } else {
            return fail("usage: --notes F:MS[,F:MS...] [--level 0..1] -o FILE");
        }
    }
    if(notes.empty() || out.empty() || !(level > 0.0 && level <= 1.0)) return fail("need --notes, -o and a level in 0..1");
    std::vector<int16_t> samples;
    size_t at = 0;
    while(at < notes.size()) {
        size_t end = notes.find(',', at);
        if(end == std::string::npos) end = notes.size();
        std::string note = notes.substr(at, end - at);
        at = end + 1;
        double frequency, ms;
        if(sscanf(note.c_str(), "%lf:%lf", &frequency, &ms) != 2 || frequency < 0 || frequency > 20000 || ms <= 0 || ms > 10000) {
            return fail("a note is FREQUENCY_HZ:DURATION_MS");
        }
        size_t count = (size_t)std::lround(ms * kRate / 1000.0);
        for(size_t n = 0; n < count; n++) {
            double t = (double)n / kRate;
            double rise = std::min(1.0, t / 0.005);
            double decay = std::exp(-3.0 * (double)n / (double)count) * (1.0 - (double)n / (double)count);
            double value = frequency > 0 ? std::sin(2.0 * M_PI * frequency * t) * rise * decay * level : 0.0;
            samples.push_back((int16_t)std::lround(value * 32767.0));
        }
    }
    FILE* file = fopen(out.c_str(), "wb");
    if(!file) return fail("cannot write the output");
    for(int16_t s : samples) {
        uint8_t bytes[2] = {(uint8_t)(s & 0xFF), (uint8_t)((uint16_t)s >> 8)};
        fwrite(bytes, 1, 2, file);
    }
    return fclose(file) == 0 ? 0 : fail("cannot write the output");
}
