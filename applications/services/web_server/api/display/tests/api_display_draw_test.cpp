// The draw body read into element records: the request's own checks in their order, every
// element key with its rule, file paths kept inside their folders, and nothing left on the heap
// whatever the outcome.
#include <gtest/gtest.h>

#include <tizo_test.h>

#include <string>

#include "../api_display_draw.h"

namespace {

/* Parses body in a fresh runtime; check sees the request when parsing succeeded. The heap must
 * be as it was after the request is cleared. */
ApiDisplayDrawStatus parse(const std::string& body, const std::function<void(const ApiDisplayDrawRequest&)>& check = {}) {
    // The status starts as Ok, so a run that stops before the parse would return Ok too. The check
    // of r.finished is what tells the two apart.
    ApiDisplayDrawStatus status = ApiDisplayDrawOk;
    TizoTestResult r = tizo_test_run([&] {
        // Taken inside the runtime and before the parse, so the later comparison covers just what
        // the parse, the check and the clear did to the heap. Whatever a check left allocated
        // there would count as a leak.
        size_t free_before = memmgr_get_free_heap();
        ApiDisplayDrawRequest request;
        // The body goes in as pointer and length, so nothing here promises the parser a
        // terminating zero. The request is passed uninitialised: the parser has to fill it on
        // every path, failures included.
        status = api_display_draw_parse(mg_str_n(body.data(), body.size()), &request);
        if(status == ApiDisplayDrawOk && check) check(request);
        // The clear also runs after a refusal, so a failed parse must leave a request that can be
        // cleared, not one with stale pointers.
        api_display_draw_request_clear(&request);
        EXPECT_EQ(memmgr_get_free_heap(), free_before) << body;
    });
    EXPECT_TRUE(r.finished) << r.log;
    return status;
}

/* A body of one element with these members beside the common ones. */
std::string one(const std::string& members, const std::string& app = "\"app\"") {
    // Both arguments go in as raw JSON: members has no comma at either end, and app brings its own
    // quotes. With members "type":"text" the element becomes {"id":"e","type":"text"}. As the id
    // is fixed here, a body without one has to be written out by hand.
    return "{\"application_name\":" + app + ",\"elements\":[{\"id\":\"e\"," + members + "}]}";
}

// The reference points into the request's own array, so it holds only inside a check, before
// parse() clears the request.
const CanvasElement& first(const ApiDisplayDrawRequest& request) {
    return *canvas_elements_array_get(&request.elements, 0);
}

// A null path becomes a readable word, so a missing path fails the comparison instead of crashing
// the run.
std::string path_of(const TizoString* path) {
    return path ? tizo_string_get_cstr(path) : "(none)";
}

} // namespace

