/* The mDNS responder's packet logic: crafted queries, and the records read back the way a
 * resolver reads them. The system's own peer test (dig against the running service) is in
 * usb_network_srv_test.cpp. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "usb_network_mdns.h"

namespace {

using Bytes = std::vector<uint8_t>;

// DNS fields go high byte first, the reverse of the USB descriptors.
void put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// Writes each label behind its length and closes with a zero: "darevur.local" becomes 7,
// "darevur", 5, "local", 0, which is 15 bytes. Names are written out in full; a test that needs a
// compression pointer adds the bytes by hand.
void put_name(Bytes& b, const std::string& name) {
    size_t start = 0;
    while(start < name.size()) {
        size_t dot = name.find('.', start);
        if(dot == std::string::npos) dot = name.size();
        b.push_back(uint8_t(dot - start));
        b.insert(b.end(), name.begin() + long(start), name.begin() + long(dot));
        start = dot + 1;
    }
    b.push_back(0);
}

struct Question {
    std::string name;
    uint16_t type;
    uint16_t qclass = 1;
};

// Builds the 12-byte header and the questions. Flags of 0 mark a query. Tests patch the result by
// offset: byte 2 holds the response bit, bytes 4 and 5 the question count. The default id is not
// zero, so a reply with id 0 shows that it was not copied.
Bytes query(const std::vector<Question>& questions, uint16_t id = 0x1234) {
    Bytes b;
    put16(b, id);
    put16(b, 0);
    put16(b, uint16_t(questions.size()));
    put16(b, 0);
    put16(b, 0);
    put16(b, 0);
    for(const Question& q : questions) {
        put_name(b, q.name);
        put16(b, q.type);
        put16(b, q.qclass);
    }
    return b;
}

// at() throws past the end, so a truncated reply fails the test instead of reading foreign memory.
uint16_t get16(const Bytes& b, size_t at) {
    return uint16_t(b.at(at) << 8 | b.at(at + 1));
}

/* A record as a resolver sees it. */
struct Record {
    std::string name;
    uint16_t type;
    uint16_t rrclass;
    uint32_t ttl;
    // The bytes as they stand in the packet. A name in them may end in a compression pointer,
    // which has no meaning outside the packet, hence the decoded copy in data_name.
    Bytes data;
    std::string data_name; /* PTR target, SRV target */
    uint16_t srv_port = 0;
};

std::string read_name(const Bytes& b, size_t* pos) {
    std::string out;
    while(b.at(*pos) != 0) {
        const uint8_t n = b.at(*pos);
        if((n & 0xC0) == 0xC0) {
            // The low six bits and the next byte form an offset from the start of the packet:
            // 0xC0, 0x14 points to byte 20.
            size_t target = size_t(n & 0x3F) << 8 | b.at(*pos + 1);
            EXPECT_LT(target, *pos) << "pointer forwards";
            *pos += 2;
            // A pointer ends the name. The recursion moves target, a local copy, so the caller's
            // position stays just behind the two pointer bytes.
            const std::string rest = target < *pos ? read_name(b, &target) : "";
            return out.empty() ? rest : out + "." + rest;
        }
        EXPECT_LT(n, 64) << "bad label";
        if(!out.empty()) out += '.';
        out.append(reinterpret_cast<const char*>(&b.at(*pos + 1)), n);
        *pos += 1 + n;
    }
    *pos += 1;
    return out;
}

struct Response {
    uint16_t id, flags;
    std::vector<std::string> questions;
    std::vector<Record> answers, additional;
};

