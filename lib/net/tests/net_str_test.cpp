/*
 * Checks Mongoose's string helpers by feeding them literals and comparing the results with exact
 * expected bytes, lengths and error codes. The tests share no state and can run in any order.
 * Results that come back as pointer-and-length slices go through one small converter before
 * comparison, while those written to a caller's buffer are compared as C strings. Strings the
 * library allocates are released with its own free function after the last check on them.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "mongoose.h"

namespace {

// The slice carries its own length and need not end in NUL, so the copy is bounded by len. A null
// buf becomes a visible marker, which keeps "no slice" distinct from an empty one.
std::string S(struct mg_str s) {
    return s.buf == nullptr ? std::string("<null>") : std::string(s.buf, s.len);
}

TEST(NetStr, CompareSpanAndNumbers) {
    EXPECT_EQ(mg_strcmp(mg_str("abc"), mg_str("abc")), 0);
    EXPECT_LT(mg_strcmp(mg_str("ab"), mg_str("abc")), 0);
    EXPECT_EQ(mg_strcasecmp(mg_str("Content-Length"), mg_str("content-length")), 0);
    EXPECT_NE(mg_strcasecmp(mg_str("Content-Lengt"), mg_str("content-length")), 0);

    struct mg_str a, b, s = mg_str("k1=v1&k2=v2");
    ASSERT_TRUE(mg_span(s, &a, &b, '&'));
    EXPECT_EQ(S(a), "k1=v1");
    EXPECT_EQ(S(b), "k2=v2");
    // The remainder is passed in and overwritten at once, as a splitting loop would do. With no
    // separator left, the whole text goes to a and b becomes empty, and the next call returns
    // false to end such a loop.
    ASSERT_TRUE(mg_span(b, &a, &b, '&'));
    EXPECT_EQ(S(a), "k2=v2");
    EXPECT_EQ(b.len, 0u);
    EXPECT_FALSE(mg_span(b, &a, &b, '&'));

    uint16_t u16 = 0;
    // The destination's size sets the range: 65535 is the largest value two bytes hold, so 65536
    // is refused. Trailing text and empty input are refused too.
    EXPECT_TRUE(mg_str_to_num(mg_str("65535"), 10, &u16, sizeof(u16)));
    EXPECT_EQ(u16, 65535);
    EXPECT_FALSE(mg_str_to_num(mg_str("65536"), 10, &u16, sizeof(u16)));
    EXPECT_FALSE(mg_str_to_num(mg_str("12x"), 10, &u16, sizeof(u16)));
    EXPECT_FALSE(mg_str_to_num(mg_str(""), 10, &u16, sizeof(u16)));
    uint32_t u32 = 0;
    // Base 16 accepts the 0x prefix: 1 * 16 + 15 = 31.
    EXPECT_TRUE(mg_str_to_num(mg_str("0x1F"), 16, &u32, sizeof(u32)));
    EXPECT_EQ(u32, 31u);
}

TEST(NetStr, UrlPartsAndDecoding) {
    EXPECT_EQ(S(mg_url_host("http://user@example.org:8080/a/b?c")), "example.org");
    EXPECT_EQ(mg_url_port("http://user@example.org:8080/a/b?c"), 8080);
    // With no port in the URL, the scheme supplies the default.
    EXPECT_EQ(mg_url_port("https://example.org/x"), 443);
    EXPECT_EQ(mg_url_port("mqtt://broker"), 1883);
    EXPECT_STREQ(mg_url_uri("http://h:1/a/b?c"), "/a/b?c");
    EXPECT_STREQ(mg_url_uri("http://h:1"), "/");
    EXPECT_TRUE(mg_url_is_ssl("https://h"));
    EXPECT_FALSE(mg_url_is_ssl("http://h"));
    // The brackets are dropped, and the colons inside them are not taken for the start of a port.
    EXPECT_EQ(S(mg_url_host("tcp://[::1]:99")), "::1");

    char out[16];
    // The last argument selects form decoding, where + means a space. Seven input characters
    // shrink to five, because %20 becomes one.
    EXPECT_EQ(mg_url_decode("a%20b+c", 7, out, sizeof(out), 1), 5);
    EXPECT_STREQ(out, "a b c");
    EXPECT_EQ(mg_url_decode("%2e%2E", 6, out, sizeof(out), 0), 2);
    EXPECT_STREQ(out, "..");
    EXPECT_EQ(mg_url_decode("bad%2", 5, out, sizeof(out), 0), -1);
    EXPECT_EQ(mg_url_decode("bad%zz", 6, out, sizeof(out), 0), -1);
    EXPECT_EQ(mg_url_decode("0123456789abcdef", 16, out, sizeof(out), 0), -1);  // no room for NUL

    char b[16];
    // Five bytes fill two groups of three, so the text has 2 * 4 = 8 characters, the last being
    // padding.
    EXPECT_EQ(mg_base64_encode(reinterpret_cast<const unsigned char*>("hello"), 5, b, sizeof(b)), 8u);
    EXPECT_STREQ(b, "aGVsbG8=");
    EXPECT_EQ(mg_base64_decode("aGVsbG8=", 8, out, sizeof(out)), 5u);
    EXPECT_STREQ(out, "hello");
    EXPECT_EQ(mg_base64_decode("aGV*bG8=", 8, out, sizeof(out)), 0u);
}

TEST(NetStr, MatchWithCaptures) {
    struct Case {
        const char* str;
        const char* pat;
        bool ok;
        const char* cap0;
        const char* cap1;
    };
    // In these patterns * stays within one path segment, # also crosses slashes, and ? takes
    // exactly one character. A wildcard may capture nothing, as in the "/api/" row, where the
    // expected capture is an empty string and not a null slice.
    const Case cases[] = {
        {"/api/version", "*/version", false, nullptr, nullptr},  // '*' stops at '/'
        {"api/version", "*/version", true, "api", nullptr},
        {"/api/version", "#/version", true, "/api", nullptr},
        {"/api/status", "#/version", false, nullptr, nullptr},
        {"dev/ABC/down/v1/link/otp", "*/*/down/v1/#", true, "dev", "ABC"},
        {"dev/ABC/up/v1/link/otp", "*/*/down/v1/#", false, nullptr, nullptr},
        {"sessions/42/up/v1/reply/7", "sessions/*/up/v1/#", true, "42", "reply/7"},
        {"/api/", "/api/#", true, "", nullptr},
        {"/api/status/ws", "/api/#", true, "status/ws", nullptr},
        {"abc", "a?c", true, "b", nullptr},
        {"ac", "a?c", false, nullptr, nullptr},
        {"", "", true, nullptr, nullptr},
        {"x", "", false, nullptr, nullptr},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(std::string(c.str) + " ~ " + c.pat);
        // The busiest pattern here has three wildcards, and the fourth slot holds the terminator.
        // A row with more wildcards needs a larger array.
        struct mg_str caps[4];
        // Filling the slots with a nonzero pattern ensures that a null terminator seen later was
        // written by the matcher and not left over.
        memset(caps, 0x5a, sizeof(caps));
        bool ok = mg_match(mg_str(c.str), mg_str(c.pat), caps);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(mg_match(mg_str(c.str), mg_str(c.pat), nullptr), c.ok);
        if(!ok) continue;
        if(c.cap0 != nullptr) {
            EXPECT_EQ(S(caps[0]), c.cap0);
        }
        if(c.cap1 != nullptr) {
            EXPECT_EQ(S(caps[1]), c.cap1);
        }
        size_t wild = 0;
        for(const char* p = c.pat; *p; p++) wild += strchr("*#?", *p) != nullptr;
        EXPECT_EQ(caps[wild].buf, nullptr);  // the list ends after the last wildcard
    }
}

