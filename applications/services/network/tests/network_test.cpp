/* Network start-up: the record appears only once the stack runs, and threads get and give back
 * their per-thread state. */
#include <gtest/gtest.h>

#include <lwip_port.h>
#include <mongoose.h>
#include <network.h>
#include <tizo_test.h>

namespace {

TEST(Network, RecordWaitsForTheStackAndThreadsGetTheirState) {
    TizoTestResult r = tizo_test_run([] {
        lwip_host_stack_reset();
        mg_log_level = MG_LL_ERROR;
        static bool stack_ran_first;
        static bool opened;
        stack_ran_first = opened = false;
        /* A service that opens the record during its set-up, before the hook has run. */
        TizoThread* user = tizo_thread_alloc_ex("User", 2048, [](void*) -> int32_t {
            tizo_record_open(RECORD_NETWORK);
            stack_ran_first = lwip_tcpip_thread != nullptr;
            opened = true;
            network_init_current_thread(nullptr);
            bool has_state = sys_arch_netconn_sem_get() != nullptr;
            network_deinit_current_thread(nullptr);
            bool released = sys_arch_netconn_sem_get() == nullptr;
            tizo_record_close(RECORD_NETWORK);
            return has_state && released ? 0 : 1;
        }, nullptr);
        tizo_thread_start(user);
        tizo_delay_ms(100);
        EXPECT_FALSE(opened);
        EXPECT_EQ(mg_log_level, MG_LL_ERROR);
        network_on_system_start();
        tizo_test_heap_mark();
        EXPECT_EQ(mg_log_level, MG_LL_INFO);
        tizo_thread_join(user);
        EXPECT_TRUE(opened);
        EXPECT_TRUE(stack_ran_first);
        EXPECT_EQ(tizo_thread_get_return_code(user), 0);
        tizo_thread_free(user);
        EXPECT_STREQ(tizo_thread_get_name(tizo_thread_get_id(lwip_tcpip_thread)), "LwipWorker");
    });
    EXPECT_TRUE(r.finished) << r.log;
}

} // namespace
