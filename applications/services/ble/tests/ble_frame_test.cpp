/* The channel 5 wire: which messages are whole frames, and the service data pack. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ble_frame.h"

namespace {

// The header struct is copied as it lies in memory, so its layout is the wire layout. The data is
// filled with 0xA5, and header and message size agree: with 487 data bytes the message is 12 + 487
// = 499 bytes.
std::vector<uint8_t> frame(uint8_t source, uint8_t type, uint8_t command, uint16_t index, size_t data_size) {
    std::vector<uint8_t> out(BLE_FRAME_HEADER_SIZE + data_size, 0xA5);
    BleIntercomFrameHeader h = {};
    h.source = source;
    h.frame_type = type;
    h.command = command;
    h.service_index = index;
    h.data_size = (uint32_t)data_size;
    memcpy(out.data(), &h, sizeof(h));
    return out;
}

// The value is a copy of its own length, so an entry stays usable after the pack is gone and zero
// bytes survive.
struct Entry {
    uint8_t index;
    std::string value;
};

// The parser's return goes to count, -1 for a refused pack. The callback captures nothing, because
// it is passed as a plain function; the vector reaches it through the context pointer.
std::vector<Entry> parse(const std::vector<uint8_t>& pack, int* count) {
    std::vector<Entry> entries;
    *count = ble_pack_parse(
        pack.data(), pack.size(),
        [](uint8_t index, const uint8_t* value, uint8_t size, void* context) {
            static_cast<std::vector<Entry>*>(context)->push_back({index, std::string((const char*)value, size)});
        },
        &entries);
    return entries;
}

} // namespace

TEST(BleFrame, OnlyWholeFramesOfAKnownKindPass) {
    const uint8_t S = BleIntercomFrameSourceSystem, V = BleIntercomFrameSourceService;
    const uint8_t Q = BleIntercomFrameTypeRequest, R = BleIntercomFrameTypeResponse;
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        BleFrameCheck check;
    } cases[] = {
        {"system request without data", frame(S, Q, BleSystemCommandInit, 0, 0), BleFrameCheckOk},
        {"status notification", frame(S, Q, BleSystemCommandSetStatus, 0, 20), BleFrameCheckOk},
        {"service response at the last index", frame(V, R, BleServiceCommandUpdate, 4, 2), BleFrameCheckOk},
        {"the largest message", frame(V, Q, BleServiceCommandUpdate, 2, 487), BleFrameCheckOk},
        {"500 bytes", frame(V, Q, BleServiceCommandUpdate, 2, 488), BleFrameCheckTooLong},
        {"header cut short", std::vector<uint8_t>(11, 1), BleFrameCheckTooShort},
        {"nothing", {}, BleFrameCheckTooShort},
        {"unknown source", frame(0, Q, 1, 0, 0), BleFrameCheckBadSource},
        {"source 3", frame(3, Q, 1, 0, 0), BleFrameCheckBadSource},
        {"unknown type", frame(S, 0, 1, 0, 0), BleFrameCheckBadType},
        {"type 3", frame(S, 3, 1, 0, 0), BleFrameCheckBadType},
        {"system command 0", frame(S, Q, 0, 0, 0), BleFrameCheckBadCommand},
        {"system command 8", frame(S, R, 8, 0, 0), BleFrameCheckBadCommand},
        {"service command 0", frame(V, Q, 0, 0, 0), BleFrameCheckBadCommand},
        {"service command 4", frame(V, Q, 4, 0, 0), BleFrameCheckBadCommand},
        {"service index 5", frame(V, Q, BleServiceCommandInit, 5, 0), BleFrameCheckBadServiceIndex},
        {"service index 0xFFFF", frame(V, Q, BleServiceCommandInit, 0xFFFF, 0), BleFrameCheckBadServiceIndex},
    };
    // The check runs a second time just for the failure text, which names the verdict that came
    // instead.
    for(const auto& c : cases) {
        EXPECT_EQ(ble_frame_check(c.bytes.data(), c.bytes.size()), c.check)
            << c.what << ": " << ble_frame_check_get_text(ble_frame_check(c.bytes.data(), c.bytes.size()));
    }
}

TEST(BleFrame, TheDataSizeMustMatchTheMessageExactly) {
    // A whole frame of 12 + 10 = 22 bytes; from here on its size field alone is altered.
    std::vector<uint8_t> f = frame(BleIntercomFrameSourceService, BleIntercomFrameTypeRequest, BleServiceCommandUpdate, 2, 10);
    // 9 and 11 miss by one. The huge values catch careless arithmetic: 0xFFFFFFFF + 12 wraps to 11
    // in 32 bits, and 0x80000004 is negative when read as signed.
    for(uint32_t claimed : {0u, 9u, 11u, 487u, 0xFFFFFFFFu, 0x80000004u}) {
        memcpy(f.data() + 8, &claimed, 4);
        EXPECT_EQ(ble_frame_check(f.data(), f.size()), BleFrameCheckSizeMismatch) << claimed;
    }
}

TEST(BleFrame, BuildWritesTheHeaderAtItsOffsetsAndRefusesWhatWouldNotFit) {
    // Eight bytes of spare room, so that the data one byte too long is refused for the frame limit
    // and not for the buffer.
    uint8_t out[BLE_FRAME_MAX_SIZE + 8];
    const uint8_t data[] = {1, 2, 3};
    size_t n = ble_frame_build(out, sizeof(out), BleIntercomFrameSourceService, BleIntercomFrameTypeResponse,
        BleServiceCommandUpdate, 0x0302, true, data, sizeof(data));
    ASSERT_EQ(n, 15u);
    // Index 0x0302 has two different bytes, which shows the low one goes first. The size 3 starts
    // at offset 8 and the data at offset 12.
    const uint8_t expected[] = {2, 2, 3, 0, 0x02, 0x03, 1, 0, 3, 0, 0, 0, 1, 2, 3};
    EXPECT_EQ(0, memcmp(out, expected, sizeof(expected)));

    std::vector<uint8_t> big(BLE_FRAME_MAX_DATA_SIZE + 1, 7);
    EXPECT_EQ(ble_frame_build(out, sizeof(out), BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest, 1, 0, true,
                  big.data(), big.size()),
        0u);
    EXPECT_EQ(ble_frame_build(out, sizeof(out), BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest, 1, 0, true,
                  big.data(), big.size() - 1),
        (size_t)BLE_FRAME_MAX_SIZE);
    // Three data bytes need 12 + 3 = 15 bytes, one more than the room given.
    EXPECT_EQ(ble_frame_build(out, 14, BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest, 1, 0, true, data, 3), 0u);
}

TEST(BleFrame, APackIsCheckedWholeBeforeAnyEntryIsDelivered) {
    int count = 0;
    // A count, then index, length and value for each entry: entry 0 holds three bytes, entry 1 has
    // length 0 and is still delivered.
    std::vector<Entry> two = parse({2, 0, 3, 'a', 'b', 'c', 1, 0}, &count);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].index, 0);
    EXPECT_EQ(two[0].value, "abc");
    EXPECT_EQ(two[1].index, 1);
    EXPECT_EQ(two[1].value, "");

    // A lone zero count is a valid pack, while no bytes at all lack even the count and are
    // refused.
    const struct {
        const char* what;
        std::vector<uint8_t> pack;
        int count;
    } cases[] = {
        {"no entries", {0}, 0},
        {"empty", {}, -1},
        {"a value past the end", {1, 0, 4, 'a', 'b', 'c'}, -1},
        {"an entry header cut", {2, 0, 1, 'a', 1}, -1},
        {"bytes after the last entry", {1, 0, 1, 'a', 'z'}, -1},
        {"fewer entries than counted", {3, 0, 0, 1, 0}, -1},
    };
    for(const auto& c : cases) {
        std::vector<Entry> entries = parse(c.pack, &count);
        EXPECT_EQ(count, c.count) << c.what;
        // In the cut header case the first entry is sound, yet it must not be delivered either.
        if(c.count < 0) {
            EXPECT_TRUE(entries.empty()) << c.what;
        }
    }
}

TEST(BleFrame, TheWriterMakesWhatTheParserReadsAndStopsAtItsRoom) {
    uint8_t buffer[16];
    BlePackWriter w;
    ble_pack_begin(&w, buffer, sizeof(buffer));
    const uint8_t level = 87;
    const uint8_t status[] = {0x00, 0xA3, 0x04};
    EXPECT_TRUE(ble_pack_add(&w, 0, &level, 1));
    EXPECT_TRUE(ble_pack_add(&w, 1, status, 3));
    // One count byte, then two bytes of index and length before each value: 1 + (2 + 1) + (2 + 3)
    // = 9.
    EXPECT_EQ(w.size, 1u + 3u + 5u);
    // Needs 2 + 8 = 10 bytes where 16 - 9 = 7 are left. The refusal must leave both size and count
    // as they were, or the parse below would fail.
    const uint8_t too_big[8] = {};
    EXPECT_FALSE(ble_pack_add(&w, 2, too_big, 8));
    EXPECT_EQ(w.size, 9u);
    int count = 0;
    std::vector<Entry> entries = parse(std::vector<uint8_t>(buffer, buffer + w.size), &count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(entries[0].value, std::string(1, (char)87));
    // The length is given because the value starts with a zero byte, which would end a C string.
    EXPECT_EQ(entries[1].value, std::string("\x00\xA3\x04", 3));
}