TEST(NetStr, PrintfExtensions) {
    char buf[128];
    EXPECT_EQ(mg_snprintf(buf, sizeof(buf), "{%m:%d}", MG_ESC("a\"b\\c\n\x01"), -5), 22u);
    EXPECT_STREQ(buf, "{\"a\\\"b\\\\c\\n\\u0001\":-5}");
    // Well-formed UTF-8 passes; a stray, cut or overlong byte, a surrogate and 0xFF do not.
    mg_snprintf(buf, sizeof(buf), "%m", MG_ESC("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
    EXPECT_STREQ(buf, "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"");
    // Ten bad bytes give ten replacements, one per byte, even where several form a broken
    // sequence. The literal is split before b because b is a hex digit and would otherwise extend
    // the \x80 escape.
    mg_snprintf(buf, sizeof(buf), "%m", MG_ESC("a\x80" "b\xc3\xc0\xaf\xed\xa0\x80\xff\xe2\x82"));
    EXPECT_STREQ(buf, "\"a\\ufffdb\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\"");
    mg_snprintf(buf, sizeof(buf), "%.*s|%5s|%-3s|%lu|%zu|%llx|%05.1f|%c|%%", 3, "abcdef", "ab", "x", 123456789UL,
        (size_t)42, 0xabcULL, 3.14159, 'z');
    EXPECT_STREQ(buf, "abc|   ab|x  |123456789|42|abc|003.1|z|%");
    // %M takes a printer function followed by the arguments that function consumes, here a length
    // and a pointer.
    mg_snprintf(buf, sizeof(buf), "%M", mg_print_base64, 5, "hello");
    EXPECT_STREQ(buf, "aGVsbG8=");
    struct mg_addr a = {};
    a.ip[0] = 127;
    a.ip[3] = 2;
    // The port is held in network byte order, hence htons.
    a.port = htons(8080);
    mg_snprintf(buf, sizeof(buf), "%M %M", mg_print_ip, &a, mg_print_ip_port, &a);
    EXPECT_STREQ(buf, "127.0.0.2 127.0.0.2:8080");

    // Truncation keeps the NUL and reports the whole length; a long text is never cut.
    char small[6];
    // The full text is 4 + 1 + 4 = 9 characters, while six bytes hold five of them and the NUL. A
    // return value of at least the buffer size therefore signals truncation.
    EXPECT_EQ(mg_snprintf(small, sizeof(small), "%s-%s", "abcd", "efgh"), 9u);
    EXPECT_STREQ(small, "abcd-");
    std::string big(5000, 'q');
    char* m = mg_mprintf("<%s>", big.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(strlen(m), 5002u);
    mg_free(m);
    std::string padded(3000, 'p');
    // A width is only a minimum, so text longer than 10 is neither padded nor cut.
    m = mg_mprintf("%10s", padded.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(strlen(m), 3000u);
    mg_free(m);
}

TEST(NetStr, JsonGetters) {
    const char* doc = R"( {"a": {"b": [10, -2.5e1, true, "x\"y\u00e9\ud83d\ude00"], "c": null},
                           "display": 1, "s": "plain", "n": 12345678901, "esc\"k": 3} )";
    struct mg_str j = mg_str(doc);
    double d = 0;
    bool b = false;
    int len = 0;
    EXPECT_TRUE(mg_json_get_num(j, "$.a.b[0]", &d));
    EXPECT_EQ(d, 10);
    EXPECT_TRUE(mg_json_get_num(j, "$.a.b[1]", &d));
    EXPECT_EQ(d, -25);
    EXPECT_TRUE(mg_json_get_bool(j, "$.a.b[2]", &b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(mg_json_get_bool(j, "$.a.b[0]", &b));
    EXPECT_FALSE(mg_json_get_num(j, "$.s", &d));
    EXPECT_EQ(mg_json_get_long(j, "$.display", -1), 1);
    // This value does not fit in 32 bits, so the expectation needs a 64-bit long.
    EXPECT_EQ(mg_json_get_long(j, "$.n", -1), 12345678901L);
    EXPECT_EQ(mg_json_get_long(j, "$.missing", -1), -1);
    EXPECT_EQ(mg_json_get_long(j, "$.esc\"k", -1), 3);
    char* s = mg_json_get_str(j, "$.a.b[3]");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "x\"y\xc3\xa9\xf0\x9f\x98\x80");
    mg_free(s);
    EXPECT_EQ(mg_json_get_str(j, "$.display"), nullptr);
    EXPECT_EQ(mg_json_get(j, "$.a.b[4]", &len), MG_JSON_NOT_FOUND);
    EXPECT_EQ(mg_json_get(j, "$.s.t", &len), MG_JSON_NOT_FOUND);
    EXPECT_EQ(S(mg_json_get_tok(j, "$.a.c")), "null");
    // The root's offset is 1 because the document begins with a space.
    int ofs = mg_json_get(j, "$", &len);
    EXPECT_EQ(ofs, 1);

    // Asking for the root still checks the entire text, so trailing content such as "1 2" is an
    // error, as are leading zeros and unfinished numbers.
    const char* bad[] = {"", "{", "{\"a\":}", "{\"a\" 1}", "[1,]", "{\"a\":1,}", "\"\\x\"", "01x", "01", "1 2", "tru", "[\"\x01\"]",
        "{\"a\":\"\\u12\"}", "-", "1.", "1e"};
    for(const char* t : bad) {
        SCOPED_TRACE(t);
        EXPECT_EQ(mg_json_get(mg_str(t), "$", &len), MG_JSON_INVALID);
    }
    // The brackets are never closed, yet the nesting limit is reported because it is hit before
    // the input ends.
    std::string deep(1000, '[');
    EXPECT_EQ(mg_json_get(mg_str(deep.c_str()), "$", &len), MG_JSON_TOO_DEEP);
}

TEST(NetStr, JsonStringsAreReadWholeOrNotAtAll) {
    const struct {
        const char* doc;
        bool whole_as_c_string; /* mg_json_get_str gives it */
        std::string bytes; /* what mg_json_get_str_n gives */
    } cases[] = {
        {R"({"s":"a\u0000b"})", false, std::string("a\0b", 3)},
        {R"({"s":"\u0000"})", false, std::string("\0", 1)},
        {R"({"s":"ab\u0000"})", false, std::string("ab\0", 3)},
        {R"({"s":"a\\u0000b"})", true, "a\\u0000b"},
        {R"({"s":"\ud800x"})", true, "\xef\xbf\xbdx"},
        {R"({"s":"\uffff"})", true, "\xef\xbf\xbf"},
        {R"({"s":""})", true, ""},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        // The odd starting value exposes a getter that leaves the length unset.
        size_t len = 99;
        char* n = mg_json_get_str_n(mg_str(c.doc), "$.s", &len);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(std::string(n, len), c.bytes);
        EXPECT_EQ(n[len], '\0');
        mg_free(n);
        char* s = mg_json_get_str(mg_str(c.doc), "$.s");
        EXPECT_EQ(s != nullptr, c.whole_as_c_string);
        if(s) {
            EXPECT_EQ(std::string(s), c.bytes);
        }
        mg_free(s);
    }
}

TEST(NetStr, JsonNextWalksMembers) {
    struct mg_str j = mg_str("{\"a\": 1, \"b\": [2, 3], \"c\": {}}");
    std::string seen;
    struct mg_str k, v;
    // The offset is both cursor and stop signal: 0 starts the walk, and a returned 0 ends it. Keys
    // and values are raw slices of the document, so strings keep their quotes.
    for(size_t ofs = mg_json_next(j, 0, &k, &v); ofs > 0; ofs = mg_json_next(j, ofs, &k, &v)) {
        seen += S(k) + "=" + S(v) + ";";
    }
    EXPECT_EQ(seen, "\"a\"=1;\"b\"=[2, 3];\"c\"={};");
    struct mg_str arr = mg_str("[ 1 , \"x\" ]");
    seen.clear();
    // Array elements have no key, so only the value is read.
    for(size_t ofs = mg_json_next(arr, 0, &k, &v); ofs > 0; ofs = mg_json_next(arr, ofs, &k, &v)) seen += S(v) + ";";
    EXPECT_EQ(seen, "1;\"x\";");
}

}  // namespace
