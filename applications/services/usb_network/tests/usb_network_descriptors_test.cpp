/* The descriptors as a host reads them: device, qualifier, the configuration at both speeds and
 * the strings, the BOS capabilities, the Microsoft OS 2.0 set walked by its own lengths, and the
 * vendor control requests. */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "usb_network.h"
#include "usb_network_descriptors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Puts the value together byte by byte, because USB sends the low byte first and the fields may
// lie at odd offsets. The bytes 0xB2, 0x00 give 0x00B2, which is 178.
uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16;
}

// Turns each zero unit into '|' so that terminators show up in a string comparison: one bar ends a
// string, two bars end a list of strings. The text is expected to be ASCII, so a nonzero high byte
// fails the test. An odd last byte is dropped.
std::string from_utf16(const uint8_t* p, size_t bytes) {
    std::string s;
    for(size_t i = 0; i + 1 < bytes; i += 2) {
        EXPECT_EQ(p[i + 1], 0);
        s.push_back(p[i] ? char(p[i]) : '|');
    }
    return s;
}

// len is the raw return value: -1 for a refused request, 0 for an accepted stage with nothing to
// send, otherwise the byte count. data stays empty unless len is positive.
struct Answer {
    int len;
    Bytes data;
};

// Sends one request with wValue 0 and copies the answer out. The buffer of 256 bytes is larger
// than the 178-byte set, so a short answer comes from wLength and not from the buffer.
Answer control(UsbNetworkControlStage stage, uint8_t type, uint8_t request, uint16_t index, uint16_t length,
               const char* hostname = "darevur") {
    UsbNetworkSetup setup{type, request, 0, index, length};
    uint8_t out[256];
    int n = usb_network_vendor_control(stage, &setup, hostname, out, sizeof(out));
    return {n, n > 0 ? Bytes(out, out + n) : Bytes{}};
}

} // namespace

TEST(UsbNetworkDescriptors, BosNamesWebUsbAndMicrosoftOs20) {
    uint8_t bos[USB_NETWORK_BOS_LEN];
    usb_network_bos_descriptor(bos);
    // The header is 5 bytes long and gives the total length, low byte first, and the number of
    // capabilities: 5 + 24 + 28 + 7 = 64, with 3 capabilities.
    EXPECT_EQ(Bytes(bos, bos + 5), (Bytes{5, 0x0F, 64, 0, 3}));
    std::vector<size_t> caps;
    for(size_t i = 5; i < sizeof(bos); i += bos[i]) {
        // A length of zero would keep the walk on the spot for ever, so the test stops here
        // instead of looping.
        ASSERT_GT(bos[i], 2);
        EXPECT_EQ(bos[i + 1], 0x10);
        caps.push_back(i);
    }
    ASSERT_EQ(caps, (std::vector<size_t>{5, 29, 57}));
    // The loop also ends when the last length runs past the buffer, so the exact end needs its own
    // check: 57 + 7 = 64.
    EXPECT_EQ(bos[57] + 57u, sizeof(bos));

    const uint8_t* web = bos + 5;
    EXPECT_EQ(web[2], 0x05);
    // The UUID is what tells a host which platform capability this is; a single wrong byte and the
    // host ignores it.
    EXPECT_EQ(Bytes(web + 4, web + 20), (Bytes{0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09, 0xA0, 0x47, 0x8B, 0xFD, 0xA0,
                                              0x76, 0x88, 0x15, 0xB6, 0x65}));
    EXPECT_EQ(le16(web + 20), 0x0100);
    // The host puts this code into bRequest when it fetches the URL, so it has to match the
    // request 1 that VendorRequests sends.
    EXPECT_EQ(web[22], 1) << "vendor request code";
    EXPECT_EQ(web[23], 1) << "landing page index";

    const uint8_t* ms = bos + 29;
    EXPECT_EQ(ms[2], 0x05);
    EXPECT_EQ(Bytes(ms + 4, ms + 20), (Bytes{0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C, 0x9C, 0xD2, 0x65,
                                            0x9D, 0x9E, 0x64, 0x8A, 0x9F}));
    EXPECT_EQ(le32(ms + 20), 0x06030000u);
    // The length the host will ask for. It has to equal the total in the set's own header, which
    // the next test reads as 178 too.
    EXPECT_EQ(le16(ms + 24), 178);
    EXPECT_EQ(ms[26], 2) << "vendor request code";

    const uint8_t* ext = bos + 57;
    EXPECT_EQ(Bytes(ext, ext + 7), (Bytes{7, 0x10, 0x02, 0, 0, 0, 0}));
}