Response parse(const Bytes& b) {
    Response r{get16(b, 0), get16(b, 2), {}, {}, {}};
    const unsigned qd = get16(b, 4), an = get16(b, 6), ns = get16(b, 8), ar = get16(b, 10);
    // The record loop below covers answers and additional records; a record in the authority
    // section would be counted wrongly, so there must be none.
    EXPECT_EQ(ns, 0u);
    size_t pos = 12;
    for(unsigned i = 0; i < qd; i++) {
        r.questions.push_back(read_name(b, &pos));
        // Skips the question's type and class.
        pos += 4;
    }
    for(unsigned i = 0; i < an + ar; i++) {
        Record rec;
        rec.name = read_name(b, &pos);
        rec.type = get16(b, pos);
        rec.rrclass = get16(b, pos + 2);
        rec.ttl = uint32_t(get16(b, pos + 4)) << 16 | get16(b, pos + 6);
        const uint16_t len = get16(b, pos + 8);
        // The fixed part is 10 bytes: type 2, class 2, TTL 4, data length 2.
        pos += 10;
        rec.data.assign(b.begin() + long(pos), b.begin() + long(pos + len));
        size_t at = pos;
        // Names are read from the whole packet and not from rec.data, because pointers count from
        // the packet's start.
        if(rec.type == 12) rec.data_name = read_name(b, &at);
        if(rec.type == 33) {
            // SRV data starts with priority and weight, two bytes each, so the port is at 4 and
            // the target name at 6.
            rec.srv_port = get16(b, pos + 4);
            at = pos + 6;
            rec.data_name = read_name(b, &at);
        }
        // Moves on by the stated data length, whatever the name reading consumed. A wrong length
        // therefore upsets the next record or the end check.
        pos += len;
        (i < an ? r.answers : r.additional).push_back(rec);
    }
    EXPECT_EQ(pos, b.size()) << "bytes after the last record";
    return r;
}

class MdnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const UsbNetworkIp ip{{10, 0, 4, 20}};
        usb_network_mdns_init(&mdns, "darevur", &ip);
        ASSERT_TRUE(usb_network_mdns_add_service(&mdns, 80, USB_NETWORK_MDNS_SERVICE_TXT));
    }

    // Offers the full packet size and cuts the buffer to the returned length. An empty result
    // means that the responder stays silent.
    Bytes reply(const Bytes& q, bool legacy) {
        Bytes out(USB_NETWORK_MDNS_PACKET_MAX);
        out.resize(usb_network_mdns_reply(&mdns, q.data(), q.size(), legacy, out.data(), out.size()));
        return out;
    }

    UsbNetworkMdns mdns;
};

// Puts the records in one string in packet order, so a single comparison catches a missing,
// repeated or misplaced record.
std::string types(const std::vector<Record>& records) {
    std::string s;
    for(const Record& r : records) s += std::to_string(r.type) + ":" + r.name + " ";
    return s;
}

TEST_F(MdnsTest, AnswersTheHostAndTheWebServiceWithWhatAResolverNeedsNext) {
    // Types are 1 for A, 12 for PTR, 16 for TXT, 33 for SRV and 255 for any. A PTR answer brings
    // the SRV, TXT and A records a resolver would ask for next, an SRV answer the address. Names
    // match in any letter case, and the reply uses the responder's own spelling.
    struct Case {
        std::vector<Question> questions;
        std::string answers;
        std::string additional;
    } cases[] = {
        {{{"darevur.local", 1}}, "1:darevur.local ", ""},
        {{{"DAREVUR.Local", 255}}, "1:darevur.local ", ""},
        {{{"_http._tcp.local", 12}}, "12:_http._tcp.local ",
            "33:httpd._http._tcp.local 16:httpd._http._tcp.local 1:darevur.local "},
        {{{"httpd._http._tcp.local", 33}}, "33:httpd._http._tcp.local ", "1:darevur.local "},
        {{{"httpd._http._tcp.local", 16}}, "16:httpd._http._tcp.local ", ""},
        {{{"_services._dns-sd._udp.local", 12}}, "12:_services._dns-sd._udp.local ", ""},
        /* Two questions whose answers overlap: each record once, none repeated as additional. */
        {{{"_http._tcp.local", 12}, {"darevur.local", 1}}, "12:_http._tcp.local 1:darevur.local ",
            "33:httpd._http._tcp.local 16:httpd._http._tcp.local "},
    };
    for(const Case& c : cases) {
        Response r = parse(reply(query(c.questions), false));
        EXPECT_EQ(types(r.answers), c.answers) << c.questions[0].name;
        EXPECT_EQ(types(r.additional), c.additional) << c.questions[0].name;
        // A response with the authoritative bit set.
        EXPECT_EQ(r.flags, 0x8400);
    }
    Response r = parse(reply(query({{"_http._tcp.local", 12}}), false));
    EXPECT_EQ(r.answers[0].data_name, "httpd._http._tcp.local");
    EXPECT_EQ(r.additional[0].data_name, "darevur.local");
    EXPECT_EQ(r.additional[0].srv_port, 80);
    // A TXT string is preceded by its length: 6 for "path=/".
    EXPECT_EQ(r.additional[1].data, (Bytes{6, 'p', 'a', 't', 'h', '=', '/'}));
    EXPECT_EQ(r.additional[2].data, (Bytes{10, 0, 4, 20}));
}

