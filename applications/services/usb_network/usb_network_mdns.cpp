/*
 * Parses mDNS queries and builds the responses, without touching a socket. Each question is turned
 * into bits of a record set, the sets of all questions are merged, and respond writes that set
 * plus the records a resolver would ask for next. Announcements skip the parsing and hand respond
 * a fixed set. The state is the caller's UsbNetworkMdns: it must be initialised before the service
 * is added, because initialising clears it.
 */
#include "usb_network_mdns.h"

#include <cstring>
#include <string>

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kTypeAny = 255;
constexpr uint16_t kClassIn = 1;
// In a response the top bit of the class tells caches to replace what they hold for this name and
// type.
constexpr uint16_t kCacheFlush = 0x8000;
constexpr size_t kHeader = 12;
/* A query asks a handful of questions; more than this is not a query this responder serves. */
constexpr unsigned kMaxQuestions = 32;
// Needed besides the backward test in read_name: a label at 12 followed by a pointer at 14 back to
// 12 passes that test on each round, and the seventeenth jump ends it.
constexpr unsigned kMaxPointerJumps = 16;
constexpr size_t kMaxName = 255;
/* Lifetimes: the host's address and the service's location for two minutes, the rest longer;
 * a legacy unicast client gets at most ten seconds (it cannot hear updates). */
constexpr uint32_t kTtlHost = 120;
constexpr uint32_t kTtlShared = 4500;
constexpr uint32_t kTtlLegacy = 10;

const char* const kServiceType = "_http._tcp.local";
const char* const kServiceEnum = "_services._dns-sd._udp.local";

enum Record : unsigned {
    RecordA = 1u << 0,
    RecordPtr = 1u << 1, /* the service type to the instance */
    RecordSrv = 1u << 2,
    RecordTxt = 1u << 3,
    RecordEnum = 1u << 4, /* service enumeration to the service type */
};
// Both the counting and the writing walk this list, so a record kind left out of it would be
// neither counted nor sent.
constexpr Record kRecordOrder[] = {RecordPtr, RecordEnum, RecordSrv, RecordTxt, RecordA};

uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

/* Reads the name at *pos as lower-case dotted text and moves *pos past it. Compression pointers
 * must point before the label that holds them, so no name loops. */
bool read_name(const uint8_t* pkt, size_t len, size_t* pos, std::string* out) {
    out->clear();
    size_t p = *pos;
    size_t end = 0; /* where the name ends in the packet, once a pointer was followed */
    unsigned jumps = 0;
    for(;;) {
        if(p >= len) return false;
        const uint8_t n = pkt[p];
        if(n == 0) {
            // Names start after the 12-byte header, so 0 can stand for "no pointer followed yet".
            if(end == 0) end = p + 1;
            break;
        }
        if((n & 0xC0) == 0xC0) {
            if(p + 1 >= len || ++jumps > kMaxPointerJumps) return false;
            // The pointer's low 14 bits are an offset from the start of the packet: C0 0C gives
            // 12.
            const size_t target = size_t(n & 0x3F) << 8 | pkt[p + 1];
            if(target >= p || target < kHeader) return false;
            // Only the first pointer sets the end: the question goes on after its two bytes,
            // wherever the jumps lead.
            if(end == 0) end = p + 2;
            p = target;
            continue;
        }
        // The top bits 01 and 10 are neither a length nor a pointer. Past this test n is 1..63.
        if(n & 0xC0) return false;
        if(p + 1 + n > len) return false;
        if(!out->empty()) out->push_back('.');
        if(out->size() + n > kMaxName) return false;
        for(size_t i = 0; i < n; i++) out->push_back(lower(char(pkt[p + 1 + i])));
        p += 1 + n;
    }
    *pos = end;
    return true;
}

struct Writer {
    uint8_t* out;
    size_t cap;
    size_t n = 0;
    bool ok = true;