TEST(UsbNetworkDescriptors, MicrosoftOs20SetBindsNcmToInterfaceZero) {
    uint8_t set[USB_NETWORK_MS_OS_20_SET_LEN];
    usb_network_ms_os_20_set(set);
    EXPECT_EQ(le16(set), 10);
    EXPECT_EQ(le16(set + 2), 0x00);
    EXPECT_EQ(le32(set + 4), 0x06030000u);
    EXPECT_EQ(le16(set + 8), 178);

    const uint8_t* config = set + 10;
    EXPECT_EQ(le16(config), 8);
    EXPECT_EQ(le16(config + 2), 0x01);
    // Each subset length counts its own header and everything nested in it: 178 less the 10-byte
    // set header is 168, and less the 8-byte configuration header the function subset is 160.
    EXPECT_EQ(le16(config + 6), 178 - 10);
    const uint8_t* function = config + 8;
    EXPECT_EQ(le16(function), 8);
    EXPECT_EQ(le16(function + 2), 0x02);
    EXPECT_EQ(function[4], 0) << "first interface";
    EXPECT_EQ(le16(function + 6), 178 - 18);

    const uint8_t* compat = function + 8;
    EXPECT_EQ(le16(compat), 20);
    EXPECT_EQ(le16(compat + 2), 0x03);
    EXPECT_EQ(Bytes(compat + 4, compat + 20), (Bytes{'W', 'I', 'N', 'N', 'C', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    const uint8_t* prop = compat + 20;
    // The property starts at 10 + 8 + 8 + 20 = 46, so its length must be 178 - 46 = 132.
    EXPECT_EQ(le16(prop) + size_t(prop - set), sizeof(set)) << "the property ends the set";
    EXPECT_EQ(le16(prop + 2), 0x04);
    EXPECT_EQ(le16(prop + 4), 7) << "multi-string";
    uint16_t name_len = le16(prop + 6);
    EXPECT_EQ(from_utf16(prop + 8, name_len), "DeviceInterfaceGUIDs|");
    uint16_t data_len = le16(prop + 8 + name_len);
    // A multi-string value ends each string with a zero and the list with one more, hence the two
    // bars. Name and data lengths count bytes with their terminators: 21 * 2 = 42 and 40 * 2 = 80,
    // and with 10 bytes of fixed fields that makes 132.
    EXPECT_EQ(from_utf16(prop + 10 + name_len, data_len), "{12345678-0D08-43FD-8B3E-127CA8AFFF9D}||");
    EXPECT_EQ(10u + name_len + data_len, le16(prop));
}

TEST(UsbNetworkDescriptors, VendorRequests) {
    UsbNetworkSettings settings;
    usb_network_settings_default(&settings);
    Answer url = control(UsbNetworkControlStageSetup, 0xC0, 1, 2, 255, settings.hostname);
    // Three bytes of header and ".local" make 9, the hostname adds 7. The first byte of the answer
    // repeats this total.
    ASSERT_EQ(url.len, 9 + 7);
    EXPECT_EQ(url.data[0], 16);
    EXPECT_EQ(url.data[1], 3);
    EXPECT_EQ(url.data[2], 0) << "plain HTTP";
    EXPECT_EQ(std::string(url.data.begin() + 3, url.data.end()), "darevur.local");

    // The longest hostname the settings allow, USB_NETWORK_HOSTNAME_MAX: 9 + 63 = 72 bytes.
    std::string longest(63, 'h');
    Answer long_url = control(UsbNetworkControlStageSetup, 0xC0, 1, 2, 255, longest.c_str());
    ASSERT_EQ(long_url.len, 72);
    EXPECT_EQ(std::string(long_url.data.begin() + 3, long_url.data.end()), longest + ".local");

    // The length byte still says 16 although 4 bytes are sent, so the host can tell how much to
    // ask for next.
    EXPECT_EQ(control(UsbNetworkControlStageSetup, 0xC0, 1, 2, 4).data, (Bytes{16, 3, 0, 'd'})) << "cut to wLength";

    uint8_t set[USB_NETWORK_MS_OS_20_SET_LEN];
    usb_network_ms_os_20_set(set);
    Answer ms = control(UsbNetworkControlStageSetup, 0xC0, 2, 7, 178);
    EXPECT_EQ(ms.data, Bytes(set, set + sizeof(set)));
    EXPECT_EQ(control(UsbNetworkControlStageSetup, 0xC0, 2, 7, 10).len, 10);

    // The type is checked before the stage: the later stages of a vendor request are accepted with
    // 0, while a class request is refused even in its data stage.
    const struct {
        const char* what;
        UsbNetworkControlStage stage;
        uint8_t type, request;
        uint16_t index;
        int len;
    } cases[] = {
        {"Microsoft OS 2.0 at another index", UsbNetworkControlStageSetup, 0xC0, 2, 4, -1},
        {"an unknown vendor request", UsbNetworkControlStageSetup, 0xC0, 3, 0, -1},
        {"a standard request", UsbNetworkControlStageSetup, 0x80, 1, 0, -1},
        {"a class request", UsbNetworkControlStageSetup, 0xA1, 1, 0, -1},
        {"the data stage of a vendor request", UsbNetworkControlStageData, 0xC0, 1, 0, 0},
        {"the status stage of a vendor request", UsbNetworkControlStageAck, 0xC0, 2, 7, 0},
        {"the data stage of a class request", UsbNetworkControlStageData, 0xA1, 1, 0, -1},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(control(c.stage, c.type, c.request, c.index, 255).len, c.len);
    }
}

TEST(UsbNetworkDescriptors, DeviceAndQualifierNameTheIdentityAndOneConfiguration) {
    // Made-up values whose two bytes differ, so that a swapped byte order shows: 0x1234 has to
    // appear as 0x34, 0x12. The names do not appear in the descriptor, just their string indexes 1
    // and 2.
    const UsbNetworkIdentity identity = {0x1234, 0xABCD, "Maker", "Product"};
    uint8_t d[USB_NETWORK_DEVICE_DESCRIPTOR_LEN];
    usb_network_device_descriptor(&identity, d);
    const Bytes expected = {18, 1, 0x10, 0x02, 0xEF, 0x02, 0x01, 64, 0x34, 0x12, 0xCD, 0xAB, 0x01, 0x01, 1, 2, 3, 1};
    EXPECT_EQ(Bytes(d, d + sizeof(d)), expected);
    uint8_t q[USB_NETWORK_QUALIFIER_DESCRIPTOR_LEN];
    usb_network_qualifier_descriptor(q);
    EXPECT_EQ(Bytes(q, q + sizeof(q)), (Bytes{10, 6, 0x10, 0x02, 0xEF, 0x02, 0x01, 64, 1, 0}));
    EXPECT_EQ(usb_network_identity()->vendor_id, 0x1209) << "this build's setting";
    EXPECT_STREQ(usb_network_identity()->product, "MIVO Bar USB Ethernet");
}

TEST(UsbNetworkDescriptors, ConfigurationWalkedByItsOwnLengthsAtBothSpeeds) {
    // The bulk packet size must follow the speed argument and not the descriptor type, so both
    // types (2 configuration, 7 other speed) are tried at both speeds.
    struct Case {
        bool high_speed;
        uint8_t type;
        uint16_t bulk;
    } cases[] = {{true, 2, 512}, {false, 2, 64}, {false, 7, 64}, {true, 7, 512}};
    for(const Case& c : cases) {
        uint8_t d[USB_NETWORK_CONFIGURATION_LEN];
        usb_network_configuration_descriptor(c.high_speed, c.type, d);
        EXPECT_EQ(d[1], c.type);
        EXPECT_EQ(le16(d + 2), USB_NETWORK_CONFIGURATION_LEN);
        EXPECT_EQ(d[4], 2) << "interfaces";
        EXPECT_EQ(d[7], 0x80) << "bus powered";
        // The field counts in units of 2 mA.
        EXPECT_EQ(d[8], 250) << "500 mA";
        /* Each descriptor as (type, subtype or first field), and the endpoints with their sizes. */
        std::string kinds, endpoints;
        size_t at = 0;
        while(at < sizeof(d)) {
            ASSERT_GE(d[at], 2) << at;
            // Class-specific descriptors share type 0x24 (36 in the expected text), so their
            // subtype is added to tell them apart.
            kinds += std::to_string(d[at + 1]) + (d[at + 1] == 0x24 ? "/" + std::to_string(d[at + 2]) : "") + " ";
            if(d[at + 1] == 5) {
                char ep[32];
                snprintf(ep, sizeof(ep), "%02x:%u:%u:%u ", d[at + 2], d[at + 3], le16(d + at + 4), d[at + 6]);
                endpoints += ep;
            }
            at += d[at];
        }
        EXPECT_EQ(at, sizeof(d)) << "lengths add up to the total";
        // The data interface appears twice: first its setting without endpoints, then the one with
        // the two bulk endpoints.
        EXPECT_EQ(kinds, std::to_string(c.type) + " 11 4 36/0 36/6 36/15 36/26 5 4 4 5 5 ");
        const std::string bulk = std::to_string(c.bulk);
        EXPECT_EQ(endpoints, "81:3:64:10 82:2:" + bulk + ":0 02:2:" + bulk + ":0 ");
        /* Interface association: CDC NCM over interfaces 0 and 1; data interface class 0x0A protocol 1. */
        EXPECT_EQ(Bytes(d + 9, d + 17), (Bytes{8, 0x0B, 0, 2, 0x02, 0x0D, 0, 0}));
        EXPECT_EQ(d[17 + 8], 4) << "interface 0 named by string 4";
        const uint8_t* eth = d + 9 + 8 + 9 + 5 + 5;
        // The 5 is the index of the MAC address string, which StringsByIndex reads as text; the
        // indexes here and there must stay in step.
        EXPECT_EQ(Bytes(eth, eth + 13), (Bytes{13, 0x24, 0x0F, 5, 0, 0, 0, 0, 0xEA, 0x05, 0, 0, 0}));
    }
}

TEST(UsbNetworkDescriptors, StringsByIndex) {
    const UsbNetworkIdentity identity = {0x1234, 0xABCD, "A maker with a name far longer than thirty-two", "Bar"};
    // The leading zero byte checks that each byte gives two digits. The serial number is expected
    // in lower case and the MAC in upper case.
    const uint8_t uid[12] = {0x00, 0x1A, 0xFF, 0x42, 1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t mac[6] = {0x02, 0xAB, 0xcd, 0x00, 0x10, 0xEF};
    struct Case {
        uint8_t index;
        std::string text; /* empty: no string */
    } cases[] = {
        {1, "A maker with a name far longer t"},
        {2, "Bar"},
        {3, "001aff420102030405060708"},
        {4, "Network Interface"},
        {5, "02ABCD0010EF"},
        {6, ""},
        {0xEE, ""},
    };
    for(const Case& c : cases) {
        uint8_t d[USB_NETWORK_STRING_DESCRIPTOR_MAX];
        const size_t n = usb_network_string_descriptor(&identity, c.index, uid, sizeof(uid), mac, d);
        if(c.text.empty()) {
            EXPECT_EQ(n, 0u) << int(c.index);
            continue;
        }
        // Two header bytes and two per character, without a terminator: "Bar" takes 8. A name is
        // cut at 32 characters, so its descriptor takes 66.
        ASSERT_EQ(n, 2 + 2 * c.text.size()) << int(c.index);
        EXPECT_EQ(d[0], n);
        EXPECT_EQ(d[1], 3);
        EXPECT_EQ(from_utf16(d + 2, n - 2), c.text) << int(c.index);
    }
    uint8_t languages[USB_NETWORK_STRING_DESCRIPTOR_MAX];
    // Index 0 holds no text but the list of language codes, here the single code 0x0409, US
    // English.
    ASSERT_EQ(usb_network_string_descriptor(&identity, 0, uid, sizeof(uid), mac, languages), 4u);
    EXPECT_EQ(Bytes(languages, languages + 4), (Bytes{4, 3, 0x09, 0x04}));
}
