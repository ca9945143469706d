// Timers and animations, driven by the test's clock.
#include "test_env.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

// User data of the counting timers. count_cb appends the clock value of each run to at, so a test
// can compare exact run times as well as their number.
struct Counter {
    int runs = 0;
    std::vector<uint32_t> at;
};

void count_cb(lv_timer_t* t)
{
    // The timer carries a plain pointer to the test's local Counter, so the Counter has to exist
    // whenever the handler may still run the timer.
    Counter* c = static_cast<Counter*>(lv_timer_get_user_data(t));
    c->runs++;
    c->at.push_back(GfxTest::now);
}

bool timer_exists(lv_timer_t* t)
{
    // Passing nullptr yields the head of the library's timer list. The argument t is compared as
    // an address and not dereferenced, so asking about a timer that has already been deleted is
    // allowed.
    for(lv_timer_t* x = lv_timer_get_next(nullptr); x; x = lv_timer_get_next(x))
        if(x == t) return true;
    return false;
}

} // namespace

using TimerTest = GfxTest;

TEST_F(TimerTest, RunsEachPeriodAndReportsTheTimeToTheNextRun)
{
    Counter c;
    lv_timer_t* t = lv_timer_create(count_cb, 10, &c);
    // The library's own animation timer would also count towards the time to the next run. With it
    // gone, the handler's return value depends on t alone.
    lv_timer_delete(lv_anim_get_timer());
    run_for(35);
    EXPECT_EQ(c.at, (std::vector<uint32_t>{10, 20, 30}));
    // The last run was at 30 and the period is 10, so the next is due at 40; at 35 that leaves 5.
    EXPECT_EQ(lv_timer_handler(), 5u);
    lv_timer_delete(t);
    EXPECT_EQ(lv_timer_handler(), LV_NO_TIMER_READY);
}

TEST_F(TimerTest, RepeatCountEndsTheTimer)
{
    Counter a, b;
    lv_timer_t* ta = lv_timer_create(count_cb, 5, &a);
    lv_timer_set_repeat_count(ta, 2);
    lv_timer_t* tb = lv_timer_create(count_cb, 5, &b);
    lv_timer_set_repeat_count(tb, 3);
    // With auto-delete off, a timer that has used up its count is paused and stays in the list, so
    // tb can still be inspected below.
    lv_timer_set_auto_delete(tb, false);
    run_for(50);
    EXPECT_EQ(a.runs, 2);
    EXPECT_FALSE(timer_exists(ta)) << "auto-delete removes it after the last run";
    EXPECT_EQ(b.runs, 3);
    ASSERT_TRUE(timer_exists(tb));
    EXPECT_TRUE(lv_timer_get_paused(tb));
}

TEST_F(TimerTest, PauseResumeReadyAndReset)
{
    Counter c;
    lv_timer_t* t = lv_timer_create(count_cb, 100, &c);
    lv_timer_pause(t);
    run_for(300, 10);
    EXPECT_EQ(c.runs, 0);
    lv_timer_resume(t);
    // Marks the timer as due now, so the next handler call runs it at 300 without waiting for a
    // period to pass.
    lv_timer_ready(t);
    lv_timer_handler();
    EXPECT_EQ(c.at, (std::vector<uint32_t>{300}));
    run_for(50, 10);
    // The clock stands at 350 and the last run was at 300. Without the reset the timer would fire
    // at 400, inside the next 90 ms; with it the next run moves to 450.
    lv_timer_reset(t);
    run_for(90, 10);
    EXPECT_EQ(c.runs, 1) << "reset restarted the period at 350";
    run_for(10, 10);
    EXPECT_EQ(c.runs, 2);
    EXPECT_EQ(c.at.back(), 450u);
}