// Most of the faulty bodies also carry an empty element list, which is an error of its own. The
// status returned therefore shows which check came first: a priority of 0.5 beside "elements":[]
// has to give PriorityTooLow, not NoElements.
TEST(ApiDisplayDraw, RequestChecksInOrder) {
    struct Case {
        const char* body;
        ApiDisplayDrawStatus status;
    };
    const std::string text = "{\"id\":\"t\",\"type\":\"text\",\"text\":\"x\",\"font\":\"small\"}";
    const std::string good = "\"elements\":[" + text + "]";
    // A body that is valid JSON but not an object counts as NotJson, and a name that is not a
    // string counts as missing. The value 1e300 fits no integer type, and converting such a double
    // is undefined in C, so the range has to be settled on the number as read.
    const Case cases[] = {
        {"{}", ApiDisplayDrawMissingApplicationName},
        {"not json", ApiDisplayDrawNotJson},
        {"[{\"application_name\":\"a\"}]", ApiDisplayDrawNotJson},
        {"{\"application_name\":7,\"elements\":[]}", ApiDisplayDrawMissingApplicationName},
        {"{\"application_name\":\"a\",\"priority\":0.5,\"elements\":[]}", ApiDisplayDrawPriorityTooLow},
        {"{\"application_name\":\"a\",\"priority\":-3,\"elements\":[]}", ApiDisplayDrawPriorityTooLow},
        {"{\"application_name\":\"a\",\"priority\":101,\"elements\":[]}", ApiDisplayDrawPriorityTooHigh},
        {"{\"application_name\":\"a\",\"priority\":1e300,\"elements\":[]}", ApiDisplayDrawPriorityTooHigh},
        {"{\"application_name\":\"a\"}", ApiDisplayDrawInvalidElementsArray},
        {"{\"application_name\":\"a\",\"elements\":{\"id\":1}}", ApiDisplayDrawInvalidElementsArray},
        {"{\"application_name\":\"a\",\"elements\":\"[]\"}", ApiDisplayDrawInvalidElementsArray},
        {"{\"application_name\":\"a\",\"elements\":[]}", ApiDisplayDrawNoElements},
        {"{\"application_name\":\"a\",\"elements\":[ ]}", ApiDisplayDrawNoElements},
        {"{\"application_name\":\"a\",\"elements\":[1]}", ApiDisplayDrawInvalidElement},
    };
    for(const Case& c : cases) EXPECT_EQ(parse(c.body), c.status) << c.body;

    // With no priority key the request gets API_DISPLAY_DEFAULT_PRIORITY, which is 50.
    EXPECT_EQ(parse("{\"application_name\":\"a\"," + good + "}",
                  [](const ApiDisplayDrawRequest& r) {
                      EXPECT_EQ(r.priority, 50u);
                      EXPECT_STREQ(r.application_name, "a");
                  }),
        ApiDisplayDrawOk);
    // The fraction is dropped and does not count against the upper bound: 100.9 is accepted as
    // 100, while 101 in the table above is too high.
    EXPECT_EQ(parse("{\"application_name\":\"a\",\"priority\":100.9," + good + "}",
                  [](const ApiDisplayDrawRequest& r) { EXPECT_EQ(r.priority, 100u); }),
        ApiDisplayDrawOk);
    /* The first invalid element stops the whole list. */
    EXPECT_EQ(parse("{\"application_name\":\"a\",\"elements\":[" + text + ",{\"id\":\"u\",\"type\":\"video\"}]}"),
        ApiDisplayDrawInvalidElement);
    EXPECT_STREQ(api_display_draw_status_text(ApiDisplayDrawNoElements), "Elements array is empty");
}

TEST(ApiDisplayDraw, CommonKeys) {
    // The element has just the members a countdown requires, so each common key shows its default.
    // The words "x" and "y" are no known direction or hour mode, yet the element is accepted: an
    // unknown word there is not an error.
    EXPECT_EQ(parse(one("\"type\":\"countdown\",\"timestamp\":\"100\",\"direction\":\"x\",\"show_hours\":\"y\""),
                  [](const ApiDisplayDrawRequest& r) {
                      const CanvasElement& e = first(r);
                      EXPECT_STREQ(e.id, "e");
                      EXPECT_EQ(e.timeout, 0u);
                      EXPECT_EQ(e.display_until, 0);
                      EXPECT_EQ(e.x, 0);
                      EXPECT_EQ(e.align, AlignDefault);
                      EXPECT_EQ(e.display, GuiDisplayIdFront);
                  }),
        ApiDisplayDrawOk);
    // Ends in a comma so that the common keys under test can be appended directly.
    const std::string text = "\"type\":\"text\",\"text\":\"x\",\"font\":\"big\",";
    // A position beyond int16_t is held at the limit, so 70000 becomes 32767, and a fraction is
    // cut towards zero, so -12.7 becomes -12 and not -13. A display_until of "0" means no removal
    // time, which is why it may stand beside a timeout of 10.
    EXPECT_EQ(parse(one(text + "\"timeout\":10,\"display_until\":\"0\",\"x\":70000,\"y\":-12.7,"
                               "\"align\":\"mid_right\",\"display\":\"back\""),
                  [](const ApiDisplayDrawRequest& r) {
                      const CanvasElement& e = first(r);
                      EXPECT_EQ(e.timeout, 10u);
                      EXPECT_EQ(e.x, INT16_MAX);
                      EXPECT_EQ(e.y, -12);
                      EXPECT_EQ(e.align, AlignRightMid);
                      EXPECT_EQ(e.display, GuiDisplayIdBack);
                  }),
        ApiDisplayDrawOk);
    // A negative timeout counts as none, so it does not clash with the removal time. The time is
    // read from the leading digits and the rest of the string is ignored.
    EXPECT_EQ(parse(one(text + "\"timeout\":-4,\"display_until\":\"1767225600junk\""),
                  [](const ApiDisplayDrawRequest& r) {
                      EXPECT_EQ(first(r).timeout, 0u);
                      EXPECT_EQ(first(r).display_until, 1767225600);
                  }),
        ApiDisplayDrawOk);
    // A removal time counts only as a string. A JSON number is passed over without an error, and
    // the element stays without a removal time.
    EXPECT_EQ(parse(one(text + "\"display_until\":1767225600"),
                  [](const ApiDisplayDrawRequest& r) { EXPECT_EQ(first(r).display_until, 0) << "a number is ignored"; }),
        ApiDisplayDrawOk);
    // A string with no leading digits reads as 0, again no removal time.
    EXPECT_EQ(parse(one(text + "\"display_until\":\"soon\""),
                  [](const ApiDisplayDrawRequest& r) { EXPECT_EQ(first(r).display_until, 0); }),
        ApiDisplayDrawOk);

    // A timeout and a removal time that are both set exclude each other: 10 with "5" is refused,
    // where 10 with "0" passed above. Unknown words for align and display are refused, not
    // replaced by the default.
    const char* const invalid[] = {
        "\"timeout\":10,\"display_until\":\"5\"",
        "\"align\":\"middle\"",
        "\"display\":\"side\"",
    };
    for(const char* members : invalid) EXPECT_EQ(parse(one(text + members)), ApiDisplayDrawInvalidElement) << members;
    EXPECT_EQ(parse("{\"application_name\":\"a\",\"elements\":[{\"type\":\"text\",\"text\":\"x\",\"font\":\"big\"}]}"),
        ApiDisplayDrawInvalidElement)
        << "no id";
    EXPECT_EQ(parse(one("\"text\":\"x\",\"font\":\"big\"")), ApiDisplayDrawInvalidElement) << "no type";
}

