/* The input area's decisions with the keys recorded instead of injected: which key a POST
 * toggles, what WebSocket messages press and release, and what a close releases. The real
 * service and peers are the system test's. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tizo_test.h>

#include <api_input.h>

namespace {

struct Injected {
    InputKey key;
    ApiInputAction action;
    // Lets EXPECT_EQ compare whole vectors, so the order and the number of injections are checked
    // along with their values.
    bool operator==(const Injected& other) const {
        return key == other.key && action == other.action;
    }
};

// GoogleTest finds this overload through the argument's namespace and prints the key's name in a
// failed comparison instead of raw bytes.
void PrintTo(const Injected& i, std::ostream* os) {
    *os << "{" << input_get_key_name(i.key) << ", " << (int)i.action << "}";
}

// Appends in call order, which is what lets the cases below tell table order from message order.
void record(void* context, InputKey key, ApiInputAction action) {
    static_cast<std::vector<Injected>*>(context)->push_back({key, action});
}

/* A state over a dummy service instance (never called: the recorder replaces it). */
void with_state(const std::function<void(InputKeyState*, std::vector<Injected>*)>& body) {
    TizoTestResult r = tizo_test_run([&] {
        std::vector<Injected> injected;
        // The vector's address only gets past the non-null check in api_input_alloc. The recorder
        // has to be set before the body runs, or the default target would treat the vector as an
        // Input.
        InputKeyState* state = api_input_alloc(reinterpret_cast<Input*>(&injected));
        api_input_set_inject(state, record, &injected);
        body(state, &injected);
        api_input_free(state);
    });
    // The run must reach its end; if it does not, the crash message and the log become the failure
    // text.
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

// In refused rows the key is InputKeyMAX and is not read, since an injection is expected only when
// accepted is true.
struct PostCase {
    const char* query;
    bool accepted;
    InputKey key;
};

TEST(ApiInputPost, FirstNameInTableOrderBeginningWithTheTextIsToggled) {
    // "s" stops at "start", index 4, before "settings", index 9, while "se" passes over "start".
    // "%73t" is decoded to "st" before it is matched, and "S" fails because the comparison is
    // case-sensitive.
    const PostCase cases[] = {
        {"key=s", true, InputKeyStart},
        {"key=o", true, InputKeyOk},
        {"key=of", true, InputKeyOff},
        {"key=se", true, InputKeySettings},
        {"key=settings", true, InputKeySettings},
        {"key=u", true, InputKeyDown},
        {"key=up", true, InputKeyDown},
        {"key=d", true, InputKeyUp},
        {"key=b", true, InputKeyBack},
        {"key=m", true, InputKeyMivo},
        {"key=c", true, InputKeyCustom},
        {"key=a", true, InputKeyApps},
        {"x=1&key=%73t", true, InputKeyStart},
        {"", false, InputKeyMAX},
        {"key=", false, InputKeyMAX},
        {"keys=s", false, InputKeyMAX},
        {"key=x", false, InputKeyMAX},
        {"key=okk", false, InputKeyMAX},
        {"key=S", false, InputKeyMAX},
        /* Ten characters: longer than any name may be asked. */
        {"key=settingsxx", false, InputKeyMAX},
    };
    // One state serves all the rows. That is sound because a toggle changes no mark, and the
    // record is cleared before each row.
    with_state([&](InputKeyState* state, std::vector<Injected>* injected) {
        for(const PostCase& c : cases) {
            injected->clear();
            EXPECT_EQ(api_input_post(state, mg_str(c.query)), c.accepted) << c.query;
            std::vector<Injected> expected;
            if(c.accepted) expected.push_back({c.key, ApiInputToggle});
            // Comparing the whole record also catches a second key toggled by one query, or a key
            // injected by a refused one.
            EXPECT_EQ(*injected, expected) << c.query;
        }
    });
}

// The messages go in order to one state. The injected list covers all of them together, but
// last_accepted is the result of the final message only.
struct MessageCase {
    const char* name;
    std::vector<std::string> messages;
    std::vector<Injected> injected;
    bool last_accepted;
};

TEST(ApiInputWebSocket, MessagesPressAndReleaseOnlyOnChangesInTableOrder) {
    // Well-formed JSON that would press "ok" if it were parsed: 7 characters, 1024 blanks and a
    // closing brace make 1032, so only the length limit can refuse it.
    const std::string oversized = "{\"ok\":1" + std::string(API_INPUT_MESSAGE_MAX, ' ') + "}";
    // In "switch positions" the second message presses "mivo", index 5, before it releases
    // "settings", index 9, so both are down for a moment. In "other values change nothing" only
    // the last message, 1.0, equals 1; the nested "ok" is not found because the path looks only at
    // the top level.
    const MessageCase cases[] = {
        {"press once, then release", {"{\"ok\":1}", "{\"ok\":1}", "{\"ok\":0}", "{\"ok\":0}"},
            {{InputKeyOk, ApiInputPress}, {InputKeyOk, ApiInputRelease}}, true},
        {"release of a key not held", {"{\"start\":0}"}, {}, true},
        {"table order, not message order", {"{\"start\":1,\"back\":1,\"ok\":1}"},
            {{InputKeyOk, ApiInputPress}, {InputKeyBack, ApiInputPress}, {InputKeyStart, ApiInputPress}}, true},
        {"crossed arrows", {"{\"up\":1,\"down\":1}"}, {{InputKeyDown, ApiInputPress}, {InputKeyUp, ApiInputPress}}, true},
        {"switch positions", {"{\"settings\":1}", "{\"settings\":0,\"mivo\":1}"},
            {{InputKeySettings, ApiInputPress}, {InputKeyMivo, ApiInputPress}, {InputKeySettings, ApiInputRelease}},
            true},
        {"other values change nothing",
            {"{\"ok\":2}", "{\"ok\":\"1\"}", "{\"ok\":true}", "{\"ok\":0.5}", "{\"ok\":-1}", "{\"OK\":1}",
                "{\"nested\":{\"ok\":1}}", "[1]", "5", "{}", "{\"ok\":1.0}"},
            {{InputKeyOk, ApiInputPress}}, true},
        {"not JSON", {"not json"}, {}, false},
        {"cut short", {"{\"ok\":1"}, {}, false},
        {"empty", {""}, {}, false},
        {"blank", {"  "}, {}, false},
        {"too long", {oversized}, {}, false},
    };
    for(const MessageCase& c : cases) {
        // Each case gets a fresh state, so a key left pressed by one case cannot hide a press in
        // the next.
        with_state([&](InputKeyState* state, std::vector<Injected>* injected) {
            bool accepted = false;
            // The length is passed explicitly, and each result overwrites the one before.
            for(const std::string& m : c.messages) accepted = api_input_ws_message(state, mg_str_n(m.data(), m.size()));
            EXPECT_EQ(accepted, c.last_accepted) << c.name;
            EXPECT_EQ(*injected, c.injected) << c.name;
        });
    }
}

TEST(ApiInputWebSocket, CloseReleasesEveryHeldKeyOnceAndTheMarksStartAfresh) {
    // A failed ASSERT returns from this lambda only, so with_state still frees the state.
    with_state([](InputKeyState* state, std::vector<Injected>* injected) {
        ASSERT_TRUE(api_input_ws_message(state, mg_str("{\"start\":1,\"ok\":1,\"back\":1}")));
        ASSERT_TRUE(api_input_ws_message(state, mg_str("{\"back\":0}")));
        // Drops the three presses and the release of "back", so that the next comparison sees only
        // what the close injects: "ok" and then "start", in table order.
        injected->clear();
        api_input_ws_close(state);
        EXPECT_EQ(*injected, (std::vector<Injected>{{InputKeyOk, ApiInputRelease}, {InputKeyStart, ApiInputRelease}}));
        injected->clear();
        api_input_ws_close(state);
        EXPECT_TRUE(injected->empty());
        // Pressing "start" again is recorded only because the close cleared its mark; with the
        // mark still set, the 1 would be taken as a repeat.
        ASSERT_TRUE(api_input_ws_message(state, mg_str("{\"start\":1}")));
        EXPECT_EQ(*injected, (std::vector<Injected>{{InputKeyStart, ApiInputPress}}));
    });
}

} // namespace