TEST_F(TimerTest, CallbacksMayCreateAndDeleteTimers)
{
    struct Ctx {
        lv_timer_t* victim;
        Counter victim_runs;
        Counter created_runs;
        lv_timer_t* created;
    } ctx = {};
    ctx.victim = lv_timer_create(count_cb, 10, &ctx.victim_runs);
    lv_timer_t* killer = lv_timer_create([](lv_timer_t* t) {
        Ctx* x = static_cast<Ctx*>(lv_timer_get_user_data(t));
        if(x->victim) {
            // This deletes a timer other than the running one while the handler is still walking
            // its list, and the creation below changes the same list again.
            lv_timer_delete(x->victim);
            x->victim = nullptr;
            x->created = lv_timer_create(count_cb, 0, &x->created_runs);
        }
    }, 10, &ctx);
    // One run is enough for the killer; it is then removed by the handler, so only the timer it
    // created keeps counting.
    lv_timer_set_repeat_count(killer, 1);
    run_for(10);
    EXPECT_EQ(ctx.created_runs.runs, 1) << "a new timer of period 0 runs once in the same call";
    run_for(3);
    EXPECT_EQ(ctx.created_runs.runs, 4) << "and once per later call";
}

TEST_F(TimerTest, TheHandlerHoldsTheGlobalLock)
{
    // Starts at -1, so a callback that never ran fails the check for 0 instead of passing as a
    // refused lock.
    std::atomic<int> other_got = -1;
    lv_timer_t* t = lv_timer_create([](lv_timer_t* tm) {
        auto* got = static_cast<std::atomic<int>*>(lv_timer_get_user_data(tm));
        // The attempt comes from a second thread and is joined inside the callback, so it ends
        // while the handler is still running. The timeout matters: an unlimited wait would
        // deadlock, the thread waiting for the lock and the callback for the thread.
        std::thread th([got] { *got = lv_lock_timeout(20) == LV_RESULT_OK ? 1 : 0; });
        th.join();
    }, 0, &other_got);
    lv_timer_set_repeat_count(t, 1);
    lv_timer_handler();
    EXPECT_EQ(other_got, 0);
    std::thread th([&] {
        other_got = lv_lock_timeout(20) == LV_RESULT_OK ? 1 : 0;
        if(other_got == 1) lv_unlock();
    });
    th.join();
    EXPECT_EQ(other_got, 1) << "free again once the handler returned";
}

TEST_F(TimerTest, PeriodicHandlerRunsOnlyWhenSomethingIsDue)
{
    int handler_runs = 0;
    lv_timer_t* probe = lv_timer_create([](lv_timer_t* t) { (*static_cast<int*>(lv_timer_get_user_data(t)))++; }, 0,
                                        &handler_runs);
    (void)probe;
    Counter c;
    lv_timer_create(count_cb, 10, &c);
    lv_timer_delete(lv_anim_get_timer());
    lv_timer_delete(probe);
    for(int i = 0; i < 30; i++) {
        // The clock is moved by hand because run_for is not used here. Thirty calls one tick apart
        // must give just three runs.
        now++;
        lv_timer_periodic_handler();
    }
    EXPECT_EQ(c.at, (std::vector<uint32_t>{10, 20, 30}));
}

namespace {

struct AnimLog {
    std::vector<int32_t> values;
    int started = 0;
    int completed = 0;
    int deleted = 0;
};

void exec_cb(void* var, int32_t v)
{
    static_cast<AnimLog*>(var)->values.push_back(v);
}

int32_t last(const AnimLog& l)
{
    // INT32_MIN is a value no test expects, so an empty log fails the comparison instead of
    // calling back() on an empty vector.
    return l.values.empty() ? INT32_MIN : l.values.back();
}

// Fills a descriptor whose var is the log, which is how exec_cb and the three event callbacks find
// it. The pair of var and exec_cb also identifies the animation to lv_anim_get and lv_anim_delete,
// so two animations in one test need separate logs.
lv_anim_t base_anim(AnimLog* log, int32_t from, int32_t to, uint32_t duration)
{
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, log);
    lv_anim_set_exec_cb(&a, exec_cb);
    lv_anim_set_values(&a, from, to);
    lv_anim_set_duration(&a, duration);
    lv_anim_set_start_cb(&a, [](lv_anim_t* x) { static_cast<AnimLog*>(x->var)->started++; });
    lv_anim_set_completed_cb(&a, [](lv_anim_t* x) { static_cast<AnimLog*>(x->var)->completed++; });
    lv_anim_set_deleted_cb(&a, [](lv_anim_t* x) { static_cast<AnimLog*>(x->var)->deleted++; });
    return a;
}

} // namespace

