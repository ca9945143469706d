/* The network library bound to the system: its files on the storage service, its clock, random
 * bytes and log lines, and a poll that lets the other tasks run while it waits. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <host_emmc.h>
#include <mongoose_glue.h>
#include <tizo_hal_random.h>
#include <storage_test_support.h>

using namespace storage_test;

namespace {

// A lambda without captures converts to the plain function pointer the table takes, so the set
// travels through the user data. Inserting makes a std::string of each name, which outlives the
// listing's buffer, and comparing sets makes the order of the entries irrelevant.
std::set<std::string> list(const char* path) {
    std::set<std::string> names;
    mg_fs_tavrik.ls(path, [](const char* name, void* u) { static_cast<std::set<std::string>*>(u)->insert(name); },
        &names);
    return names;
}

TEST(MongooseGlueFs, TableOnTheStorageService) {
    EXPECT_EQ(http_fs_get(), &mg_fs_tavrik);
    TizoTestOptions options;
    // The checks on the fs_open and fs_rename lines after the run look for debug output, which
    // needs this level.
    options.log_level = TizoLogLevelDebug;
    TizoTestResult r = run_storage(make_image("fs.img"), [](Storage* storage) {
        struct mg_fs* fs = http_fs_get();
        ASSERT_TRUE(fs->mkd("/ext/www"));
        // The directory exists by now, and fs_mkdir reports true only for a plain success.
        EXPECT_FALSE(fs->mkd("/ext/www"));
        EXPECT_EQ(fs->st("/ext/www", nullptr, nullptr), MG_FS_READ | MG_FS_WRITE | MG_FS_DIR);
        EXPECT_EQ(fs->st("/ext/www/none", nullptr, nullptr), 0);
        EXPECT_EQ(fs->op("/ext/www/none", MG_FS_READ), nullptr);
        // The path is a real directory, so the null comes from the directory flag alone. The
        // warning this logs is looked for after the run.
        EXPECT_EQ(fs->op("/ext/www", MG_FS_DIR), nullptr);

        /* Writing creates the file and appends to what is there. */
        for(const char* part : {"hello ", "world"}) {
            // Each round opens the file anew: the first creates it with 6 bytes, the second
            // appends 5, which gives the 11 checked below.
            void* fd = fs->op("/ext/www/a.txt", MG_FS_WRITE);
            ASSERT_NE(fd, nullptr);
            EXPECT_EQ(fs->wr(fd, part, strlen(part)), strlen(part));
            fs->cl(fd);
        }
        size_t size = 0;
        // Starting from -1 shows that the stat really stored a time, as even an unknown one is
        // stored as 0.
        time_t mtime = -1;
        EXPECT_EQ(fs->st("/ext/www/a.txt", &size, &mtime), MG_FS_READ | MG_FS_WRITE);
        EXPECT_EQ(size, 11u);
        EXPECT_GE(mtime, 0);
        void* fd = fs->op("/ext/www/a.txt", MG_FS_READ);
        ASSERT_NE(fd, nullptr);
        // The 1 means success, not a position. Offset 6 skips "hello " and leaves 5 of the 11
        // bytes, so the read of 16 below comes back short with 5.
        EXPECT_EQ(fs->sk(fd, 6), 1u);
        char buf[16] = {};
        EXPECT_EQ(fs->rd(fd, buf, sizeof(buf)), 5u);
        EXPECT_STREQ(buf, "world");
        fs->cl(fd);

        EXPECT_EQ(list("/ext/www"), std::set<std::string>{"a.txt"});
        EXPECT_TRUE(fs->mv("/ext/www/a.txt", "/ext/www/b.txt"));
        EXPECT_EQ(list("/ext/www"), std::set<std::string>{"b.txt"});
        EXPECT_FALSE(fs->rm("/ext/www/a.txt"));
        EXPECT_TRUE(fs->rm("/ext/www/b.txt"));
        EXPECT_TRUE(list("/ext/www").empty());
        EXPECT_TRUE(storage_dir_exists(storage, "/ext/www"));
    }, options);
    ASSERT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("[W][MongooseGlue] \033[0mTODO: fs_open MG_FS_DIR"), std::string::npos);
    EXPECT_NE(r.log.find("fs_open: /ext/www/a.txt (flags: 0x2)"), std::string::npos);
    EXPECT_NE(r.log.find("fs_rename: /ext/www/a.txt -> /ext/www/b.txt"), std::string::npos);
}

