/* The Kermit sender against scripted answers: packet forms, the prefix encoding, the lengths of
 * long packets, and every answer that ends a transfer. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kermit.h>
#include <tizo_test.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Plays both the file and the serial port: fake_read hands out `file` from `position` on, and each
// call of fake_send adds one entry to `sent`, so sent.back() is the packet that awaits an answer.
struct Fake {
    Bytes file;
    size_t position = 0;
    std::vector<Bytes> sent;
};

size_t fake_read(void* context, uint8_t* buffer, size_t length) {
    Fake* f = static_cast<Fake*>(context);
    size_t n = std::min(length, f->file.size() - f->position);
    std::copy(f->file.begin() + (long)f->position, f->file.begin() + (long)(f->position + n), buffer);
    f->position += n;
    return n;
}

size_t fake_send(void* context, const uint8_t* bytes, size_t length) {
    static_cast<Fake*>(context)->sent.emplace_back(bytes, bytes + length);
    return length;
}

const kermit_io_t kIo = {fake_read, fake_send};

uint8_t tochar(uint32_t x) {
    return (uint8_t)(x + 32);
}

Bytes packet(char type, uint8_t seq, const Bytes& data) {
    // The length counts sequence, type and check besides the data, so an empty ACK carries 3,
    // written '#'. The check covers everything between the start mark and itself, and a CR ends
    // the packet.
    Bytes p = {1, tochar((uint32_t)data.size() + 3), tochar(seq), (uint8_t)type};
    p.insert(p.end(), data.begin(), data.end());
    p.push_back(kermit_block_check(p.data() + 1, p.size() - 1));
    p.push_back(13);
    return p;
}

Bytes send_init_answer(size_t size = 13) {
    // The last two are the longest long packet as base-95 digits: '~' is 94, and 94 * 95 + 94 =
    // 9024. A smaller size cuts the answer from the end.
    Bytes params = {'~', tochar(2), tochar(0), 64, tochar(13), '#', 'N', '1', ' ', tochar(2), tochar(0), '~', '~'};
    params.resize(size);
    return params;
}

/* The packet's type and its data, its checks verified. */
struct Parsed {
    char type;
    uint8_t seq;
    Bytes data;
};

Parsed parse(const Bytes& p) {
    EXPECT_EQ(p.front(), 1);
    EXPECT_EQ(p.back(), 13);
    Parsed out{(char)p[3], (uint8_t)(p[2] - 32), {}};
    // A blank length, value 0, marks a long packet: two base-95 digits give its length, followed
    // by a check over the header alone.
    if(p[1] == ' ') {
        uint32_t length = (uint32_t)(p[4] - 32) * 95 + (uint32_t)(p[5] - 32);
        EXPECT_EQ(p[6], kermit_block_check(p.data() + 1, 5));
        // Here the length counts data and check only. Ten data bytes make a packet of 19, less the
        // seven header bytes and the CR, which is 11.
        EXPECT_EQ(length, p.size() - 7 - 1);
        out.data.assign(p.begin() + 7, p.end() - 2);
    } else {
        EXPECT_EQ((size_t)(p[1] - 32), p.size() - 3);
        out.data.assign(p.begin() + 4, p.end() - 2);
    }
    EXPECT_EQ(p[p.size() - 2], kermit_block_check(p.data() + 1, p.size() - 3));
    return out;
}

/* Drives a whole transfer, answering every packet with an ACK. */
std::vector<Parsed> transfer(Fake& fake) {
    std::vector<Parsed> packets;
    kermit_t* k = kermit_alloc(&kIo, &fake);
    EXPECT_TRUE(kermit_start(k, 2));
    // The bound ends the loop for a sender that never finishes; the check behind the loop then
    // reports it.
    for(size_t i = 0; i < 100000 && kermit_is_active(k); i++) {
        Parsed p = parse(fake.sent.back());
        packets.push_back(p);
        Bytes answer = packet('Y', p.seq, p.type == 'S' ? send_init_answer() : Bytes{});
        EXPECT_TRUE(kermit_feed_serial_data(k, answer.data(), answer.size()));
    }
    EXPECT_FALSE(kermit_is_active(k));
    kermit_free(k);
    return packets;
}