class AnimTest : public GfxTest {
protected:
    /* Moves the clock to t and steps the animations once. */
    void at(uint32_t t)
    {
        // Time is absolute. Stepping directly, without the timer handler, puts a step at exactly t
        // instead of on the animation timer's grid.
        now = t;
        lv_anim_refr_now();
    }
};

TEST_F(AnimTest, PathValuesAtGivenTimes)
{
    struct Case {
        const char* name;
        lv_anim_path_cb_t path;
        // Control points as x1, y1, x2, y2, where 1024 stands for 1.0. The 2560 in the last case
        // is 2.5, which lifts the curve above its end value.
        int16_t bezier[4];
        int32_t want[3]; /* at 25 %, 50 % and 75 % of 0..1000 */
    };
    /* Expected values come from the curves' definitions, solved independently. */
    const Case cases[] = {
        {"linear", lv_anim_path_linear, {0, 0, 0, 0}, {250, 500, 750}},
        {"ease in", lv_anim_path_ease_in, {0, 0, 0, 0}, {94, 315, 622}},
        {"ease out", lv_anim_path_ease_out, {0, 0, 0, 0}, {378, 685, 906}},
        {"ease in out", lv_anim_path_ease_in_out, {0, 0, 0, 0}, {129, 500, 871}},
        {"bezier with overshoot", lv_anim_path_custom_bezier3, {512, 0, 512, 2560}, {252, 1062, 1473}},
    };
    for(const Case& c : cases) {
        AnimLog log;
        lv_anim_t a = base_anim(&log, 0, 1000, 400);
        lv_anim_set_path_cb(&a, c.path);
        lv_anim_set_bezier3_param(&a, c.bezier[0], c.bezier[1], c.bezier[2], c.bezier[3]);
        // Every case starts at 1000 with a duration of 400, so the steps at 1100, 1200 and 1300
        // are 25, 50 and 75 %.
        now = 1000;
        lv_anim_start(&a);
        EXPECT_EQ(last(log), 0) << c.name << ": the start value applies at once";
        for(int i = 0; i < 3; i++) {
            at(1000 + 100 * (uint32_t)(i + 1));
            EXPECT_NEAR(last(log), c.want[i], 3) << c.name << " at " << 25 * (i + 1) << "%";
        }
        at(1400);
        EXPECT_EQ(last(log), 1000) << c.name << " ends on the end value";
        EXPECT_EQ(log.completed, 1) << c.name;
        EXPECT_EQ(log.deleted, 1) << c.name;
        EXPECT_EQ(lv_anim_count_running(), 0) << c.name;
    }
}

TEST_F(AnimTest, DelayAndEarlyApply)
{
    AnimLog early, late;
    lv_anim_t a = base_anim(&early, 10, 20, 100);
    lv_anim_set_delay(&a, 50);
    lv_anim_start(&a);
    lv_anim_t b = base_anim(&late, 10, 20, 100);
    lv_anim_set_delay(&b, 50);
    // By default the start value is written when the animation is started, even with a delay.
    // Turned off, nothing is written until the 50 ms have passed.
    lv_anim_set_early_apply(&b, false);
    lv_anim_start(&b);
    EXPECT_EQ(early.values, (std::vector<int32_t>{10}));
    EXPECT_TRUE(late.values.empty());
    at(40);
    EXPECT_TRUE(late.values.empty());
    EXPECT_EQ(late.started, 0);
    // 50 ms of delay leave 50 of the 100 ms played: 10 + 10 * 50 / 100 = 15.
    at(100);
    EXPECT_EQ(late.started, 1);
    EXPECT_EQ(last(late), 15);
    EXPECT_EQ(last(early), 15);
}