    void put(const void* data, size_t size) {
        // n never exceeds cap, so the subtraction cannot wrap. After one part fails to fit, later
        // parts are dropped too, even small ones, and respond returns 0 instead of a packet with a
        // hole.
        if(!ok || size > cap - n) {
            ok = false;
            return;
        }
        if(size == 0) return; /* an empty part may come without a pointer */
        memcpy(out + n, data, size);
        n += size;
    }
    void put8(uint8_t v) { put(&v, 1); }
    void put16(uint16_t v) {
        const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        put(b, 2);
    }
    void put32(uint32_t v) {
        const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        put(b, 4);
    }
    /* Dotted text of labels of 1..63 characters. */
    void put_name(const std::string& name) {
        // "_http._tcp.local" becomes 5 "_http" 4 "_tcp" 5 "local" 0, which is 18 bytes.
        size_t start = 0;
        while(start < name.size()) {
            size_t dot = name.find('.', start);
            if(dot == std::string::npos) dot = name.size();
            put8(uint8_t(dot - start));
            put(name.data() + start, dot - start);
            start = dot + 1;
        }
        put8(0);
    }
    /* Writes the length of what was written since mark into the two bytes at mark - 2. */
    void patch_length(size_t mark) {
        // After a failed write, mark may not follow a length field at all, so nothing is patched.
        if(!ok) return;
        const size_t length = n - mark;
        out[mark - 2] = uint8_t(length >> 8);
        out[mark - 1] = uint8_t(length);
    }
};

// Lower-cased because read_name lower-cases the names of a query and records_for compares the two
// exactly.
std::string host_name(const UsbNetworkMdns* mdns) {
    std::string name = mdns->hostname;
    for(char& c : name) c = lower(c);
    return name + ".local";
}

std::string instance_name() {
    return std::string(USB_NETWORK_MDNS_SERVICE_NAME) + "." + kServiceType;
}

bool asks(uint16_t qtype, uint16_t type) {
    return qtype == type || qtype == kTypeAny;
}

// Maps one question to the records that answer it; an unknown name or type gives 0. The service's
// records stay hidden until the service is added, while the address is answered from the start.
unsigned records_for(const UsbNetworkMdns* mdns, const std::string& name, uint16_t qtype) {
    unsigned records = 0;
    if(name == host_name(mdns) && asks(qtype, kTypeA)) records |= RecordA;
    if(!mdns->service_added) return records;
    if(name == kServiceType && asks(qtype, kTypePtr)) records |= RecordPtr;
    if(name == kServiceEnum && asks(qtype, kTypePtr)) records |= RecordEnum;
    if(name == instance_name()) {
        if(asks(qtype, kTypeSrv)) records |= RecordSrv;
        if(asks(qtype, kTypeTxt)) records |= RecordTxt;
    }
    return records;
}

/* What a resolver needs next to follow an answer without asking again. */
unsigned additional_for(unsigned answers) {
    unsigned more = 0;
    if(answers & RecordPtr) more |= RecordSrv | RecordTxt | RecordA;
    if(answers & RecordSrv) more |= RecordA;
    // A record already in the answers is not repeated: a PTR answer adds SRV, TXT and A, but if A
    // was asked for as well, only SRV and TXT are added.
    return more & ~answers;
}

unsigned count(unsigned records) {
    unsigned n = 0;
    for(Record r : kRecordOrder) n += (records & r) ? 1 : 0;
    return n;
}

void put_record(Writer& w, const UsbNetworkMdns* mdns, Record record, bool legacy) {
    // The PTR records are shared: other devices may answer for the same service type, so they must
    // not carry the cache flush bit, which would push those answers out of caches.
    const bool unique = record == RecordA || record == RecordSrv || record == RecordTxt;
    const uint16_t rrclass = uint16_t(kClassIn | (unique && !legacy ? kCacheFlush : 0));
    uint32_t ttl = unique && record != RecordTxt ? kTtlHost : kTtlShared;
    // Legacy replies cap every lifetime here, so 120 and 4500 both become 10.
    if(legacy && ttl > kTtlLegacy) ttl = kTtlLegacy;
    switch(record) {
    case RecordA:
        w.put_name(host_name(mdns));
        w.put16(kTypeA);
        break;
    case RecordPtr:
        w.put_name(kServiceType);
        w.put16(kTypePtr);
        break;
    case RecordEnum:
        w.put_name(kServiceEnum);
        w.put16(kTypePtr);
        break;
    case RecordSrv:
        w.put_name(instance_name());
        w.put16(kTypeSrv);
        break;
    case RecordTxt:
        w.put_name(instance_name());
        w.put16(kTypeTxt);
        break;
    }
    w.put16(rrclass);
    w.put32(ttl);
    // Placeholder for the data length, which is known only after the second switch; patch_length
    // fills it in.
    w.put16(0);
    const size_t mark = w.n;
    switch(record) {
    case RecordA:
        w.put(mdns->ip.addr, 4);
        break;
    case RecordPtr:
        w.put_name(instance_name());
        break;
    case RecordEnum:
        w.put_name(kServiceType);
        break;
    case RecordSrv:
        w.put16(0); /* priority */
        w.put16(0); /* weight */
        w.put16(mdns->service_port);
        w.put_name(host_name(mdns));
        break;
    case RecordTxt: {
        const size_t n = strlen(mdns->service_txt);
        // The length byte belongs to the TXT item. usb_network_mdns_add_service admits at most 63
        // bytes, so it fits.
        w.put8(uint8_t(n));
        w.put(mdns->service_txt, n);
        break;
    }
    }
    w.patch_length(mark);
}