TEST_F(MdnsTest, NothingToSayGetsNoReply) {
    // Each entry misses by one thing: name, type, class, service, or a label too many after a name
    // that otherwise fits. The last packet has no question at all.
    const std::vector<Question> silent[] = {
        {{"other.local", 1}},
        {{"darevur.local", 28}}, /* AAAA: no IPv6 address */
        {{"darevur.local", 1, 3}}, /* class CHAOS */
        {{"_ipp._tcp.local", 12}},
        {{"darevur.local.local", 1}},
        {},
    };
    for(const auto& q : silent) EXPECT_TRUE(reply(query(q), false).empty()) << (q.empty() ? "" : q[0].name);
    Bytes response = query({{"darevur.local", 1}});
    response[2] = 0x84; /* another responder's answer */
    EXPECT_TRUE(reply(response, false).empty());
    UsbNetworkMdns bare;
    const UsbNetworkIp ip{{10, 0, 4, 20}};
    usb_network_mdns_init(&bare, "darevur", &ip);
    Bytes out(USB_NETWORK_MDNS_PACKET_MAX);
    const Bytes q = query({{"_http._tcp.local", 12}});
    EXPECT_EQ(usb_network_mdns_reply(&bare, q.data(), q.size(), false, out.data(), out.size()), 0u)
        << "a service that was never added is not answered";
}

TEST_F(MdnsTest, LegacyUnicastGetsItsIdQuestionsAndShortLifetimes) {
    // The same query goes through both modes, so any difference between the two replies comes from
    // the legacy flag alone.
    const Bytes q = query({{"darevur.local", 1}}, 0xBEEF);
    Response legacy = parse(reply(q, true));
    EXPECT_EQ(legacy.id, 0xBEEF);
    EXPECT_EQ(legacy.questions, std::vector<std::string>{"darevur.local"});
    ASSERT_EQ(legacy.answers.size(), 1u);
    EXPECT_EQ(legacy.answers[0].ttl, 10u);
    EXPECT_EQ(legacy.answers[0].rrclass, 1) << "no cache-flush bit for a unicast resolver";

    Response multicast = parse(reply(q, false));
    EXPECT_EQ(multicast.id, 0);
    EXPECT_TRUE(multicast.questions.empty());
    EXPECT_EQ(multicast.answers[0].ttl, 120u);
    // Class 1 with the top bit set, the cache-flush bit of mDNS.
    EXPECT_EQ(multicast.answers[0].rrclass, 0x8001);
}