/* The close writes the tail of the data and the size out: its failure comes back from
 * http_fs_close, which the uploads check before they move a file into place. */
TEST(MongooseGlueFs, AFailedCloseIsReported) {
    TizoTestResult r = run_storage(make_image("fs_close.img"), [](Storage* storage) {
        struct mg_fs* fs = http_fs_get();
        const std::string body(700, 'u');
        // The round without a fault is the control: it shows that the same write and close succeed
        // when the card works.
        for(uint32_t fail : {0u, 1u}) {
            void* fd = fs->op("/ext/up.bin", MG_FS_WRITE);
            ASSERT_NE(fd, nullptr);
            ASSERT_EQ(fs->wr(fd, body.data(), body.size()), body.size());
            // The fault is set only after the write has been accepted in full, so the close is the
            // first call that can meet it.
            host_emmc_set_fault(fail ? HostEmmcFaultTransferError : HostEmmcFaultNone, fail);
            EXPECT_EQ(http_fs_close(fd), fail == 0) << fail;
            // The fault is cleared before the remove, which needs a working card. The remove in
            // turn lets the next round start without the file, since a write open would append to
            // it.
            host_emmc_set_fault(HostEmmcFaultNone, 0);
            EXPECT_TRUE(fs->rm("/ext/up.bin"));
        }
        EXPECT_FALSE(storage_common_exists(storage, "/ext/up.bin"));
    });
    ASSERT_TRUE(r.finished) << r.log;
    EXPECT_NE(r.log.find("fs_close: internal error"), std::string::npos) << r.log;
}

TEST(MongooseGlue, ClockRandomAndLogLines) {
    TizoTestOptions options;
    // The tick starts 256 short of its wrap, so the delay of 1000 crosses it. The first reading is
    // 0xFFFFFF00 or a little more; after the delay the 32-bit tick is near 0x2E8, the step between
    // them is still about 1000, and the 64-bit count goes on to about 0x1000002E8.
    options.initial_tick = 0xFFFFFF00u;
    TizoTestResult r = tizo_test_run([] {
        tizo_hal_random_init();
        mg_init_early();
        tizo_test_heap_mark();
        EXPECT_EQ(mg_log_level, MG_LL_INFO);
        /* The 64-bit clock goes on across the wrap of the 32-bit tick. */
        uint64_t before = mg_millis();
        tizo_delay_ms(1000);
        uint64_t after = mg_millis();
        EXPECT_GE(after - before, 1000u);
        EXPECT_LT(after - before, 1100u);
        EXPECT_GT(after, 0xFFFFFFFFull);

        uint8_t a[32] = {}, b[32] = {};
        EXPECT_TRUE(mg_random(a, sizeof(a)));
        EXPECT_TRUE(mg_random(b, sizeof(b)));
        // A length of 0 succeeds without touching the buffer, so b still holds its random bytes
        // for the comparison below.
        EXPECT_TRUE(mg_random(b, 0));
        EXPECT_NE(memcmp(a, b, sizeof(a)), 0);

        MG_INFO(("listening on %d", 80));
        MG_DEBUG(("not at info level"));
        void* p = mg_calloc(4, 8);
        ASSERT_NE(p, nullptr);
        // The block is 4 * 8 = 32 bytes, and index 3 reads its last 8, which must be zeroed like
        // the rest.
        EXPECT_EQ(static_cast<uint64_t*>(p)[3], 0u);
        mg_free(p);
        // The product does not fit in size_t. mg_calloc finds this by division and returns null
        // before it asks the heap for anything.
        EXPECT_EQ(mg_calloc(SIZE_MAX / 2, 4), nullptr);
    }, options);
    ASSERT_TRUE(r.finished) << r.log;
    // The line is put together from two calls: mg_log_prefix writes the tick, the coloured level
    // and the function with its line number, then mg_log adds the text and the line end.
    EXPECT_TRUE(std::regex_search(r.log, std::regex("\\d+ \033\\[0;32m\\[I\\]\\[Mongoose\\] \033\\[0m\\S+:\\d+ listening on 80\r\n")))
        << r.log;
    EXPECT_EQ(r.log.find("not at info level"), std::string::npos);
}