// Writes header, echoed questions, answers and additional records in that order. The counts in the
// header come from the same sets as the loops below, so they agree. Returns 0 when the packet does
// not fit in cap.
size_t respond(const UsbNetworkMdns* mdns, unsigned answers, uint16_t id, const uint8_t* questions, size_t questions_len,
               unsigned question_count, bool legacy, uint8_t* out, size_t cap) {
    const unsigned more = additional_for(answers);
    Writer w{out, cap};
    w.put16(id);
    w.put16(0x8400); /* a response, authoritative */
    w.put16(uint16_t(question_count));
    w.put16(uint16_t(count(answers)));
    w.put16(0);
    w.put16(uint16_t(count(more)));
    // The questions land at offset 12, where they stood in the query, so compression pointers
    // inside them still point to the right place.
    w.put(questions, questions_len);
    for(Record r : kRecordOrder) {
        if(answers & r) put_record(w, mdns, r, legacy);
    }
    for(Record r : kRecordOrder) {
        if(more & r) put_record(w, mdns, r, legacy);
    }
    return w.ok ? w.n : 0;
}

} // namespace

void usb_network_mdns_init(UsbNetworkMdns* mdns, const char* hostname, const UsbNetworkIp* ip) {
    *mdns = UsbNetworkMdns{};
    // strncpy adds no terminator to a name of full length; the zeroed last byte of the field
    // provides it.
    strncpy(mdns->hostname, hostname, USB_NETWORK_HOSTNAME_MAX);
    mdns->ip = *ip;
}

bool usb_network_mdns_add_service(UsbNetworkMdns* mdns, uint16_t port, const char* txt) {
    const size_t n = strlen(txt);
    if(n == 0 || n >= sizeof(mdns->service_txt)) return false;
    // The copy includes the terminator, which strlen needs when the record is written.
    memcpy(mdns->service_txt, txt, n + 1);
    mdns->service_port = port;
    mdns->service_added = true;
    return true;
}

size_t usb_network_mdns_reply(
    const UsbNetworkMdns* mdns, const uint8_t* query, size_t len, bool legacy_unicast, uint8_t* out, size_t cap) {
    if(len < kHeader || len > USB_NETWORK_MDNS_PACKET_MAX) return 0;
    const uint16_t flags = get16(query + 2);
    // Responses (top bit set) and operations other than a standard query get no answer.
    if((flags & 0x8000) != 0 || ((flags >> 11) & 0xF) != 0) return 0;
    const unsigned qdcount = get16(query + 4);
    if(qdcount > kMaxQuestions) return 0;
    size_t pos = kHeader;
    unsigned answers = 0;
    std::string name;
    for(unsigned i = 0; i < qdcount; i++) {
        // One malformed question drops the whole query, even if earlier ones matched. The four
        // bytes after the name are type and class.
        if(!read_name(query, len, &pos, &name) || pos + 4 > len) return 0;
        const uint16_t qtype = get16(query + pos);
        // In a question the top bit of the class asks for a unicast reply; it is masked off so
        // that the class still compares equal to IN.
        const uint16_t qclass = uint16_t(get16(query + pos + 2) & 0x7FFF);
        pos += 4;
        // Merging by OR means a question asked twice is answered once.
        if(qclass == kClassIn || qclass == kTypeAny) answers |= records_for(mdns, name, qtype);
    }
    if(answers == 0) return 0;
    if(legacy_unicast) {
        return respond(mdns, answers, get16(query), query + kHeader, pos - kHeader, qdcount, true, out, cap);
    }
    // A multicast response carries id 0 and no questions.
    return respond(mdns, answers, 0, nullptr, 0, 0, false, out, cap);
}

size_t usb_network_mdns_announcement(const UsbNetworkMdns* mdns, uint8_t* out, size_t cap) {
    // Without the service only the address is announced; with it the set holds every kind, so
    // respond finds no additional records to add.
    unsigned records = RecordA;
    if(mdns->service_added) records |= RecordPtr | RecordEnum | RecordSrv | RecordTxt;
    return respond(mdns, records, 0, nullptr, 0, 0, false, out, cap);
}
