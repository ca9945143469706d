/*
 * Exercises the pipe through its public calls: transfer in both directions, blocking behaviour,
 * breaking, event loop callbacks, stdio and copying up to a terminator. The bodies run inside
 * tizo_test_run, and the timing checks compare tick counts taken around a call, so a wait that ran
 * out shows up as elapsed ticks. Tests without a second thread rely on the buffers being large
 * enough, or on the pipe being broken, since a blocking call on an open pipe would otherwise not
 * return.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <pipe.h>
#include <tizo.h>
#include <tizo_test.h>

namespace {

// Asking for the available bytes first keeps this from blocking: a receive on an empty but open
// pipe would wait until the other side wrote something.
std::string drain(PipeSide* side) {
    std::string out;
    char c;
    while(pipe_bytes_available(side) && pipe_receive(side, &c, 1) == 1) out.push_back(c);
    return out;
}

} // namespace

TEST(Pipe, BytesTravelBothWays) {
    TizoTestResult r = tizo_test_run([] {
        PipeSideBundle p = pipe_alloc(32, 1);
        // Both messages fit in the 32 byte buffers, so the sends complete although nobody is
        // reading yet.
        EXPECT_EQ(pipe_send(p.alices_side, "hello", 5), 5u);
        EXPECT_EQ(pipe_send(p.bobs_side, "hi", 2), 2u);
        EXPECT_EQ(drain(p.bobs_side), "hello");
        EXPECT_EQ(drain(p.alices_side), "hi");
        EXPECT_EQ(pipe_state(p.alices_side), PipeStateOpen);
        pipe_free(p.alices_side);
        pipe_free(p.bobs_side);
    });
    EXPECT_TRUE(r.finished);
}

// The text is far larger than the 64 byte buffer, so the sender has to keep topping it up while
// the reader drains it. If the send waited for room for everything at once, a full check period of
// 100 ticks would pass and break the time limit below.
TEST(Pipe, LargeSendPassesOnWhatFitsWithoutWaitingOutTheCheckPeriod) {
    TizoTestResult r = tizo_test_run([] {
        PipeSideBundle p = pipe_alloc(64, 1);
        struct Reader {
            PipeSide* side;
            std::string got;
        } reader{p.bobs_side, {}};
        TizoThread* thread = tizo_thread_alloc_ex(
            "Reader",
            2048,
            [](void* ctx) -> int32_t {
                Reader* r = static_cast<Reader*>(ctx);
                char buffer[16];
                while(r->got.size() < 1000) {
                    // The cap matters for the last read. A receive on an open pipe waits for all
                    // it asked for, so after 62 reads of 16 bytes, which make 992, the reader must
                    // ask for just 8 or it would never finish.
                    size_t n = pipe_receive(r->side, buffer, std::min(sizeof(buffer), 1000 - r->got.size()));
                    r->got.append(buffer, n);
                }
                return 0;
            },
            &reader);
        tizo_thread_start(thread);
        std::string text;
        for(int i = 0; i < 1000; i++) text.push_back((char)('a' + i % 26));
        const uint32_t start = tizo_get_tick();
        EXPECT_EQ(pipe_send(p.alices_side, text.data(), text.size()), text.size());
        // The join comes before reader.got is compared and before the sides are freed, as the
        // thread uses both until it returns.
        tizo_thread_join(thread);
        /* Virtual time: only waits that ran out make it pass, and none has to. */
        EXPECT_LT(tizo_get_tick() - start, 100u);
        EXPECT_EQ(reader.got, text);
        tizo_thread_free(thread);
        pipe_free(p.alices_side);
        pipe_free(p.bobs_side);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Pipe, FreeingOneSideBreaksThePipeForTheOther) {
    TizoTestResult r = tizo_test_run([] {
        PipeSideBundle p = pipe_alloc(8, 1);
        struct State {
            int broken = 0;
            TizoEventLoop* loop;
        } st;
        TizoEventLoop* loop = tizo_event_loop_alloc();
        st.loop = loop;
        pipe_attach_to_event_loop(p.alices_side, loop);
        pipe_set_callback_context(p.alices_side, &st);
        pipe_set_broken_callback(
            p.alices_side,
            [](PipeSide*, void* ctx) {
                auto* s = static_cast<State*>(ctx);
                s->broken++;
                tizo_event_loop_stop(s->loop);
            },
            (TizoEventLoopEvent)0);
        pipe_send(p.bobs_side, "ab", 2);
        // Bob goes before the loop even starts. The callback still fires, because the taken token
        // is a lasting state that the loop finds when it runs.
        pipe_free(p.bobs_side);
        tizo_event_loop_run(loop);
        EXPECT_EQ(st.broken, 1);
        EXPECT_EQ(pipe_state(p.alices_side), PipeStateBroken);
        char buffer[8];
        // Bytes sent before the break are still delivered, and the short count comes back once the
        // following wait finds nothing; the next call gets 0.
        EXPECT_EQ(pipe_receive(p.alices_side, buffer, 8), 2u);
        EXPECT_EQ(pipe_receive(p.alices_side, buffer, 8), 0u);
        /* A send that does not fit returns short: one wait that filled the buffer, one empty wait. */
        uint32_t start = tizo_get_tick();
        EXPECT_EQ(pipe_send(p.alices_side, "0123456789", 10), 8u);
        EXPECT_LE(tizo_get_tick() - start, 200u);
        /* Full, with nobody left to read: line after line returns at once, as a command printing
         * to a session whose peer went does. */
        start = tizo_get_tick();
        // With no space and a broken pipe, pipe_send leaves its loop before it reaches a wait, so
        // not even one tick may pass.
        for(int i = 0; i < 50; i++) EXPECT_EQ(pipe_send(p.alices_side, "x", 1), 0u);
        EXPECT_EQ(tizo_get_tick() - start, 0u);
        // This order is required: detaching needs the loop alive, and pipe_free crashes on a side
        // that is still attached.
        pipe_detach_from_event_loop(p.alices_side);
        tizo_event_loop_free(loop);
        pipe_free(p.alices_side);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(Pipe, DataArrivedCallbackAndStdio) {
    TizoTestResult r = tizo_test_run([] {
        PipeSideBundle p = pipe_alloc(64, 1);
        struct State {
            std::string got;
            TizoEventLoop* loop;
        } st;
        TizoEventLoop* loop = tizo_event_loop_alloc();
        st.loop = loop;
        pipe_attach_to_event_loop(p.alices_side, loop);
        pipe_set_callback_context(p.alices_side, &st);
        pipe_set_data_arrived_callback(
            p.alices_side,
            [](PipeSide* side, void* ctx) {
                auto* s = static_cast<State*>(ctx);
                s->got += drain(side);
                // The search covers everything gathered so far, since the printed line may arrive
                // over several callbacks.
                if(s->got.find('\n') != std::string::npos) tizo_event_loop_stop(s->loop);
            },
            (TizoEventLoopEvent)0);
        TizoThread* writer = tizo_thread_alloc_ex(
            "Writer",
            2048,
            [](void* ctx) -> int32_t {
                PipeSide* side = static_cast<PipeSide*>(ctx);
                // Installed from within the writer thread, so that the printf below goes through
                // pipe_send to Alice, whose callback runs in the main body's loop.
                pipe_install_as_stdio(side);
                printf("value %d\n", 7);
                return 0;
            },
            p.bobs_side);
        tizo_thread_start(writer);
        tizo_event_loop_run(loop);
        EXPECT_EQ(st.got, "value 7\n");
        tizo_thread_join(writer);
        tizo_thread_free(writer);
        pipe_detach_from_event_loop(p.alices_side);
        tizo_event_loop_free(loop);
        pipe_free(p.alices_side);
        pipe_free(p.bobs_side);
    });
    EXPECT_TRUE(r.finished) << r.log;
}

// The cases cover a terminator that starts and then fails, input that overlaps the terminator, and
// one that never comes. In "xyxyxz!" the second y breaks a match of three bytes; "xy" is
// forwarded, the x is kept as a new start, and the match completes at z, leaving the exclamation
// mark unread.
TEST(Pipe, CopyUntilStopsAtTheTerminator) {
    struct Case {
        const char* input;
        const char* terminator;
        const char* copied;
        bool found;
    };
    const Case cases[] = {
        {"ab\rc\r\n", "\r\n", "ab\rc", true},
        {"aaab", "aab", "a", true},
        {"xyxyxz!", "xyxz", "xy", true},
        {"no end", "\r\n", "no end", false},
    };
    for(const Case& c : cases) {
        TizoTestResult r = tizo_test_run([&] {
            PipeSideBundle in = pipe_alloc(64, 1);
            PipeSideBundle out = pipe_alloc(64, 1);
            pipe_send(in.alices_side, c.input, strlen(c.input));
            // Closing keeps the buffered input readable but lets the copy end. Without it, the
            // case that lacks its terminator would wait for more input for good.
            pipe_close(in.alices_side);
            EXPECT_EQ(pipe_copy_until(in.bobs_side, out.alices_side, c.terminator), c.found) << c.input;
            EXPECT_EQ(drain(out.bobs_side), c.copied) << c.input;
            pipe_free(in.alices_side);
            pipe_free(in.bobs_side);
            pipe_free(out.alices_side);
            pipe_free(out.bobs_side);
        });
        EXPECT_TRUE(r.finished) << c.input;
    }
}

// Three misuses must stop at a tizo_check: freeing a side still attached to a loop, passing a
// direction bit as a flag, and copying up to an empty terminator.
TEST(Pipe, MisuseCrashes) {
    EXPECT_TIZO_CRASH(
        {
            PipeSideBundle p = pipe_alloc(8, 1);
            TizoEventLoop* loop = tizo_event_loop_alloc();
            pipe_attach_to_event_loop(p.alices_side, loop);
            pipe_free(p.alices_side);
        },
        "tizo_check failed");
    EXPECT_TIZO_CRASH(
        {
            PipeSideBundle p = pipe_alloc(8, 1);
            TizoEventLoop* loop = tizo_event_loop_alloc();
            pipe_attach_to_event_loop(p.alices_side, loop);
            pipe_set_data_arrived_callback(p.alices_side, [](PipeSide*, void*) {}, TizoEventLoopEventIn);
        },
        "tizo_check failed");
    EXPECT_TIZO_CRASH(pipe_copy_until(pipe_alloc(8, 1).bobs_side, nullptr, ""), "tizo_check failed");
}
