/*
 * Simulates the boot loader that takes a new firmware image over a serial line: a prompt and menu,
 * a change of rate, and a Kermit receiver. Bytes heard at a matching rate step a state machine,
 * which hands them to the packet receiver once an image number is chosen; a complete packet is
 * acknowledged, refused or met with silence. Answers are queued on the host's clock so that they
 * arrive when a real line would deliver them. A reset must come first, since a new loader is off
 * and hears nothing. Console faults alter the answers, and the statistics record what happened.
 */
#include "coproc_sim_bootloader.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kSoh = 1;
constexpr uint8_t kCr = 13;
constexpr uint8_t kQuote = '#';
/* Bytes sent at a rate more than this far from the receiver's arrive as noise. */
constexpr double kRateTolerance = 0.03;
constexpr uint64_t kBootNs = 30000000; /* from the reset to its prompt */
constexpr uint64_t kMenuGapNs = 5000000; /* between the version line and the rest of the menu */
constexpr uint64_t kTurnaroundNs = 20000; /* from a packet's end to its answer */

struct BaudRow {
    char key;
    uint32_t baud;
};
const BaudRow kBaudTable[] = {{'0', 9600}, {'1', 38400}, {'2', 230400}, {'3', 460800}, {'4', 921600}, {'5', 115200}};

// Prompt leads to Menu on a 'U'. From Menu, BaudSelect and AutoBaud lead back to Menu, while
// SlotSelect, Kermit and Installing carry an image through and then return there. Off and
// Installing ignore received bytes.
enum class State { Off, Prompt, Menu, BaudSelect, AutoBaud, SlotSelect, Kermit, Installing };

// The part of a packet expected next. A short packet goes from Type to Data, or to Check when it
// has no data; an extended one passes LenX1, LenX2 and HCheck first.
enum class Rx { Soh, Len, Seq, Type, LenX1, LenX2, HCheck, Data, Check, Eol };

// Makes a small number printable: 0 to 94 become the characters 32 to 126, so 3 is sent as '#'.
uint8_t tochar(uint32_t x) {
    return (uint8_t)(x + 32);
}

// A byte below 32 wraps to a huge number, so callers must mask the result or check the byte's
// range themselves.
uint32_t unchar(uint8_t c) {
    return (uint32_t)c - 32;
}

// Folds bits 6 and 7 of the sum into its low six bits. An acknowledgement of packet 0 sums 35 + 32
// + 89 = 156; 128 / 64 adds 2, 158 & 63 is 30, and the check character is 62, '>'.
uint8_t block_check(uint32_t sum) {
    return tochar((sum + ((sum & 192) / 64)) & 63);
}