// The accepted connection takes over the listener's handler and its data pointer, so fn_data is
// the counter given to mg_listen.
void on_accept(struct mg_connection* c, int ev, void*) {
    if(ev == MG_EV_READ) {
        *static_cast<std::atomic<int>*>(c->fn_data) += (int)c->recv.len;
        // Emptying the buffer marks the bytes as consumed; left there, they would be counted again
        // with the next read.
        c->recv.len = 0;
    }
}

/* A task polling a manager with a long time-out leaves the processor to the others and wakes as
 * soon as a socket is ready. */
TEST(MongooseGlue, PollingTaskLetsOthersRunAndWakesOnData) {
    TizoTestOptions options;
    // The peer below is a host thread that sleeps in real time, so the kernel's clock has to run
    // in real time too.
    options.virtual_time = false;
    // Longer than one full poll of 60000, so a wait that the data fails to end still reaches the
    // checks below.
    options.timeout_ms = 90000;
    TizoTestResult r = tizo_test_run([] {
        static std::atomic<int> ticks{0};
        static std::atomic<bool> stop{false};
        // Statics keep their values when the test is repeated in one process, so both are set
        // again here.
        ticks = 0;
        stop = false;
        TizoThread* other = tizo_thread_alloc_ex("Other", 1024, [](void*) -> int32_t {
            while(!stop) {
                tizo_delay_ms(5);
                ticks++;
            }
            return 0;
        }, nullptr);
        tizo_thread_start(other);

        struct mg_mgr mgr;
        mg_mgr_init(&mgr);
        std::atomic<int> received{0};
        struct mg_connection* l = mg_listen(&mgr, "tcp://127.0.0.1:0", on_accept, &received);
        ASSERT_NE(l, nullptr);
        // The listener asked for port 0, so the system chose one; the library keeps it in network
        // byte order.
        uint16_t port = ntohs(l->loc.port);
        uint32_t start = tizo_get_tick();
        // Nothing connects yet, so this poll has to last its whole time-out. The check allows 50
        // ticks of slack below the 300.
        mg_mgr_poll(&mgr, 300);
        EXPECT_GE(tizo_get_tick() - start, 250u);
        /* The other task ran while the poll waited (about 60 times on an idle machine). */
        EXPECT_GT(ticks.load(), 0);

        std::thread peer([port] {
            // The delay gives the task time to be blocked in its long poll before the connection
            // arrives.
            usleep(100000);
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
                ssize_t n = write(fd, "ping", 4);
                (void)n;
                usleep(200000);
            }
            close(fd);
        });
        /* Each poll may wait a minute: the data, not the time-out, ends the waits. */
        start = tizo_get_tick();
        while(received < 4 && tizo_get_tick() - start < 60000) mg_mgr_poll(&mgr, 60000);
        EXPECT_EQ(received.load(), 4);
        // Half of a single poll's time-out: one wait that ran to its end would already fail this.
        EXPECT_LT(tizo_get_tick() - start, 30000u);
        peer.join();
        mg_mgr_free(&mgr);
        // The other task leaves its loop after its current 5 ms delay; without this the join would
        // never return.
        stop = true;
        tizo_thread_join(other);
        tizo_thread_free(other);
    }, options);
    ASSERT_TRUE(r.finished) << r.log;
}

} // namespace