TEST(ApiDisplayDraw, TextElements) {
    // The colour is read as red, green, blue, alpha, two hexadecimal digits each: #FF000080 gives
    // FF, 00, 00 and 80. Width and scroll rate lose their fractions, 40.9 to 40 and 120.5 to 120.
    EXPECT_EQ(parse(one("\"type\":\"text\",\"text\":\"Hello\",\"font\":\"medium_condensed\",\"color\":\"#FF000080\","
                        "\"width\":40.9,\"scroll_rate\":120.5"),
                  [](const ApiDisplayDrawRequest& r) {
                      const CanvasElement& e = first(r);
                      EXPECT_EQ(e.type, CanvasElementTypeText);
                      EXPECT_STREQ(e.text.text_str, "Hello");
                      EXPECT_STREQ(e.text.font_path, CANVAS_FONT_MEDIUM_CONDENSED);
                      EXPECT_EQ(e.text.color.r, 0xFF);
                      EXPECT_EQ(e.text.color.g, 0x00);
                      EXPECT_EQ(e.text.color.b, 0x00);
                      EXPECT_EQ(e.text.color.a, 0x80);
                      EXPECT_EQ(e.text.width, 40u);
                      EXPECT_EQ(e.text.scroll_rate_cpm, 120u);
                  }),
        ApiDisplayDrawOk);
    // A scroll rate a hair below zero is taken as 0, while -0.5 in the list below is refused. With
    // no colour given the alpha is FF, and an absent width is stored as 0, a value the body itself
    // may not give.
    EXPECT_EQ(parse(one("\"type\":\"text\",\"text\":\"a\",\"font\":\"small\",\"scroll_rate\":-1e-17"),
                  [](const ApiDisplayDrawRequest& r) {
                      const CanvasElement& e = first(r);
                      EXPECT_STREQ(e.text.font_path, CANVAS_FONT_SMALL);
                      EXPECT_EQ(e.text.color.a, 0xFF);
                      EXPECT_EQ(e.text.color.r, 0xFF);
                      EXPECT_EQ(e.text.width, 0u);
                      EXPECT_EQ(e.text.scroll_rate_cpm, 0u);
                  }),
        ApiDisplayDrawOk);
    // Text and font are both required. A colour needs exactly eight hexadecimal digits, so six
    // digits, nine digits and a G among eight all fail. A width, once given, has to be above zero.
    const char* const invalid[] = {
        "\"font\":\"small\"",
        "\"text\":\"a\"",
        "\"text\":\"a\",\"font\":\"huge\"",
        "\"text\":\"a\",\"font\":\"small\",\"color\":\"#FF0000\"",
        "\"text\":\"a\",\"font\":\"small\",\"color\":\"#FF00008G\"",
        "\"text\":\"a\",\"font\":\"small\",\"color\":\"#FF0000800\"",
        "\"text\":\"a\",\"font\":\"small\",\"width\":0",
        "\"text\":\"a\",\"font\":\"small\",\"width\":-5",
        "\"text\":\"a\",\"font\":\"small\",\"scroll_rate\":-0.5",
    };
    for(const char* members : invalid) {
        EXPECT_EQ(parse(one(std::string("\"type\":\"text\",") + members)), ApiDisplayDrawInvalidElement) << members;
    }
}