// The complement on entry and exit lets a result be passed back in to continue over more data; a
// new calculation starts from 0.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size) {
    crc = ~crc;
    for(size_t i = 0; i < size; i++) {
        crc ^= data[i];
        for(int b = 0; b < 8; b++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Bytes on their way to the firmware. The rate is stored with them so that a later change of rate
// does not touch what was already queued. It is freed by on_transmitted, or by cancel_timers if it
// never gets to run.
struct Transmission {
    CoprocBootLoader* loader;
    uint32_t id;
    uint32_t baud;
    std::vector<uint8_t> bytes;
};

struct PendingEvent {
    uint32_t id;
    Transmission* transmission; /* none for the other events */
    CoprocBootLoaderTimerCallback callback;
};

} // namespace

struct CoprocBootLoader {
    const CoprocBootLoaderHost* host;
    void* host_context;
    State state = State::Off;
    uint32_t baud = COPROC_BOOTLOADER_RESET_BAUD;
    uint32_t pending_baud = 0;
    uint32_t confirm_count = 0;
    bool image_stack = false;
    uint8_t slot = 0;
    /* Pending events: their ids, and the transmission each carries (none for the others). */
    std::vector<PendingEvent> timers;
    // When the last queued byte will have left the transmitter; later sends line up behind it.
    uint64_t tx_free_at = 0;

    /* The Kermit receiver. */
    Rx rx = Rx::Soh;
    uint32_t rx_len = 0;
    uint8_t rx_seq = 0;
    uint8_t rx_type = 0;
    uint32_t rx_sum = 0;
    // The sum as it stood before the header check character, which is compared with this and then
    // added to rx_sum itself.
    uint32_t rx_header_sum = 0;
    uint8_t rx_lenx1 = 0;
    bool rx_extended = false;
    // Once set it holds until the packet ends, so that parsing goes on and the NAK follows the
    // whole packet.
    bool rx_bad = false;
    std::vector<uint8_t> rx_data;
    // Moves on only after an accepted packet, so a refused one can be sent again under the same
    // number.
    uint8_t expected_seq = 0;
    bool file_open = false;
    std::vector<uint8_t> image;
    // Outlives a packet, because a prefix may be the last byte of one and the character it changes
    // the first of the next.
    bool quote_pending = false;

    /* Faults from the console. */
    uint32_t nak_after = 0; /* 0: none; N: the Nth data packet from the order */
    int32_t silent_after = -1; /* -1: none; N: answer N more packets, then nothing */
    uint32_t fail_next = 0; /* installations still to fail */
    bool silent = false;
    /* The answer to the first 'U' at a new rate reaches the firmware in the instant that 'U' has
     * arrived, before the firmware's thread has run again. */
    bool eager = false;

    CoprocBootLoaderStats stats = {};
};

namespace {

void logf(CoprocBootLoader* b, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logf(CoprocBootLoader* b, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    b->host->log(b->host_context, line);
}

uint64_t now(CoprocBootLoader* b) {
    return b->host->now_ns(b->host_context);
}

// Drops the record only, without cancelling: it is meant for an event that is already running.
void forget_timer(CoprocBootLoader* b, uint32_t id) {
    for(size_t i = 0; i < b->timers.size(); i++) {
        if(b->timers[i].id == id) {
            b->timers.erase(b->timers.begin() + (long)i);
            return;
        }
    }
}

void on_transmitted(void* context) {
    Transmission* t = static_cast<Transmission*>(context);
    // The record goes first; otherwise a reset made from within the host's transmit would free
    // this transmission while it is still in use.
    forget_timer(t->loader, t->id);
    t->loader->host->transmit(t->loader->host_context, t->bytes.data(), t->bytes.size(), t->baud);
    delete t;
}

/* The transmitter sends at its rate: the bytes reach the firmware when their last bit has left,
 * after whatever was sent before them. */
bool silenced(CoprocBootLoader* b) {
    // A countdown that has reached 0 turns into lasting silence here, at the next attempt to
    // answer. Setting it back to -1 logs the change once and keeps a reset, which lifts the
    // silence, from starting it again.
    if(b->silent_after == 0) {
        b->silent_after = -1;
        b->silent = true;
        logf(b, "bootloader: silent from now on");
    }
    return b->silent;
}

// Queues a copy of the bytes, so the caller's buffer may go at once. Nothing is queued for an
// empty message or while silent.
void send_after(CoprocBootLoader* b, uint64_t delay_ns, const void* data, size_t size) {
    if(size == 0 || silenced(b)) return;
    uint64_t start = now(b) + delay_ns;
    if(b->tx_free_at > start) start = b->tx_free_at;
    // Ten bit times for each byte: a start bit, eight data bits and a stop bit. At 115200 baud one
    // byte takes 86805 ns.
    uint64_t line = (uint64_t)size * 10u * 1000000000ull / b->baud;
    b->tx_free_at = start + line;
    Transmission* t = new Transmission{b, 0, b->baud, std::vector<uint8_t>((const uint8_t*)data, (const uint8_t*)data + size)};
    // The id is known only once the host has scheduled the event, so it is filled in afterwards.
    t->id = b->host->schedule(b->host_context, b->tx_free_at, on_transmitted, t);
    b->timers.push_back(PendingEvent{t->id, t, nullptr});
}

void send_text(CoprocBootLoader* b, const char* text, uint64_t delay_ns = 0) {
    send_after(b, delay_ns, text, strlen(text));
}

// Frees the queued bytes along with their events, since on_transmitted will no longer run to do
// it.
void cancel_timers(CoprocBootLoader* b) {
    for(PendingEvent& e : b->timers) {
        b->host->cancel(b->host_context, e.id);
        delete e.transmission;
    }
    b->timers.clear();
}

// Takes a point in time, not a delay as send_after does.
void after(CoprocBootLoader* b, uint64_t at_ns, CoprocBootLoaderTimerCallback callback) {
    b->timers.push_back(PendingEvent{b->host->schedule(b->host_context, at_ns, callback, b), nullptr, callback});
}

// Finds the event by its callback, which is enough because at most one boot and one installation
// are pending at a time. Transmissions hold a null callback and are passed over.
void forget_event(CoprocBootLoader* b, CoprocBootLoaderTimerCallback callback) {
    for(size_t i = 0; i < b->timers.size(); i++) {
        if(b->timers[i].callback == callback) {
            b->timers.erase(b->timers.begin() + (long)i);
            return;
        }
    }
}

void prompt(CoprocBootLoader* b) {
    send_text(b, "\r\nEnter 'U' to continue\r\n");
}

// The gap counts from now, not from the end of the version line. If that line has 30 bytes at
// 115200 baud it takes 2.6 ms, which leaves a pause of 2.4 ms out of the 5 ms.
void menu(CoprocBootLoader* b) {
    send_text(b, "\r\nBootLoader Version " COPROC_BOOTLOADER_VERSION "\r\n");
    send_text(b,
        "1 Load Default Wireless Firmware\r\n"
        "B Burn Wireless Firmware\r\n"
        "4 Burn M4 Image\r\n"
        "b Change UART Baud Rate\r\n"
        "Enter Next Command\r\n",
        kMenuGapNs);
}

// Clears what belongs to one packet. The expected number and a pending prefix are left alone
// because they carry over to the next.
void rx_restart(CoprocBootLoader* b) {
    b->rx = Rx::Soh;
    b->rx_data.clear();
    b->rx_bad = false;
}

void send_packet(CoprocBootLoader* b, uint8_t type, uint8_t seq, const uint8_t* data, size_t size) {
    std::vector<uint8_t> p;
    p.push_back(kSoh);
    // The length counts the sequence number, type and check character besides the data, so an
    // empty packet has length 3.
    p.push_back(tochar((uint32_t)size + 3));
    p.push_back(tochar(seq));
    p.push_back(type);
    p.insert(p.end(), data, data + size);
    uint32_t sum = 0;
    // The sum leaves out the start byte, as the receiver's does.
    for(size_t i = 1; i < p.size(); i++) sum += p[i];
    p.push_back(block_check(sum));
    p.push_back(kCr);
    send_after(b, kTurnaroundNs, p.data(), p.size());
}

void nak(CoprocBootLoader* b, uint8_t seq, const char* why) {
    logf(b, "bootloader: NAK %u (%s)", seq, why);
    b->stats.naks_sent++;
    send_packet(b, 'N', seq, nullptr, 0);
}

void on_install_done(void* context) {
    CoprocBootLoader* b = static_cast<CoprocBootLoader*>(context);
    forget_event(b, on_install_done);
    // The size, checksum and target are recorded before the outcome is known, so they also
    // describe an image whose installation fails.
    b->stats.last_image_size = b->image.size();
    b->stats.last_image_crc32 = crc32_update(0, b->image.data(), b->image.size());
    b->stats.last_image_stack = b->image_stack;
    b->stats.last_image_slot = b->slot;
    // In silence the outcome is neither counted nor reported, and an ordered failure stays armed
    // for a later installation.
    if(silenced(b)) {
        b->state = State::Menu;
        return;
    }
    char version[64];
    // An ordered failure skips reading the version, so the version text may be used only when ok
    // is true. An image too short to hold a version fails as well.
    bool ok = b->fail_next == 0 && coproc_bootloader_image_version(b->image.data(), b->image.size(), version, sizeof(version));
    if(b->fail_next > 0) b->fail_next--;
    b->state = State::Menu;
    if(ok) {
        b->stats.installs_ok++;
        const char* key = b->image_stack ? "sl_nwp_firmware" : "sl_m4_firmware";
        logf(b, "bootloader: installed %zu bytes, %s=%s", b->image.size(), key, version);
        b->host->set_property(b->host_context, key, version);
        send_text(b, "\r\nUpgradation Successful\r\nEnter Next Command\r\n");
    } else {
        b->stats.installs_failed++;
        logf(b, "bootloader: installation of %zu bytes failed", b->image.size());
        send_text(b, "\r\nUpgradation Failed\r\nEnter Next Command\r\n");
    }
    b->image.clear();
    // Clearing alone would keep the capacity of a large image.
    b->image.shrink_to_fit();
}

/* Kermit's control prefix undone; false when the image would grow past its limit. */
bool take_data(CoprocBootLoader* b, const std::vector<uint8_t>& data) {
    for(uint8_t c : data) {
        if(b->quote_pending) {
            b->quote_pending = false;
            uint8_t low = c & 0x7F;
            // Only characters that stand for a control code are changed, and the top bit is kept.
            // '#' then 'M' (0x4D) gives 0x0D, and '#' then 0xCD gives 0x8D, while '##' is a plain
            // '#' because 0x23 lies below the range.
            if(low >= 0x3F && low <= 0x5F) c ^= 0x40;
        } else if(c == kQuote) {
            b->quote_pending = true;
            continue;
        }
        if(b->image.size() >= COPROC_BOOTLOADER_IMAGE_MAX) return false;
        b->image.push_back(c);
    }
    return true;
}

// Judges a complete packet. Silence is tested first so that not even a NAK is sent, then damage,
// because the sequence number and type of a damaged packet mean nothing.
void process_packet(CoprocBootLoader* b) {
    b->stats.packets_received++;
    uint8_t seq = b->rx_seq;
    if(silenced(b)) return;
    if(b->rx_bad) {
        nak(b, seq, "bad length or check");
        return;
    }
    // A repeat of an accepted packet is refused too, so its data cannot enter the image twice.
    if(seq != b->expected_seq) {
        nak(b, seq, "out of sequence");
        return;
    }
    switch(b->rx_type) {
    case 'S': {
        if(seq != 0) {
            nak(b, seq, "Send-Init out of place");
            return;
        }
        // Our side of the negotiation: '#' is the prefix take_data undoes and '1' the single check
        // character of block_check. The last two values give the longest extended packet in base
        // 95, as LenX1 and LenX2 do; 1000 would be 10 and 50.
        const uint8_t params[13] = {tochar(94), tochar(2), tochar(0), 64, tochar(13), kQuote, 'N', '1', ' ', tochar(2),
            tochar(0), tochar(COPROC_BOOTLOADER_MAX_EXT_LENGTH / 95), tochar(COPROC_BOOTLOADER_MAX_EXT_LENGTH % 95)};
        b->image.clear();
        b->quote_pending = false;
        b->file_open = false;
        send_packet(b, 'Y', seq, params, sizeof(params));
        break;
    }
    case 'F':
        b->file_open = true;
        send_packet(b, 'Y', seq, nullptr, 0);
        break;
    case 'D':
        if(!b->file_open) {
            nak(b, seq, "data before a file");
            return;
        }
        // Counts only data packets that are in sequence and inside a file. The refused one is not
        // stored and does not advance the sequence, so the same packet sent again is accepted.
        if(b->nak_after > 0 && --b->nak_after == 0) {
            nak(b, seq, "as ordered");
            return;
        }
        if(!take_data(b, b->rx_data)) {
            nak(b, seq, "image too large");
            return;
        }
        send_packet(b, 'Y', seq, nullptr, 0);
        break;
    case 'Z': send_packet(b, 'Y', seq, nullptr, 0); break;
    case 'B':
        send_packet(b, 'Y', seq, nullptr, 0);
        b->state = State::Installing;
        logf(b, "bootloader: installing %zu bytes", b->image.size());
        // The acknowledgement was queued just before, so tx_free_at is the moment it has left and
        // the installation time starts from there.
        after(b, b->tx_free_at + (uint64_t)COPROC_BOOTLOADER_INSTALL_MS * 1000000u, on_install_done);
        break;
    default: nak(b, seq, "unknown packet type"); return;
    }
    // Reached by accepted packets alone, as each refusal returns earlier. Numbers run from 0 to 63
    // and start over.
    b->expected_seq = (uint8_t)((seq + 1) % 64);
    // With "silent 2" two accepted packets bring this to 0, and the third finds the loader silent.
    if(b->silent_after > 0) b->silent_after--;
}

/* One byte of a Kermit packet. A broken packet is answered with a NAK once its end arrives. */
void kermit_byte(CoprocBootLoader* b, uint8_t c) {
    // A start byte begins a new packet wherever it comes, which recovers from a lost ending.
    // Inside data it must therefore be sent with the control prefix.
    if(c == kSoh) {
        rx_restart(b);
        b->rx = Rx::Len;
        b->rx_sum = 0;
        return;
    }
    switch(b->rx) {
    case Rx::Soh: return;
    case Rx::Len:
        b->rx_sum += c;
        // A length of zero, sent as a space, announces the extended form, whose real length
        // follows the type.
        b->rx_extended = c == ' ';
        b->rx_len = unchar(c);
        if(!b->rx_extended && (c < 32 + 3 || c > 126)) b->rx_bad = true;
        b->rx = Rx::Seq;
        return;
    case Rx::Seq:
        b->rx_sum += c;
        b->rx_seq = (uint8_t)(unchar(c) & 63);
        b->rx = Rx::Type;
        return;
    case Rx::Type:
        b->rx_sum += c;
        b->rx_type = c;
        if(b->rx_extended) {
            b->rx = Rx::LenX1;
        } else {
            // Takes off the sequence number, type and check character, stopping at 0 so that a
            // length below 3 cannot wrap.
            b->rx_len -= 3 < b->rx_len ? 3 : b->rx_len; /* the data bytes */
            b->rx = b->rx_len ? Rx::Data : Rx::Check;
        }
        return;
    case Rx::LenX1:
        b->rx_sum += c;
        b->rx_lenx1 = c;
        b->rx = Rx::LenX2;
        return;
    case Rx::LenX2: {
        b->rx_sum += c;
        b->rx_header_sum = b->rx_sum;
        if(b->rx_lenx1 < 32 || b->rx_lenx1 > 126 || c < 32 || c > 126) b->rx_bad = true;
        // '*' and 'R' stand for 10 and 50, which makes 10 * 95 + 50 = 1000: 999 data bytes and the
        // check.
        uint32_t length = unchar(b->rx_lenx1) * 95 + unchar(c);
        /* The length counts the data and the check character. */
        if(length < 1 || length > COPROC_BOOTLOADER_MAX_EXT_LENGTH) b->rx_bad = true;
        b->rx_len = length ? length - 1 : 0;
        // A damaged length can be huge after wrapping; the limit bounds how much data is gathered
        // before the packet is refused.
        if(b->rx_len > COPROC_BOOTLOADER_MAX_EXT_LENGTH) b->rx_len = COPROC_BOOTLOADER_MAX_EXT_LENGTH;
        b->rx = Rx::HCheck;
        return;
    }
    case Rx::HCheck:
        if(c != block_check(b->rx_header_sum)) b->rx_bad = true;
        b->rx_sum += c;
        b->rx = b->rx_len ? Rx::Data : Rx::Check;
        return;
    case Rx::Data:
        if(c == kCr) {
            /* A packet cut short: its answer is a NAK. */
            b->rx_bad = true;
            // The packet must be judged before the restart, which clears its data and its bad
            // mark. Whatever follows is ignored until the next start byte.
            process_packet(b);
            rx_restart(b);
            return;
        }
        b->rx_sum += c;
        b->rx_data.push_back(c);
        if(b->rx_data.size() >= b->rx_len) b->rx = Rx::Check;
        return;
    case Rx::Check:
        if(c != block_check(b->rx_sum)) b->rx_bad = true;
        b->rx = Rx::Eol;
        return;
    case Rx::Eol:
        if(c != kCr) b->rx_bad = true;
        process_packet(b);
        rx_restart(b);
        return;
    }
}

void on_booted(void* context) {
    CoprocBootLoader* b = static_cast<CoprocBootLoader*>(context);
    forget_event(b, on_booted);
    // A 'U' that came during the boot time has already opened the menu, and then no prompt is due.
    if(b->state == State::Prompt) prompt(b);
}

const BaudRow* baud_row(char key) {
    for(const BaudRow& row : kBaudTable) {
        if(row.key == key) return &row;
    }
    return nullptr;
}

// Advances the dialogue by one byte. Commands are single keys that act at once, without waiting
// for a line ending.
void dialogue_byte(CoprocBootLoader* b, uint8_t c) {
    switch(b->state) {
    case State::Off:
    case State::Installing: return;
    case State::Prompt:
        if(c == 'U') {
            b->state = State::Menu;
            menu(b);
        } else {
            prompt(b);
        }
        return;
    case State::Menu:
        switch(c) {
        case 'U': send_text(b, "\r\nEnter Next Command\r\n"); return;
        case 'b':
            b->state = State::BaudSelect;
            send_text(b, "\r\n0 9600\r\n1 38400\r\n2 230400\r\n3 460800\r\n4 921600\r\n5 115200\r\n");
            return;
        case 'B':
        case '4':
            b->image_stack = c == 'B';
            b->state = State::SlotSelect;
            send_text(b, b->image_stack ? "\r\nEnter Wireless Image No(0-f)\r\n" : "\r\nEnter M4 Image No(1-f)\r\n");
            return;
        // Line endings sent after a key are passed over, so they do not count as invalid commands.
        case '\r':
        case '\n': return;
        default: send_text(b, "\r\nInvalid command\r\nEnter Next Command\r\n"); return;
        }
    case State::BaudSelect: {
        const BaudRow* row = baud_row((char)c);
        if(!row) {
            b->state = State::Menu;
            send_text(b, "\r\nInvalid baud rate\r\nEnter Next Command\r\n");
            return;
        }
        /* The new rate holds from now; a 'U' from the firmware at that rate is answered with a
         * 'U' (which it may measure), and a second one confirms the change. */
        b->pending_baud = row->baud;
        b->tx_free_at = now(b) > b->tx_free_at ? now(b) : b->tx_free_at;
        // Text still queued leaves at the old rate it was stored with; reception and later sends
        // use the new one.
        b->baud = row->baud;
        b->confirm_count = 0;
        b->state = State::AutoBaud;
        logf(b, "bootloader: rate %u", row->baud);
        return;
    }
    case State::AutoBaud:
        if(c != 'U') return;
        if(++b->confirm_count == 1) {
            /* As soon as a real one: the firmware must have armed its detection before it sent. */
            if(b->eager && b->tx_free_at <= now(b) && !silenced(b)) {
                b->host->transmit(b->host_context, (const uint8_t*)"U", 1, b->baud);
            } else {
                send_after(b, kTurnaroundNs, "U", 1);
            }
        } else {
            b->state = State::Menu;
            send_text(b, "\r\nBaud Rate was updated successfully!\r\n");
        }
        return;
    case State::SlotSelect: {
        int slot = -1;
        if(c >= '0' && c <= '9') slot = c - '0';
        if(c >= 'a' && c <= 'f') slot = c - 'a' + 10;
        // Anything but a digit or a lower-case a to f leaves -1 and is refused. Image 0 exists
        // only for the radio stack; 'a' selects 10.
        if(slot < (b->image_stack ? 0 : 1)) {
            b->state = State::Menu;
            send_text(b, "\r\nInvalid image number\r\nEnter Next Command\r\n");
            return;
        }
        b->slot = (uint8_t)slot;
        b->state = State::Kermit;
        // Each transfer counts from 0 again. The image itself is emptied by the Send-Init packet.
        b->expected_seq = 0;
        b->file_open = false;
        rx_restart(b);
        send_text(b, b->image_stack ? "\r\nSend NWP firmware(*.rps) \r\n" : "\r\nSend MCU firmware(*.rps) \r\n");
        return;
    }
    case State::Kermit: kermit_byte(b, c); return;
    }
}

// The tolerance is taken from the second rate, the receiver's: at 115200 it is 3456, so 111744 to
// 118656 are heard. A rate of 0 matches nothing.
bool rates_match(uint32_t a, uint32_t b) {
    if(a == 0 || b == 0) return false;
    double d = (double)a - (double)b;
    return (d < 0 ? -d : d) <= kRateTolerance * (double)b;
}

void reply_text(char* reply, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void reply_text(char* reply, size_t size, const char* format, ...) {
    if(size == 0) return;
    va_list args;
    va_start(args, format);
    vsnprintf(reply, size, format, args);
    va_end(args);
}

bool parse_count(const char* text, uint32_t* out) {
    char* end = nullptr;
    unsigned long value = strtoul(text, &end, 10);
    // Trailing characters are refused, and the limit keeps the count well within the signed
    // silent_after.
    if(!end || *end || value > 1000000) return false;
    *out = (uint32_t)value;
    return true;
}

const char* state_name(State s) {
    switch(s) {
    case State::Off: return "off";
    case State::Prompt: return "prompt";
    case State::Menu: return "menu";
    case State::BaudSelect: return "baud table";
    case State::AutoBaud: return "rate change";
    case State::SlotSelect: return "image number";
    case State::Kermit: return "receiving";
    case State::Installing: return "installing";
    }
    return "?";
}

} // namespace

extern "C" {

// The host table is kept by pointer and must outlive the loader. The caller releases the loader
// with coproc_bootloader_free.
CoprocBootLoader* coproc_bootloader_alloc(const CoprocBootLoaderHost* host, void* host_context) {
    CoprocBootLoader* b = new CoprocBootLoader();
    b->host = host;
    b->host_context = host_context;
    return b;
}

void coproc_bootloader_free(CoprocBootLoader* loader) {
    if(!loader) return;
    // Pending events point to the loader, so they have to be cancelled before it is deleted.
    cancel_timers(loader);
    delete loader;
}

// Drops answers not yet delivered and any running installation, and returns to the reset rate. The
// counters in the statistics carry on.
void coproc_bootloader_reset(CoprocBootLoader* b, bool boot_loader) {
    cancel_timers(b);
    b->tx_free_at = 0;
    b->baud = COPROC_BOOTLOADER_RESET_BAUD;
    b->image.clear();
    b->image.shrink_to_fit();
    /* A silence lasts until the next reset; faults ordered and not yet met stay armed. */
    b->silent = false;
    rx_restart(b);
    b->state = boot_loader ? State::Prompt : State::Off;
    b->stats.active = boot_loader;
    if(boot_loader) {
        logf(b, "bootloader: started");
        after(b, now(b) + kBootNs, on_booted);
    }
}

void coproc_bootloader_receive(CoprocBootLoader* b, const uint8_t* data, size_t size, uint32_t baud) {
    if(b->state == State::Off) return;
    /* At another rate than its own the boot loader hears noise, which it ignores. */
    if(!rates_match(baud, b->baud)) return;
    for(size_t i = 0; i < size; i++) dialogue_byte(b, data[i]);
}

bool coproc_bootloader_control(CoprocBootLoader* b, int argc, const char* const* argv, char* reply, size_t reply_size) {
    if(reply_size) reply[0] = '\0';
    std::string word = argc > 0 ? argv[0] : "status";
    uint32_t count = 1;
    if(argc > 2 || (argc == 2 && !parse_count(argv[1], &count))) {
        reply_text(reply, reply_size, "usage: bootloader [status] | nak [N] | silent [N] | fail [N] | eager | clear");
        return false;
    }
    if(word == "status") {
        reply_text(reply, reply_size,
            "boot loader %s, %u baud; packets %u, NAKs %u; installed %u, failed %u; last image %zu bytes (%s, slot %u)",
            state_name(b->state), b->baud, b->stats.packets_received, b->stats.naks_sent, b->stats.installs_ok,
            b->stats.installs_failed, b->stats.last_image_size, b->stats.last_image_stack ? "radio stack" : "application",
            b->stats.last_image_slot);
        return true;
    }
    if(word == "nak") {
        // 0 means no fault in nak_after, so "nak 0" is taken as the next data packet.
        if(count == 0) count = 1;
        b->nak_after = count;
        reply_text(reply, reply_size, "data packet %u from now is refused", count);
        return true;
    }
    if(word == "silent") {
        // Without a number the silence begins with the next answer, so the general default of 1 is
        // not used here.
        b->silent_after = argc == 2 ? (int32_t)count : 0;
        reply_text(reply, reply_size, "silent after %d more answered packets", b->silent_after);
        return true;
    }
    if(word == "fail") {
        b->fail_next = count;
        reply_text(reply, reply_size, "the next %u installations fail", count);
        return true;
    }
    if(word == "eager") {
        if(argc != 1) {
            reply_text(reply, reply_size, "usage: bootloader [status] | nak [N] | silent [N] | fail [N] | eager | clear");
            return false;
        }
        b->eager = true;
        reply_text(reply, reply_size, "the first 'U' at a new rate is answered at once");
        return true;
    }
    if(word == "clear") {
        b->eager = false;
        b->nak_after = 0;
        b->silent_after = -1;
        b->silent = false;
        b->fail_next = 0;
        reply_text(reply, reply_size, "faults cleared");
        return true;
    }
    reply_text(reply, reply_size, "usage: bootloader [status] | nak [N] | silent [N] | fail [N] | eager | clear");
    return false;
}

CoprocBootLoaderStats coproc_bootloader_get_stats(const CoprocBootLoader* loader) {
    CoprocBootLoaderStats s = loader->stats;
    // The state and rate are read live; the stored copy is not updated with them.
    s.active = loader->state != State::Off;
    s.baud = loader->baud;
    return s;
}

bool coproc_bootloader_image_version(const uint8_t* image, size_t size, char* text, size_t text_size) {
    // The highest byte read is 47. A shorter image leaves the text untouched.
    if(size < 48) return false;
    /* At 12: build, security, minor, major; at 44: patch, customer, ROM, chip. */
    snprintf(text, text_size, "%x%x.%u.%u.%u.%u.%u.%u", image[47], image[46], image[15], image[14], image[13], image[44],
        image[45], image[12]);
    return true;
}

} // extern "C"
