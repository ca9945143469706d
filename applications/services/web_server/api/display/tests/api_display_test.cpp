// The display area answering curl on a manager polled by a runtime thread, with the canvas
// application, the GUI and the loader running (real time: the peer is a real program).
#include <canvas_test_support.h>

#include <core/log.h>
#include <mongoose.h>
#include <tizo_hal_rtc.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "api_display.h"

using namespace canvas_test;

namespace {

// What the tests and the start hook share. The area owns the display, so only the area is freed.
// The two flags choose how a start fails: refuse_start has the hook say no, and start_nothing has
// it say yes while no canvas appears.
struct Server {
    void* area;
    ApiDisplay* display;
    Loader* loader;
    int starts = 0;
    bool refuse_start = false;
    bool start_nothing = false;
};

bool start_canvas(void* context) {
    Server* server = static_cast<Server*>(context);
    // Counted before the flags are looked at, so a refused request to start counts as well.
    server->starts++;
    if(server->refuse_start) return false;
    if(server->start_nothing) return true;
    /* As the desktop does: a canvas still ending goes first. */
    wait_app_ended(server->loader, 2000);
    // The hook reports success only when the loader took the application. The draw itself still
    // waits for the canvas to publish its record.
    return loader_start(server->loader, "Canvas", nullptr, nullptr) == LoaderStatusOk;
}

/* Holds the canvas application's record for hold_ms on a thread of its own, as a caller waiting
 * for its answer does: an application whose loop has stopped cannot end meanwhile. */
struct RecordHolder {
    uint32_t hold_ms;
    TizoThread* thread = nullptr;
    // Atomic because the holder's thread sets it while the starting thread polls it.
    std::atomic<bool> holding{false};
};

int32_t hold_record(void* context) {
    RecordHolder* holder = static_cast<RecordHolder*>(context);
    tizo_record_open(RECORD_CANVAS);
    // Set only after the record is open, so whoever sees it true knows that the canvas can no
    // longer end.
    holder->holding = true;
    tizo_delay_ms(holder->hold_ms);
    tizo_record_close(RECORD_CANVAS);
    return 0;
}

// Returns with the record already held. If it returned earlier, a clear sent right afterwards
// could let the canvas end before the hold began. The holder has to stay alive until stop_holding,
// because the thread works on it.
void start_holding(RecordHolder* holder) {
    holder->thread = tizo_thread_alloc_ex("RecordHolder", 4096, hold_record, holder);
    tizo_thread_start(holder->thread);
    while(!holder->holding) tizo_delay_ms(1);
}

void stop_holding(RecordHolder* holder) {
    // Waits out what is left of hold_ms; a thread may be freed only once it has ended.
    tizo_thread_join(holder->thread);
    tizo_thread_free(holder->thread);
}

/* As the server core does below /api/display: a path the area declines is a bad request. */
void on_event(struct mg_connection* c, int ev, void* ev_data) {
    // Mongoose reports every stage of a connection to this one handler; there is something to
    // answer only when a whole HTTP message has arrived.
    if(ev != MG_EV_HTTP_MSG) return;
    struct mg_http_message* hm = static_cast<struct mg_http_message*>(ev_data);
    // The pointer given to mg_http_listen; accepted connections inherit it from the listener.
    Server* server = static_cast<Server*>(c->fn_data);
    const std::string prefix = "/api/display/";
    // An mg_str has no terminating zero and the area takes a C string, so the path is copied. The
    // query is not part of uri; the area finds it in hm.
    const std::string uri(hm->uri.buf, hm->uri.len);
    // The area gets what follows the prefix, so /api/display/draw arrives as "draw". It is asked
    // only when the prefix matches, and a true result means that it has replied, so the 400 below
    // cannot become a second answer.
    if(uri.compare(0, prefix.size(), prefix) != 0 ||
       !api_display_area_callback(uri.c_str() + prefix.size(), http_method_from_str(hm), c, hm, server->area)) {
        mg_http_reply(c, 400, "", "Bad Request");
    }
}

// Gathers the standard output until the command closes it, so the call blocks for as long as the
// command runs.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[4096];
    size_t n;
    while((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

/* Polls the manager on this runtime thread while curl runs on a host thread; curl's output is
 * the status code, a space and the body. */
struct Curl {
    struct mg_mgr* mgr;
    std::string base;
    // Returns only when curl has ended, but keeps polling the manager meanwhile. The server runs
    // on this same thread, so merely waiting here would leave curl without an answer until its own
    // limit of 30 seconds.
    std::string operator()(const std::string& method, const std::string& path, const std::string& body = "") {
        std::atomic<bool> done{false};
        std::string out;
        // The -w option adds a space and the status code after the body. The command goes through
        // a shell in single quotes, so path and body must not contain one.
        std::string command = "curl -s -m 30 -o - -w ' %{http_code}' -X " + method + " '" + base + path + "'";
        if(!body.empty()) command += " --data-binary '" + body + "'";
        // The output is stored before done is set, and the polling loop ends on done.
        std::thread peer([&] {
            out = run(command);
            done = true;
        });
        /* Each request in the run's log, with how long it took: a run that times out shows where. */
        uint32_t started = tizo_get_tick();
        TIZO_LOG_I("Curl", "%s %s", method.c_str(), path.c_str());
        while(!done) mg_mgr_poll(mgr, 20);
        // Only after the join does this thread read the output that the peer wrote.
        peer.join();
        TIZO_LOG_I("Curl", "answered in %lu ms", (unsigned long)(tizo_get_tick() - started));
        /* "BODY CODE" becomes "CODE BODY". */
        size_t space = out.rfind(' ');
        // Cut at the last space, since the body may contain spaces itself: {"error":"Bad Request"}
        // followed by 400 becomes 400 followed by {"error":"Bad Request"}. A newline at the end of
        // the body is kept, which is why the expected replies end in one.
        return out.substr(space + 1) + " " + out.substr(0, space);
    }
};

// The id doubles as the text shown. Anything in extra lands before the closing brace and has to
// begin with a comma.
std::string text_element(const std::string& id, const std::string& extra = "") {
    return "{\"id\":\"" + id + "\",\"type\":\"text\",\"text\":\"" + id + "\",\"font\":\"small\"" + extra + "}";
}

// An empty priority leaves the key out, so the default applies; a given one goes in without
// quotes, as a JSON number.
std::string draw_body(const std::string& app, const std::string& elements, const std::string& priority = "") {
    return "{\"application_name\":\"" + app + "\"" + (priority.empty() ? "" : ",\"priority\":" + priority) +
           ",\"elements\":[" + elements + "]}";
}

TizoTestOptions real_time() {
    TizoTestOptions options;
    // Curl is a real process that knows nothing of a virtual clock, so the runtime's time has to
    // pass at the same pace.
    options.virtual_time = false;
    options.timeout_ms = 60000;
    return options;
}

// Runs body against a listening server inside the canvas runtime. The start hook and the listener
// both keep a pointer to the local server, which therefore has to outlive them.
void with_server(const std::function<void(Server&, Curl&)>& body) {
    TizoTestResult r = run_canvas(
        [&](Gui* gui, Loader* loader) {
            UNUSED(gui);
            Server server;
            server.loader = loader;
            server.area = api_display_area_alloc();
            server.display = api_display_area_display(server.area);
            api_display_set_start_canvas(server.display, start_canvas, &server);
            // The wait that the tests are built around: a canvas held up for 150 ms is still in
            // time, one held for 1500 ms is not.
            api_display_set_canvas_wait_ms(server.display, 500);
            struct mg_mgr mgr;
            mg_mgr_init(&mgr);
            // Port 0 lets the system pick a free one, so that runs side by side do not collide.
            struct mg_connection* listener = mg_http_listen(&mgr, "http://127.0.0.1:0", on_event, &server);
            ASSERT_NE(listener, nullptr);
            // The port chosen is read back from the listener, where it is kept in network byte
            // order.
            Curl curl{&mgr, "http://127.0.0.1:" + std::to_string(ntohs(listener->loc.port))};
            tizo_test_heap_mark();
            body(server, curl);
            // The connections go before the area, because their handler reaches the area through
            // the server.
            mg_mgr_free(&mgr);
            api_display_area_free(server.area);
        },
        real_time());
    EXPECT_TRUE(r.finished) << r.log;
}

} // namespace

TEST(ApiDisplay, DrawStartsTheCanvasAndPrioritiesGuardIt) {
    with_server([](Server& server, Curl& curl) {
        // With no canvas running, this draw has to start one. Its priority of 60 then becomes the
        // loader's, the mark that later draws are measured against.
        EXPECT_EQ(curl("POST", "/api/display/draw", draw_body("weather", text_element("t"), "60")),
            "200 {\"result\":\"OK\"}\n");
        EXPECT_EQ(server.starts, 1);
        ASSERT_TRUE(tizo_record_exists(RECORD_CANVAS));
        EXPECT_EQ(loader_get_priority(server.loader), 60u);
        CanvasApp* canvas = static_cast<CanvasApp*>(tizo_record_open(RECORD_CANVAS));
        EXPECT_NE(find_widget(canvas, "t"), nullptr);
        tizo_record_close(RECORD_CANVAS);

        // One below the 60 on show is refused, while the next draw, at exactly 60, goes through:
        // only a lower priority loses.
        EXPECT_EQ(curl("POST", "/api/display/draw", draw_body("news", text_element("n"), "59")),
            "409 {\"error\":\"Not drawn due to low priority\"}\n");
        EXPECT_EQ(curl("POST", "/api/display/draw", draw_body("news", text_element("n"), "60")),
            "200 {\"result\":\"OK\"}\n")
            << "an equal priority draws";
        EXPECT_EQ(server.starts, 1) << "a running canvas is not started again";

        /* Elements of another type under a shown id: the canvas refuses them. */
        EXPECT_EQ(curl("POST", "/api/display/draw",
                      draw_body("news", "{\"id\":\"n\",\"type\":\"image\",\"stock_path\":\"x/a.image\"}", "60")),
            "400 {\"error\":\"Bad Request\"}\n");

        // The news elements have taken over by now, so a clear in the name of weather matches
        // nothing. It is still answered OK, and only the lock shows that the canvas is running.
        EXPECT_EQ(curl("DELETE", "/api/display/draw?application_name=weather"), "200 {\"result\":\"OK\"}\n");
        EXPECT_TRUE(loader_is_locked(server.loader)) << "another owner's clear changes nothing";
        EXPECT_EQ(curl("DELETE", "/api/display/draw?application_name=news"), "200 {\"result\":\"OK\"}\n");
        // Clearing the last elements ends the canvas, but some time after the reply, so the test
        // has to wait for it.
        EXPECT_TRUE(wait_app_ended(server.loader, 5000));
        EXPECT_EQ(curl("DELETE", "/api/display/draw"), "200 {\"result\":\"OK\"}\n") << "nothing to clear";
    });
}

TEST(ApiDisplay, DrawRefusals) {
    with_server([](Server& server, Curl& curl) {
        // Ten seconds before now, so the one element that carries this removal time is already
        // over when the draw arrives.
        int64_t past = static_cast<int64_t>(tizo_hal_rtc_get_timestamp()) - 10;
        struct Case {
            std::string body;
            std::string reply;
        };
        // Elements are counted from zero in the details, so a fault in the second one is reported
        // as elements[1]. The id is named when there is one and left out when it is the id that is
        // missing.
        const Case cases[] = {
            {"{\"elements\":[]}", "400 {\"error\":\"Missing application_name\"}\n"},
            {draw_body("a", text_element("t"), "0.5"), "400 {\"error\":\"Priority must be >= 1\"}\n"},
            {draw_body("a", text_element("t"), "101"), "400 {\"error\":\"Priority must be <= 100\"}\n"},
            {"{\"application_name\":\"a\",\"elements\":{}}", "400 {\"error\":\"Missing or invalid elements array\"}\n"},
            {draw_body("a", ""), "400 {\"error\":\"Elements array is empty\"}\n"},
            /* The fixed text, and beside it which element, which key and the rule. */
            {"not json", "400 {\"error\":\"Bad Request\",\"detail\":\"the body must be a JSON object\"}\n"},
            {draw_body("a", text_element("t") + ",{\"id\":\"t\",\"type\":\"text\",\"text\":\"x\",\"font\":\"huge\"}"),
                "400 {\"error\":\"Bad Request\",\"detail\":\"elements[1] (id t): \\\"font\\\" is required: small, medium, "
                "medium_condensed or big\"}\n"},
            {draw_body("a", "{\"id\":\"c\",\"type\":\"text\",\"text\":\"x\",\"font\":\"big\",\"color\":\"#FF0000\"}"),
                "400 {\"error\":\"Bad Request\",\"detail\":\"elements[0] (id c): \\\"color\\\" must be \\\"#RRGGBBAA\\\" (eight "
                "hexadecimal digits, alpha last)\"}\n"},
            {draw_body("a", "{\"type\":\"text\",\"text\":\"x\",\"font\":\"big\"}"),
                "400 {\"error\":\"Bad Request\",\"detail\":\"elements[0]: \\\"id\\\" (a string) is required\"}\n"},
            {draw_body("a", "{\"id\":\"i\",\"type\":\"image\",\"path\":\"../../data/access.json\"}"),
                "400 {\"error\":\"Bad Request\",\"detail\":\"elements[0] (id i): \\\"path\\\" must name a file inside the "
                "application's uploads\"}\n"},
            {draw_body("a", text_element("t", ",\"display_until\":\"" + std::to_string(past) + "\"")),
                "400 {\"error\":\"Nothing to display\"}\n"},
        };
        for(const Case& c : cases) EXPECT_EQ(curl("POST", "/api/display/draw", c.body), c.reply) << c.body;
        // All the refusals above come before the canvas is asked for, so a bad body does not
        // disturb the screen.
        EXPECT_EQ(server.starts, 0);
        EXPECT_FALSE(loader_is_locked(server.loader));

        // Here the hook itself says no: the 503 comes without a detail, as nothing was waited for.
        server.refuse_start = true;
        EXPECT_EQ(curl("POST", "/api/display/draw", draw_body("a", text_element("t"))),
            "503 {\"error\":\"Failed to load canvas app\"}\n");
        server.refuse_start = false;
        // Now the hook says yes but no record is published, so the draw gives up after its 500 ms
        // and its detail says so.
        server.start_nothing = true;
        EXPECT_EQ(curl("POST", "/api/display/draw", draw_body("a", text_element("t"))),
            "503 {\"error\":\"Failed to load canvas app\",\"detail\":\"the canvas application did not come up in "
            "time: the screen in front did not give way\"}\n")
            << "a canvas that never comes up does not hold the server for ever";

        // A known path with a wrong method is answered by the area itself with 405. A longer path
        // is declined, and the plain 400 without JSON comes from on_event.
        EXPECT_EQ(curl("GET", "/api/display/draw"), "405 {\"error\":\"Method Not Allowed\"}\n");
        EXPECT_EQ(curl("POST", "/api/display/draw/more", draw_body("a", text_element("t"))), "400 Bad Request");
        EXPECT_EQ(curl("PUT", "/api/display/brightness"), "405 {\"error\":\"Method Not Allowed\"}\n");
    });
}

/* A draw that comes while the canvas ends (here held in its ending by a caller that still has its
 * record) waits for it to end and shows its elements on a new one; one that would wait longer
 * than the draw's wait for the canvas is answered 503 with the reason. Never a bare 400. */
TEST(ApiDisplay, ADrawThatMeetsTheCanvasEndingShowsOnANewOneOrSaysWhyNot) {
    with_server([](Server& server, Curl& curl) {
        struct Case {
            uint32_t hold_ms;
            std::string reply;
        };
        // Either side of the 500 ms that a draw waits: after 150 ms the old canvas can end and a
        // new one starts, after 1500 ms the draw has long given up.
        const Case cases[] = {
            {150, "200 {\"result\":\"OK\"}\n"},
            {1500, "503 {\"error\":\"Failed to load canvas app\",\"detail\":\"the canvas application was ending as the "
                   "elements came and did not end in time\"}\n"},
        };
        for(const Case& c : cases) {
            ASSERT_EQ(curl("POST", "/api/display/draw", draw_body("a", text_element("first"))), "200 {\"result\":\"OK\"}\n");
            // Read after the first draw, because that draw may itself have started a canvas; the
            // comparison below is to count only the start made for the second.
            const int starts = server.starts;
            RecordHolder holder{c.hold_ms};
            // The hold has to be in place before the clear, or the canvas could be gone before the
            // second draw meets it.
            start_holding(&holder);
            // Without an application_name the clear applies to whoever owns the elements. It
            // answers at once, although the canvas cannot finish ending yet.
            EXPECT_EQ(curl("DELETE", "/api/display/draw"), "200 {\"result\":\"OK\"}\n");
            EXPECT_EQ(curl("POST", "/api/display/draw", draw_body("b", text_element("second"))), c.reply) << c.hold_ms;
            stop_holding(&holder);
            // Searching backwards from position 0 can match only at the start, so this asks
            // whether the reply begins with 200.
            if(c.reply.rfind("200", 0) == 0) {
                EXPECT_EQ(server.starts, starts + 1) << "a new canvas for the elements";
                ASSERT_TRUE(tizo_record_exists(RECORD_CANVAS));
                CanvasApp* canvas = static_cast<CanvasApp*>(tizo_record_open(RECORD_CANVAS));
                EXPECT_NE(find_widget(canvas, "second"), nullptr);
                EXPECT_EQ(find_widget(canvas, "first"), nullptr);
                tizo_record_close(RECORD_CANVAS);
            }
            EXPECT_EQ(curl("DELETE", "/api/display/draw"), "200 {\"result\":\"OK\"}\n");
            // The next round has to begin with no canvas at all, or its first draw would meet the
            // ending of this one.
            EXPECT_TRUE(wait_app_ended(server.loader, 5000));
        }
    });
}

/* A draw of more elements than a canvas shows is refused before anything starts; one of as many
 * is drawn; then a draw that would take the canvas past its count or its share of the heap is
 * refused with what was wrong, and nothing of it is drawn. */
TEST(ApiDisplay, DrawsPastTheCanvasBoundsAreRefusedWithADetail) {
    with_server([](Server& server, Curl& curl) {
        // Taken from the canvas and not written as a number, so the test follows when the limit
        // changes.
        const size_t limit = canvas_elements_limit();
        // Gives each element an id of its own, the prefix and a running number. Repeated ids would
        // not add up to the count.
        auto texts = [](const std::string& prefix, size_t count) {
            std::string elements;
            for(size_t i = 0; i < count; i++) elements += (i ? "," : "") + text_element(prefix + std::to_string(i));
            return elements;
        };
        const std::string limit_text = std::to_string(limit);
        // The first element too many has the limit as its index, because counting starts at zero:
        // with a limit of 3, the fourth element is elements[3].
        EXPECT_EQ(curl("POST", "/api/display/draw", draw_body("a", texts("t", limit + 1))),
            "413 {\"error\":\"Payload Too Large\",\"detail\":\"elements[" + limit_text + "]: a draw has at most " +
                limit_text + " elements, as many as the canvas shows at once\"}\n");
        EXPECT_EQ(server.starts, 0) << "refused before the canvas";

        // Fills the canvas exactly to its limit, so that a single further element from the same
        // owner is one too many.
        EXPECT_EQ(curl("POST", "/api/display/draw", draw_body("a", texts("t", limit))), "200 {\"result\":\"OK\"}\n");
        EXPECT_EQ(curl("POST", "/api/display/draw", draw_body("a", text_element("more"))),
            "413 {\"error\":\"Payload Too Large\",\"detail\":\"the canvas would show more than the " + limit_text +
                " elements it shows at once; nothing was drawn\"}\n");
        std::string animations;
        // These animations are meant to run into the memory bound and not the count, and the reply
        // has to name the bytes. They use the default priority, the same as the elements on show,
        // so priority does not refuse them first.
        for(int i = 0; i < 42; i++) {
            animations += std::string(i ? "," : "") + "{\"id\":\"n" + std::to_string(i) +
                          "\",\"type\":\"animation\",\"stock_path\":\"animations/wave_invitation_72x16.anim\"}";
        }
        EXPECT_EQ(curl("POST", "/api/display/draw", draw_body("b", animations)),
            "413 {\"error\":\"Payload Too Large\",\"detail\":\"the canvas's elements would need more than the " +
                std::to_string(canvas_heap_limit()) + " bytes of memory they may have; nothing was drawn\"}\n");
        // Looks at the canvas after both refusals: nothing from either draw may have been added,
        // and the first owner's elements have to be there still.
        CanvasApp* canvas = static_cast<CanvasApp*>(tizo_record_open(RECORD_CANVAS));
        EXPECT_EQ(find_widget(canvas, "more"), nullptr);
        EXPECT_EQ(find_widget(canvas, "n0"), nullptr);
        EXPECT_NE(find_widget(canvas, "t0"), nullptr) << "the owner's elements stay";
        tizo_record_close(RECORD_CANVAS);
        EXPECT_EQ(curl("DELETE", "/api/display/draw"), "200 {\"result\":\"OK\"}\n");
        EXPECT_TRUE(wait_app_ended(server.loader, 5000));
    });
}