Bytes decode(const Bytes& data) {
    Bytes out;
    for(size_t i = 0; i < data.size(); i++) {
        uint8_t c = data[i];
        if(c == '#') {
            c = data[++i];
            // Bit 6 is flipped back for 0x3F to 0x5F, whatever the top bit: 'E' becomes 0x05 and
            // 0xDB becomes 0x9B, while a prefixed '#' stays itself.
            if((c & 0x7F) >= 0x3F && (c & 0x7F) <= 0x5F) c ^= 0x40;
        }
        out.push_back(c);
    }
    return out;
}

void expect_finished(const TizoTestResult& r) {
    EXPECT_TRUE(r.finished) << r.crash_message << "\n" << r.log;
}

} // namespace

// Covers both sides of the rule: 0x9B is a control byte in its low seven bits and is prefixed,
// while 0xFF and 0xA3 go plain although their low seven bits are those of 0x7F and '#'.
TEST(Kermit, EncodesControlBytesWithThePrefix) {
    struct Case {
        uint8_t byte;
        Bytes encoded;
    } cases[] = {{0x05, {'#', 'E'}}, {0x23, {'#', '#'}}, {0x7F, {'#', '?'}}, {0x9B, {'#', 0xDB}}, {0xFF, {0xFF}},
        {0x00, {'#', '@'}}, {0x0D, {'#', 'M'}}, {'A', {'A'}}, {0xA3, {0xA3}}};
    for(const Case& c : cases) {
        uint8_t out[2];
        size_t n = kermit_encode_byte(c.byte, out);
        EXPECT_EQ(Bytes(out, out + n), c.encoded) << (int)c.byte;
    }
}

TEST(Kermit, AnEmptyFileIsSendInitFileEofBreak) {
    expect_finished(tizo_test_run([] {
        Fake fake;
        std::string types;
        for(const Parsed& p : transfer(fake)) types += p.type;
        EXPECT_EQ(types, "SFZB");
    }));
}

TEST(Kermit, SendsTheFileWholeInLongPacketsThatFitEvenFullyPrefixed) {
    expect_finished(tizo_test_run([] {
        struct Case {
            const char* name;
            Bytes file;
        };
        Bytes every_byte;
        // Seven is odd, so each block of 256 runs through every byte value, and i / 256 shifts the
        // order from block to block.
        for(int i = 0; i < 40000; i++) every_byte.push_back((uint8_t)(i * 7 + i / 256));
        Case cases[] = {{"every byte value", every_byte}, {"all prefixed", Bytes(20000, 0x00)},
            {"none prefixed", Bytes(20000, 'x')}, {"one chunk and a byte", Bytes(4512, 0x01)}};
        for(const Case& c : cases) {
            Fake fake;
            fake.file = c.file;
            std::vector<Parsed> packets = transfer(fake);
            Bytes received;
            for(const Parsed& p : packets) {
                if(p.type != 'D') continue;
                /* The length the receiver gets, data and check, within the 9024 it allows. */
                EXPECT_LE(p.data.size() + 1, 9024u) << c.name;
                Bytes chunk = decode(p.data);
                // 4511 is (9024 - 1) / 2: with every byte prefixed that makes 9022 and the check,
                // 9023. The 4512-byte file needs a second packet for its last byte.
                EXPECT_LE(chunk.size(), 4511u) << c.name;
                received.insert(received.end(), chunk.begin(), chunk.end());
            }
            EXPECT_EQ(received, c.file) << c.name;
            const std::string file_name = KERMIT_FILE_NAME;
            EXPECT_EQ(packets[1].data, Bytes(file_name.begin(), file_name.end())) << c.name;
            /* Sequence numbers run on modulo 64. */
            for(size_t i = 0; i < packets.size(); i++) EXPECT_EQ(packets[i].seq, i % 64) << c.name;
        }
    }));
}