// The two keys build their paths differently. A stock_path keeps only its last part, placed in the
// stock folder of the element's type, so a/b/wave.anim ends as /ext/shared/animations/wave.anim. A
// path keeps its subfolders below the application's own folder in the user assets.
TEST(ApiDisplayDraw, FilesStayInsideTheirFolders) {
    struct Case {
        const char* type;
        const char* members;
        // The bare application name; the loop adds the JSON quotes. For a path it becomes a folder
        // name, so an empty name, ".." and a name with a slash are refused there.
        const char* app;
        const char* path; /* null: the element is invalid */
    };
    // A stock_path needs a slash and a real file name after it. In a path, "./", doubled slashes
    // and a leading slash drop out, so /cat.png still lands in the application's folder, while any
    // step upwards is refused, with backslashes too. An element names exactly one of the two keys:
    // both together or neither is invalid.
    const Case cases[] = {
        {"image", "\"stock_path\":\"icons/logo.image\"", "app", "/ext/shared/images/logo.image"},
        {"animation", "\"stock_path\":\"a/b/wave.anim\"", "app", "/ext/shared/animations/wave.anim"},
        {"image", "\"stock_path\":\"logo.image\"", "app", nullptr},
        {"image", "\"stock_path\":\"icons/..\"", "app", nullptr},
        {"image", "\"stock_path\":\"icons/\"", "app", nullptr},
        {"image", "\"path\":\"pics/cat.png\"", "weather", "/ext/user_assets/weather/pics/cat.png"},
        {"image", "\"path\":\"./pics//cat.png\"", "weather", "/ext/user_assets/weather/pics/cat.png"},
        {"image", "\"path\":\"/cat.png\"", "weather", "/ext/user_assets/weather/cat.png"},
        {"image", "\"path\":\"../other/cat.png\"", "weather", nullptr},
        {"image", "\"path\":\"pics/../../x\"", "weather", nullptr},
        {"image", "\"path\":\"pics\\\\..\\\\x\"", "weather", nullptr},
        {"image", "\"path\":\"\"", "weather", nullptr},
        {"image", "\"path\":\"cat.png\"", "..", nullptr},
        {"image", "\"path\":\"cat.png\"", "a/b", nullptr},
        {"image", "\"path\":\"cat.png\"", "", nullptr},
        {"image", "\"path\":\"a\",\"stock_path\":\"x/b\"", "app", nullptr},
        {"image", "\"width\":3", "app", nullptr},
    };
    for(const Case& c : cases) {
        std::string body = one(std::string("\"type\":\"") + c.type + "\"," + c.members, std::string("\"") + c.app + "\"");
        // Stays as it is when the parse refuses the body, because the check that overwrites it is
        // then not called.
        std::string got = "(invalid)";
        ApiDisplayDrawStatus status = parse(body, [&](const ApiDisplayDrawRequest& r) {
            const CanvasElement& e = first(r);
            // The type decides which member of the element may be read, so it is looked at before
            // the path.
            got = path_of(e.type == CanvasElementTypeImage ? e.image.file_path : e.anim.file_path);
        });
        if(c.path) {
            EXPECT_EQ(status, ApiDisplayDrawOk) << body;
            EXPECT_EQ(got, c.path) << body;
        } else {
            EXPECT_EQ(status, ApiDisplayDrawInvalidElement) << body;
        }
    }
}