TEST_F(AnimTest, PlaybackWithDelayThenRepeats)
{
    AnimLog log;
    lv_anim_t a = base_anim(&log, 0, 100, 100);
    lv_anim_set_playback_duration(&a, 200);
    lv_anim_set_playback_delay(&a, 50);
    lv_anim_set_repeat_count(&a, 2);
    lv_anim_set_repeat_delay(&a, 30);
    lv_anim_start(&a);
    struct Step {
        uint32_t t;
        int32_t value;
    };
    /* Forward 0..100 ms, hold 50, back over 200, wait 30, then the second round. */
    const Step steps[] = {{50, 50}, {100, 100}, {140, 100}, {250, 50}, {350, 0}, {370, 0}, {430, 50}, {480, 100},
                          {580, 75}, {730, 0}, {780, 0}};
    // One round takes 100 + 50 + 200 + 30 = 380 ms, so 430 is 50 ms into the second. Its way back
    // begins at 530; at 580 a quarter of the 200 ms is gone, which gives 75.
    for(const Step& s : steps) {
        at(s.t);
        EXPECT_EQ(last(log), s.value) << "at " << s.t;
    }
    // Completion is reported once after the last round, not once per round.
    EXPECT_EQ(log.completed, 1);
    EXPECT_EQ(log.deleted, 1);
    EXPECT_EQ(lv_anim_count_running(), 0);
}

TEST_F(AnimTest, InfiniteRepeatUntilDeleted)
{
    AnimLog log;
    lv_anim_t a = base_anim(&log, 0, 10, 10);
    lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
    lv_anim_start(&a);
    for(uint32_t t = 5; t <= 1000; t += 5) at(t);
    EXPECT_EQ(log.completed, 0);
    EXPECT_EQ(lv_anim_get_playtime(lv_anim_get(&log, exec_cb)), LV_ANIM_PLAYTIME_INFINITE);
    EXPECT_TRUE(lv_anim_delete(&log, exec_cb));
    EXPECT_EQ(log.deleted, 1);
    EXPECT_EQ(log.completed, 0) << "deleting is not completing";
    EXPECT_FALSE(lv_anim_delete(&log, exec_cb));
}

TEST_F(AnimTest, StartingAgainReplacesTheRunningAnimation)
{
    AnimLog log;
    lv_anim_t a = base_anim(&log, 0, 100, 100);
    lv_anim_start(&a);
    lv_anim_set_values(&a, 500, 600);
    // Same var and same exec_cb as the running animation, so that one is removed first and its
    // deleted callback fires.
    lv_anim_start(&a);
    EXPECT_EQ(lv_anim_count_running(), 1);
    EXPECT_EQ(log.deleted, 1);
    at(100);
    EXPECT_EQ(last(log), 600);
}

TEST_F(AnimTest, SpeedGivesTheDurationFromTheDistance)
{
    AnimLog log;
    lv_anim_t a = base_anim(&log, 0, 50, 0);
    lv_anim_set_duration(&a, lv_anim_speed(100));
    lv_anim_t* run = lv_anim_start(&a);
    // The speed is resolved at start, when the distance is known: 50 units at 100 per second take
    // 500 ms.
    EXPECT_EQ(run->duration, 500);
    AnimLog log2;
    lv_anim_t b = base_anim(&log2, 0, 5, 0);
    // 5 units at 100 per second would take 50 ms, which the lower limit raises to 200.
    lv_anim_set_duration(&b, lv_anim_speed_clamped(100, 200, 400));
    EXPECT_EQ(lv_anim_start(&b)->duration, 200);
}

TEST_F(AnimTest, RunByTheTimerHandler)
{
    AnimLog log;
    lv_anim_t a = base_anim(&log, 0, 160, 160);
    lv_anim_start(&a);
    run_for(80, 1);
    /* The animation timer runs every 16 ms, so the last step was at 80. */
    EXPECT_EQ(last(log), 80);
    // The clock goes on to 180, past the end at 160; the value must stop at the end value.
    run_for(100, 1);
    EXPECT_EQ(last(log), 160);
    EXPECT_EQ(log.completed, 1);
}

TEST_F(AnimTest, CubicBezierEnds)
{
    EXPECT_EQ(lv_cubic_bezier(0, 300, 0, 700, 1024), 0);
    EXPECT_EQ(lv_cubic_bezier(1024, 300, 0, 700, 1024), 1024);
    // Control points on the diagonal make the curve a straight line, so the output equals the
    // input.
    EXPECT_EQ(lv_cubic_bezier(512, 0, 0, 1024, 1024), 512);
}
