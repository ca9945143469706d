/*
 * Models the audio interface as a consumer that takes samples at the programmed rate in board
 * time. Setting the enable bit opens the recording if needed, notes a cue and starts a repeating 1
 * ms tick; each tick pulls the samples due through the DMA and appends them to audio.wav. Clearing
 * the bit takes the last samples and stops the tick. The helpers that take the state by reference
 * expect its mutex to be held.
 */
#include "host_board_sai.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "host_board.h"
#include "host_board_dma.h"
#include "host_board_i.h"

namespace {

constexpr uint64_t kTickNs = 1000000;
constexpr double kKernelClock = 160000000.0;

struct Sai {
    std::mutex mutex;
    uint32_t acr1 = 0, acr2 = 0, afrcr = 0x7u, aslotr = 0, gcr = 0, pdmcr = 0;
    bool playing = false;
    uint64_t started_ns = 0;
    uint64_t taken = 0; /* samples since started */
    uint64_t played = 0; /* since power-on */
    // Handle of the scheduled tick event; 0 means none is outstanding.
    uint32_t tick = 0;
    FILE* wav = nullptr;
    uint32_t wav_rate = 0;
    uint64_t wav_samples = 0;
    int cues = -1; /* when each stretch of audio.wav was played */
};

Sai& sai() {
    static Sai* s = new Sai();
    return *s;
}

double rate(const Sai& s) {
    // A divider of 0 counts as 1. A divider of 13 gives 160000000 / (13 * 256), about 48076.9 Hz.
    uint32_t div = (s.acr1 & HOST_SAI_ACR1_MCKDIV_MASK) >> HOST_SAI_ACR1_MCKDIV_SHIFT;
    if(s.acr1 & HOST_SAI_ACR1_NODIV) return kKernelClock / 256.0;
    return kKernelClock / ((div ? div : 1) * 256.0);
}

void put32(uint8_t* p, uint32_t v) {
    for(int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

void write_header(Sai& s) {
    if(!s.wav) return;
    uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0};
    // Mono 16-bit audio takes two bytes a sample: 48000 samples give 96000 bytes of data and a
    // RIFF size of 96036.
    uint32_t data = (uint32_t)(s.wav_samples * 2);
    put32(h + 4, 36 + data);
    put32(h + 24, s.wav_rate);
    put32(h + 28, s.wav_rate * 2);
    h[32] = 2;
    h[34] = 16;
    h[36] = 'd';
    h[37] = 'a';
    h[38] = 't';
    h[39] = 'a';
    put32(h + 40, data);
    // The position is saved and restored so that samples written later still go to the end of the
    // file.
    long end = ftell(s.wav);
    fseek(s.wav, 0, SEEK_SET);
    fwrite(h, 1, sizeof(h), s.wav);
    fseek(s.wav, end, SEEK_SET);
    fflush(s.wav);
}

void open_wav(Sai& s) {
    // One recording lasts from the first start until the next power-on; later starts append to it.
    // With no data directory nothing is recorded.
    if(s.wav || !host_board_data_dir()[0]) return;
    s.wav = fopen(host_board::data_path("audio.wav").c_str(), "w+b");
    if(!s.wav) return;
    s.wav_rate = (uint32_t)lround(rate(s));
    s.wav_samples = 0;
    write_header(s);
    // The file was empty, so write_header went back to position 0; the samples must start after
    // the 44 header bytes.
    fseek(s.wav, 44, SEEK_SET);
    s.cues = open(host_board::data_path("audio.cues").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

/* One line per start of the interface: the board's time in ms and the first sample it adds to
 * audio.wav, so that a listener can tell when each sound in the file was heard. */
void write_cue(Sai& s) {
    /* Unbuffered: the process may end at any moment. */
    if(s.cues < 0) return;
    dprintf(s.cues, "%llu %llu\n", (unsigned long long)(host_board::now_ns() / kTickNs),
        (unsigned long long)s.wav_samples);
}

/* Takes the samples due since the block started. */
void consume(Sai& s) {
    uint64_t now = host_board::now_ns();
    // Counted from the start rather than per tick, so fractions are not lost: at 48076.9 Hz, 48
    // samples are due after 1 ms and 673 after 14 ms, one more than 14 * 48.
    uint64_t due = (uint64_t)((double)(now - s.started_ns) * rate(s) / 1e9);
    if(due <= s.taken) return;
    size_t count = (size_t)(due - s.taken);
    // Filled with zeros, so whatever the DMA does not deliver is recorded as silence.
    std::vector<int16_t> samples(count, 0);
    size_t bytes = 0;
    if(s.acr1 & HOST_SAI_ACR1_DMAEN) {
        // The mutex is not recursive, so it is released while the DMA runs, letting code called
        // from there use this interface. It must be taken again before returning, as the caller's
        // lock_guard will unlock it.
        s.mutex.unlock();
        while(bytes < count * 2) {
            size_t n = host_dma_transfer(HOST_SAI_DMA_REQUEST, reinterpret_cast<uint8_t*>(samples.data()) + bytes,
                count * 2 - bytes, true);
            if(n == 0) break;
            bytes += n;
        }
        s.mutex.lock();
    }
    // Moves on even if the DMA fell short; missed samples are not fetched later.
    s.taken = due;
    s.played += count;
    if(s.wav) {
        fwrite(samples.data(), 2, count, s.wav);
        s.wav_samples += count;
    }
}

void tick(void*) {
    Sai& s = sai();
    std::lock_guard<std::mutex> lock(s.mutex);
    // This event has fired, so its handle must no longer be cancelled or taken for an outstanding
    // tick.
    s.tick = 0;
    if(!s.playing) return;
    consume(s);
    s.tick = host_board::schedule(kTickNs, tick, nullptr);
}

void shutdown(void*) {
    Sai& s = sai();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Brings the sizes in the header up to date with the samples written since the last stop.
    write_header(s);
}

} // namespace

namespace host_board {

void sai_power_on() {
    Sai& s = sai();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Finishes the previous boot's recording; the next start of the interface truncates the file
    // and begins anew.
    if(s.wav) {
        write_header(s);
        fclose(s.wav);
        s.wav = nullptr;
    }
    if(s.cues >= 0) {
        close(s.cues);
        s.cues = -1;
    }
    s.acr1 = s.acr2 = s.aslotr = s.gcr = s.pdmcr = 0;
    s.afrcr = 0x7u;
    s.playing = false;
    s.taken = s.played = 0;
    s.tick = 0;
    host_board_on_shutdown(shutdown, nullptr);
}

} // namespace host_board

extern "C" {

uint32_t host_sai_read(HostSaiReg reg) {
    Sai& s = sai();
    std::lock_guard<std::mutex> lock(s.mutex);
    switch(reg) {
    case HostSaiRegACR1: return s.acr1;
    case HostSaiRegACR2: return s.acr2;
    case HostSaiRegAFRCR: return s.afrcr;
    case HostSaiRegASLOTR: return s.aslotr;
    case HostSaiRegGCR: return s.gcr;
    case HostSaiRegPDMCR: return s.pdmcr;
    case HostSaiRegASR: return 0;
    }
    return 0;
}

void host_sai_write(HostSaiReg reg, uint32_t value) {
    Sai& s = sai();
    std::lock_guard<std::mutex> lock(s.mutex);
    switch(reg) {
    case HostSaiRegACR1: {
        bool was = s.acr1 & HOST_SAI_ACR1_SAIEN;
        bool now = value & HOST_SAI_ACR1_SAIEN;
        // Must run before the register changes: the rate and the DMA enable of the old value apply
        // to the samples still due.
        if(was && !now) consume(s);
        s.acr1 = value;
        if(!was && now) {
            // The file is opened before the cue is written, because opening it also opens the cue
            // file and resets the sample count the cue records.
            open_wav(s);
            write_cue(s);
            s.playing = true;
            s.started_ns = host_board::now_ns();
            // Reset together with the start time, since the samples due are counted from there.
            s.taken = 0;
            if(!s.tick) s.tick = host_board::schedule(kTickNs, tick, nullptr);
        } else if(was && !now) {
            s.playing = false;
            if(s.tick) host_board::cancel(s.tick);
            s.tick = 0;
            write_header(s);
        }
        break;
    }
    case HostSaiRegACR2: s.acr2 = value; break;
    case HostSaiRegAFRCR: s.afrcr = value; break;
    case HostSaiRegASLOTR: s.aslotr = value; break;
    case HostSaiRegGCR: s.gcr = value; break;
    case HostSaiRegPDMCR: s.pdmcr = value; break;
    case HostSaiRegASR: break;
    }
}

uint64_t host_sai_samples_played(void) {
    std::lock_guard<std::mutex> lock(sai().mutex);
    // Includes samples filled with silence, and advances only when consume runs, on a tick or at a
    // stop.
    return sai().played;
}

double host_sai_sample_rate(void) {
    std::lock_guard<std::mutex> lock(sai().mutex);
    return sai().playing ? rate(sai()) : 0.0;
}

} // extern "C"