TEST(ApiDisplayDraw, AnimationAndCountdownElements) {
    EXPECT_EQ(parse(one("\"type\":\"animation\",\"stock_path\":\"x/a.anim\""),
                  [](const ApiDisplayDrawRequest& r) {
                      const CanvasElement& e = first(r);
                      EXPECT_EQ(e.type, CanvasElementTypeAnimPlayer);
                      EXPECT_EQ(path_of(e.anim.section), "default");
                      EXPECT_EQ(e.anim.flags, AnimFilePlayFlagNone);
                  }),
        ApiDisplayDrawOk);
    // Each of the two booleans sets its own flag, and the flags are combined.
    EXPECT_EQ(parse(one("\"type\":\"animation\",\"stock_path\":\"x/a.anim\",\"section\":\"intro\",\"loop\":true,"
                        "\"await_previous_end\":true"),
                  [](const ApiDisplayDrawRequest& r) {
                      const CanvasElement& e = first(r);
                      EXPECT_EQ(path_of(e.anim.section), "intro");
                      EXPECT_EQ(e.anim.flags, AnimFilePlayFlagLoop | AnimFilePlayFlagFinishCurrent);
                  }),
        ApiDisplayDrawOk);

    // Refused rows give just the members and false. The other fields are then zero and are not
    // compared, since the check runs only for an accepted body.
    struct Case {
        const char* members;
        bool valid;
        int64_t timestamp;
        CountdownDirection direction;
        CountdownShowHour hours;
    };
    // A direction or hour mode that is present but unknown falls back: "backwards" gives time left
    // and "never" gives always. Leaving the key out is an error. The timestamp has to be a string,
    // and unlike display_until a number is refused here, not ignored. It may be negative.
    const Case cases[] = {
        {"\"timestamp\":\"1767225600\",\"direction\":\"time_since\",\"show_hours\":\"when_non_zero\"", true, 1767225600,
            CountdownDirectionTimeSince, CountdownShowHourWhenNonZero},
        {"\"timestamp\":\"-20\",\"direction\":\"backwards\",\"show_hours\":\"never\"", true, -20,
            CountdownDirectionTimeLeft, CountdownShowHourAlways},
        {"\"timestamp\":\"5\",\"direction\":\"time_left\",\"show_hours\":\"always\",\"color\":\"#00FF00FF\"", true, 5,
            CountdownDirectionTimeLeft, CountdownShowHourAlways},
        {"\"timestamp\":5,\"direction\":\"time_left\",\"show_hours\":\"always\"", false},
        {"\"direction\":\"time_left\",\"show_hours\":\"always\"", false},
        {"\"timestamp\":\"5\",\"show_hours\":\"always\"", false},
        {"\"timestamp\":\"5\",\"direction\":\"time_left\"", false},
        {"\"timestamp\":\"5\",\"direction\":\"time_left\",\"show_hours\":\"always\",\"color\":\"green\"", false},
    };
    for(const Case& c : cases) {
        std::string body = one(std::string("\"type\":\"countdown\",") + c.members);
        ApiDisplayDrawStatus status = parse(body, [&](const ApiDisplayDrawRequest& r) {
            const CanvasElement& e = first(r);
            EXPECT_EQ(e.countdown.timestamp, c.timestamp) << body;
            EXPECT_EQ(e.countdown.direction, c.direction) << body;
            EXPECT_EQ(e.countdown.hours, c.hours) << body;
        });
        EXPECT_EQ(status, c.valid ? ApiDisplayDrawOk : ApiDisplayDrawInvalidElement) << body;
    }
}

TEST(ApiDisplayDraw, VisibilityIgnoresTheTimeout) {
    CanvasElement e = {};
    EXPECT_TRUE(api_display_element_is_visible(&e, 1000));
    e.timeout = 5;
    EXPECT_TRUE(api_display_element_is_visible(&e, 1000));
    e.timeout = 0;
    // The removal time is the first second at which the element is gone: 1000 is hidden at 1000,
    // while 1001 still shows.
    e.display_until = 1000;
    EXPECT_FALSE(api_display_element_is_visible(&e, 1000));
    e.display_until = 1001;
    EXPECT_TRUE(api_display_element_is_visible(&e, 1000));
    // A value below zero means no removal time, just as 0 does, and not a moment long past.
    e.display_until = -7;
    EXPECT_TRUE(api_display_element_is_visible(&e, 1000));
}