TEST(Kermit, SendInitCarriesTheParametersAndTheTimeOut) {
    expect_finished(tizo_test_run([] {
        Fake fake;
        kermit_t* k = kermit_alloc(&kIo, &fake);
        ASSERT_TRUE(kermit_start(k, 2));
        Parsed init = parse(fake.sent.back());
        EXPECT_EQ(init.type, 'S');
        // The 2 given to kermit_start is the second character; '-' is tochar(13), the CR that ends
        // packets.
        EXPECT_EQ(init.data, (Bytes{'~', tochar(2), tochar(0), '@', '-', '#', 'N', '1', ' ', tochar(2), tochar(0), '~', '~'}));
        kermit_free(k);
    }));
}

TEST(Kermit, EveryBadAnswerEndsTheTransfer) {
    struct Case {
        const char* name;
        std::function<Bytes()> answer;
        // Has to occur in the log, so that a case cannot pass by failing for another reason.
        const char* log;
    };
    Case cases[] = {
        {"short Send-Init answer", [] { return packet('Y', 0, send_init_answer(12)); }, "Invalid ACK packet size: 12"},
        {"NAK", [] { return packet('N', 0, {}); }, "NAK received"},
        {"another type", [] { return packet('E', 0, {}); }, "Unsupported packet type: 'E' (45h)"},
        {"wrong sequence", [] { return packet('Y', 5, send_init_answer()); }, "Broken sequencing"},
        {"damaged check",
            [] {
                Bytes p = packet('Y', 0, send_init_answer());
                // The check stands just before the CR; one flipped bit spoils it and leaves the
                // rest right.
                p[p.size() - 2] ^= 1;
                return p;
            },
            "Invalid packet check"},
        {"long packets longer than ours",
            [] {
                Bytes params = send_init_answer();
                // The high digit becomes 0xF0 - 32 = 208, so the length is 208 * 95 + 94 = 19854,
                // over 9024. packet() runs after this, so the check is right and only the length
                // is refused.
                params[11] = 0xF0;
                return packet('Y', 0, params);
            },
            "Invalid packet lengths from the receiver"},
        {"too long", [] { return Bytes{1, 127}; }, "Invalid packet length"},
        {"too short", [] { return Bytes{1, tochar(2)}; }, "Invalid packet length: 2 < 3"},
        {"cut by a CR", [] { return Bytes{1, tochar(5), tochar(0), 'Y', 'a', 13}; }, "Invalid end of packet"},
        {"no end of line", [] { return Bytes{1, tochar(3), tochar(0), 'Y', 'x', 'x'}; }, "Invalid end of packet"},
    };
    for(const Case& c : cases) {
        TizoTestResult r = tizo_test_run([&] {
            Fake fake;
            kermit_t* k = kermit_alloc(&kIo, &fake);
            ASSERT_TRUE(kermit_start(k, 2));
            Bytes answer = c.answer();
            EXPECT_FALSE(kermit_feed_serial_data(k, answer.data(), answer.size())) << c.name;
            /* Nothing more is taken until the sender is reset. */
            Bytes good = packet('Y', 0, send_init_answer());
            EXPECT_FALSE(kermit_feed_serial_data(k, good.data(), good.size())) << c.name;
            EXPECT_EQ(fake.sent.size(), 1u) << c.name;
            /* A refused answer leaves the lengths ours, and the chunks sized for our buffers. */
            EXPECT_EQ(kermit_get_chunk_size(k), (KERMIT_MAX_EXT_PACKET_LENGTH - 1) / 2) << c.name;
            // sl_update_inner_run makes the same call before every run, so a failed transfer must
            // be left behind by it.
            kermit_reset_state(k);
            EXPECT_EQ(kermit_get_state(k), KERMIT_FILE_TRANSFER_STATE_IDLE);
            kermit_free(k);
        });
        expect_finished(r);
        EXPECT_NE(r.log.find(c.log), std::string::npos) << c.name << "\n" << r.log;
    }
}

// A second start on an active sender crashes in a check instead of returning false, so a caller
// resets it first, as sl_update_inner_run does.
TEST(Kermit, StartingTwiceIsACrash) {
    EXPECT_TIZO_CRASH(
        {
            Fake fake;
            kermit_t* k = kermit_alloc(&kIo, &fake);
            kermit_start(k, 2);
            kermit_start(k, 2);
        },
        "tizo_check failed");
}