TEST_F(MdnsTest, CompressedQuestionsAreFollowedOnlyBackwards) {
    /* Second question "_http._tcp.local" written as "_http._tcp" + pointer to "local" of the
     * first question (offset 12 + 8). */
    Bytes q = query({{"darevur.local", 1}});
    // Raises the question count to 2 for the question appended by hand below.
    q[5] = 2;
    const uint8_t second[] = {5, '_', 'h', 't', 't', 'p', 4, '_', 't', 'c', 'p', 0xC0, 12 + 8, 0, 12, 0, 1};
    q.insert(q.end(), second, second + sizeof(second));
    Response r = parse(reply(q, true));
    // The PTR record comes first although the host was asked for first: the order is the
    // responder's own and not that of the questions.
    EXPECT_EQ(types(r.answers), "12:_http._tcp.local 1:darevur.local ");
    EXPECT_EQ(r.questions, (std::vector<std::string>{"darevur.local", "_http._tcp.local"}))
        << "the questions come back as they were asked, their pointer still right";

    struct Bad {
        const char* what;
        // The tail starts at offset 12, so the pointer to 12 refers to itself. The forward pointer
        // to 20 lands on a zero byte inside the 22-byte packet, so its target is in range and its
        // direction is what is wrong.
        Bytes tail; /* after the header of one question */
    } bad[] = {
        {"pointer to itself", {0xC0, 12, 0, 1, 0, 1}},
        {"pointer forwards", {0xC0, 20, 0, 1, 0, 1, 0, 0, 0, 0}},
        {"pointer into the header", {0xC0, 2, 0, 1, 0, 1}},
        {"label past the end", {40, 'a', 'b'}},
        {"name without end", {3, 'a', 'b', 'c'}},
        {"reserved label type", {0x80, 'a', 0, 0, 1, 0, 1}},
        {"question without type", {1, 'a', 0, 0}},
    };
    for(const Bad& b : bad) {
        Bytes p = query({});
        p[5] = 1;
        p.insert(p.end(), b.tail.begin(), b.tail.end());
        EXPECT_TRUE(reply(p, true).empty()) << b.what;
    }
    Bytes many = query({{"darevur.local", 1}});
    // The count becomes 0xFF01, or 65281, with one question present. That question is valid and
    // would be answered on its own, yet the whole packet is dropped.
    many[4] = 0xFF;
    EXPECT_TRUE(reply(many, false).empty()) << "more questions than the packet holds";
    EXPECT_TRUE(reply(Bytes(11, 0), false).empty()) << "shorter than a header";
}

TEST_F(MdnsTest, AnnouncementCarriesEveryRecordAndAReplyNeverOverrunsItsBuffer) {
    Bytes out(USB_NETWORK_MDNS_PACKET_MAX);
    out.resize(usb_network_mdns_announcement(&mdns, out.data(), out.size()));
    Response r = parse(out);
    EXPECT_EQ(r.id, 0);
    EXPECT_EQ(types(r.answers),
        "12:_http._tcp.local 12:_services._dns-sd._udp.local 33:httpd._http._tcp.local 16:httpd._http._tcp.local "
        "1:darevur.local ");
    const Bytes q = query({{"_http._tcp.local", 12}});
    const size_t full = reply(q, false).size();
    // With a length of zero the loop below would not run and the test would pass without checking
    // anything.
    ASSERT_GT(full, 0u);
    for(size_t cap = 0; cap < full; cap += 7) {
        // One guard byte behind the capacity shows a write past it. A buffer too small for the
        // whole reply must give 0 and not a shortened packet.
        Bytes small(cap + 1, 0xAA);
        const size_t n = usb_network_mdns_reply(&mdns, q.data(), q.size(), false, small.data(), cap);
        EXPECT_EQ(n, 0u) << cap;
        EXPECT_EQ(small[cap], 0xAA) << cap;
    }
    char long_txt[80];
    memset(long_txt, 'x', sizeof(long_txt) - 1);
    long_txt[sizeof(long_txt) - 1] = '\0';
    // A text of 79 characters is refused with false rather than cut.
    EXPECT_FALSE(usb_network_mdns_add_service(&mdns, 80, long_txt));
}

} // namespace
