/* The shell driven through a pipe as a terminal would drive it: keystrokes in, and the exact
 * bytes the terminal receives compared with what it must show. Virtual time lets each step
 * settle, escape time-out included. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include <cli_shell.h>
#include <cli_shell_i.h>
#include <tizo_test.h>

namespace {

const std::string kPrompt = "\r\n>: ";
const std::string kUp = "\033[A", kDown = "\033[B", kLeft = "\033[D", kRight = "\033[C";
const std::string kHome = "\033[H", kEnd = "\033[F", kCtrlLeft = "\033[1;5D", kCtrlRight = "\033[1;5C";

std::string pad(const std::string& name) {
    return name + std::string(30 - name.size(), ' ');
}

void motd(void*) {
    printf("Welcome\r\n");
}

void command_echo(PipeSide*, TizoString* args, void*) {
    printf("[%s]\r\n", tizo_string_get_cstr(args));
}

void command_whoami(PipeSide*, TizoString*, void*) {
    printf("%s %lu", tizo_thread_get_name(tizo_thread_get_current_id()),
        (unsigned long)tizo_thread_get_stack_space(tizo_thread_get_current_id()) > 0 ? 1ul : 0ul);
}

/* What the last "note" command was given; read only once its shell has ended. */
std::string g_noted;

void command_note(PipeSide*, TizoString* args, void*) {
    g_noted = tizo_string_get_cstr(args);
}

/* Runs until Ctrl+C (or a broken session), then says so. */
void command_wait(PipeSide* pipe, TizoString*, void*) {
    printf("waiting");
    fflush(stdout);
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) tizo_delay_ms(5);
    printf(" stopped");
}

/* Says "Ready" first when asked to (as a transfer does), then takes three bytes of the session
 * and shows them in hexadecimal. */
void command_take(PipeSide*, TizoString* args, void*) {
    if(strcmp(tizo_string_get_cstr(args), "ready") == 0) {
        printf("Ready\r\n");
        fflush(stdout);
    }
    char got[3] = {};
    const size_t n = tizo_thread_stdin_read(got, sizeof(got), TizoWaitForever);
    printf("[");
    for(size_t i = 0; i < n; i++) printf("%s%02x", i ? " " : "", (unsigned)(uint8_t)got[i]);
    printf("]");
}

struct Terminal {
    PipeSideBundle pipe{};
    CliShell* shell = nullptr;

    Terminal(CliRegistry* registry, const char* prompt = nullptr) {
        pipe = pipe_alloc(4096, 1);
        shell = cli_shell_alloc(motd, nullptr, pipe.bobs_side, registry, nullptr);
        if(prompt) cli_shell_set_prompt(shell, prompt);
        cli_shell_free_pipe_on_exit(shell);
        cli_shell_start(shell);
    }

    void type(const std::string& keys) { pipe_send(pipe.alices_side, keys.data(), keys.size()); }

    /* Everything the terminal has received once the shell has settled. */
    std::string screen() {
        tizo_delay_ms(50);
        std::string out;
        char c;
        while(pipe_bytes_available(pipe.alices_side) && pipe_receive(pipe.alices_side, &c, 1) == 1) out.push_back(c);
        return out;
    }

    std::string keys(const std::string& k) {
        type(k);
        return screen();
    }

    void hang_up() {
        pipe_free(pipe.alices_side);
        cli_shell_join(shell);
        cli_shell_free(shell);
    }
};

CliRegistry* test_registry() {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "echo", CliCommandFlagDefault, command_echo, nullptr);
    cli_registry_add_command(registry, "hello", CliCommandFlagDefault, command_echo, nullptr);
    cli_registry_add_command_ex(registry, "whoami", CliCommandFlagDefault, command_whoami, nullptr, 1536);
    cli_registry_add_command(registry, "wait", CliCommandFlagExclusive, command_wait, nullptr);
    cli_registry_add_command(registry, "note", CliCommandFlagDefault, command_note, nullptr);
    cli_registry_add_command(registry, "take", CliCommandFlagDefault, command_take, nullptr);
    return registry;
}

void run(std::function<void(CliRegistry*)> body) {
    TizoTestResult r = tizo_test_run([&] {
        CliRegistry* registry = test_registry();
        body(registry);
        cli_registry_free(registry);
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
}

} // namespace

TEST(CliShell, GreetsRunsCommandsAndReportsUnknownOnes) {
    run([](CliRegistry* registry) {
        Terminal t(registry);
        EXPECT_EQ(t.screen(), "Welcome\r\n" + kPrompt);
        EXPECT_EQ(t.keys("echo  a b\r"), "echo  a b\r\n[ a b]\r\n" + kPrompt);
        EXPECT_EQ(t.keys("nope x\r"), "nope x\r\n\033[31mcould not find command `nope`, try `help`\033[0m" + kPrompt);
        EXPECT_EQ(t.keys("   \r"), "   " + kPrompt);
        EXPECT_EQ(t.keys("whoami\r"), "whoami\r\nwhoami 1" + kPrompt);
        t.hang_up();
    });
}

TEST(CliShell, EditsTheLine) {
    run([](CliRegistry* registry) {
        Terminal t(registry, "dev");
        const std::string prompt = "\r\ndev>: ";
        EXPECT_EQ(t.screen(), "Welcome\r\n" + prompt);
        EXPECT_EQ(t.keys("\x7f"), "\a");
        EXPECT_EQ(t.keys("ecXo"), "ecXo");
        EXPECT_EQ(t.keys(kLeft + kLeft + kRight), "\33[1D\33[1D\33[1C");
        EXPECT_EQ(t.keys("\b"), "\033[1Do\033[0K\033[1D");
        EXPECT_EQ(t.keys("h"), "\033[4hh\033[4l");
        /* "dev>: " is 6 columns, so position p of the line is column p + 7. */
        EXPECT_EQ(t.keys(kEnd + " abc def"), "\033[11G abc def");
        EXPECT_EQ(t.keys(kCtrlLeft), "\033[16G");
        EXPECT_EQ(t.keys(kCtrlLeft + kCtrlLeft), "\033[15G\033[12G");
        EXPECT_EQ(t.keys(kCtrlRight), "\033[15G");
        EXPECT_EQ(t.keys(kEnd + "\x17"), "\033[19G\033[16G\033[0K\033[16G");
        EXPECT_EQ(t.keys(kHome + kCtrlLeft + "\x17"), "\033[7G");
        EXPECT_EQ(t.keys("\x0c"), "\033[2J\033[3J\033[1;1Hdev>: echo abc \033[7G");
        EXPECT_EQ(t.keys("\r"), "\r\n[abc]\r\n" + prompt);
        EXPECT_EQ(t.keys("abc\x03"), "abc^C" + prompt);
        EXPECT_EQ(t.keys("\r"), prompt);
        t.hang_up();
    });
}

TEST(CliShell, KeepsUtf8InputAndMovesByCharacters) {
    run([](CliRegistry* registry) {
        Terminal t(registry);
        t.screen();
        /* "Ä" is C3 84, and 0x84 alone would be the Down key. */
        EXPECT_EQ(t.keys("echo \xC3\x84pfel"), "echo \xC3\x84pfel");
        /* ">: " is 3 columns; "echo Äpfel" has 10 characters. */
        EXPECT_EQ(t.keys(kHome + kEnd), "\033[4G\033[14G");
        EXPECT_EQ(t.keys(kLeft + kLeft + kLeft + kLeft + kLeft), "\33[1D\33[1D\33[1D\33[1D\33[1D");
        EXPECT_EQ(t.keys(kLeft + "\xE2\x82\xAC"), "\33[1D\033[4h\xE2\x82\xAC\033[4l");
        EXPECT_EQ(t.keys("\b"), "\033[1D \xC3\x84pfel\033[0K\033[6D");
        EXPECT_EQ(t.keys(kEnd + kCtrlLeft), "\033[14G\033[9G");
        /* A stray continuation byte and a broken sequence are dropped, not shown. */
        EXPECT_EQ(t.keys(kEnd + "\x84\xC3!"), "\033[14G!");
        EXPECT_EQ(t.keys("\r"), "\r\n[\xC3\x84pfel!]\r\n" + kPrompt);
        t.hang_up();
    });
}

TEST(CliShell, InputLineHasALimit) {
    run([](CliRegistry* registry) {
        Terminal t(registry);
        t.screen();
        std::string line = "echo " + std::string(CLI_SHELL_LINE_LIMIT - 5, 'x');
        for(size_t at = 0; at < line.size(); at += 512) t.keys(line.substr(at, 512));
        /* The bell rings once for the line, however much more is pasted. */
        EXPECT_EQ(t.keys("yz\xC3\x84"), "\a");
        EXPECT_EQ(t.keys(std::string(5000, 'q')), "");
        std::string shown = t.keys("\r");
        EXPECT_EQ(shown, "\r\n[" + line.substr(5) + "]\r\n" + kPrompt);
        t.hang_up();
    });
}

TEST(CliShell, KeepsAHistoryOfNinePreviousCommandsWithoutRepeats) {
    run([](CliRegistry* registry) {
        Terminal t(registry);
        t.screen();
        t.keys("echo 1\r");
        t.keys("echo 2\r");
        t.keys("echo 1\r");
        EXPECT_EQ(t.keys(kUp), "\033[1G>: echo 1\033[0K");
        EXPECT_EQ(t.keys(kUp), "\033[1G>: echo 2\033[0K");
        EXPECT_EQ(t.keys(kUp), "");
        EXPECT_EQ(t.keys(kDown + kDown), "\033[1G>: echo 1\033[0K\033[1G>: \033[0K");

        /* Editing a history entry edits a copy; the entry itself stays. */
        t.keys(kUp + kUp);
        EXPECT_EQ(t.keys("\x7f" + std::string("9\r")), "\033[1D\033[0K" "9\r\n[9]\r\n" + kPrompt);
        t.keys(kUp);
        EXPECT_EQ(t.keys(kUp), "\033[1G>: echo 1\033[0K");
        EXPECT_EQ(t.keys(kUp), "\033[1G>: echo 2\033[0K");
        t.hang_up();

        /* Ten distinct commands: the first one is gone, the other nine remain. */
        Terminal fresh(registry);
        fresh.screen();
        for(int i = 0; i < 10; i++) fresh.keys("echo n" + std::to_string(i) + "\r");
        std::string last;
        int shown = 0;
        for(int i = 0; i < 12; i++) {
            std::string out = fresh.keys(kUp);
            if(!out.empty()) {
                last = out;
                shown++;
            }
        }
        EXPECT_EQ(shown, 9);
        EXPECT_EQ(last, "\033[1G>: echo n1\033[0K");
        fresh.hang_up();
    });
}

TEST(CliShell, CompletesCommandNames) {
    run([](CliRegistry* registry) {
        Terminal t(registry);
        t.screen();
        EXPECT_EQ(t.keys("ec\t"), "ec\033[4Gecho\033[0K");
        EXPECT_EQ(t.keys(" x\t"), " x");
        t.keys("\x03");

        const std::string menu = "\n\r\033[7m" + pad("hello") + "\033[0m" + pad("help") + "\033[0J\033[1A\033[6G";
        EXPECT_EQ(t.keys("he\t"), "he" + menu);
        EXPECT_EQ(t.keys("\t"),
            "\033[1B\033[1G" + pad("hello") + "\033[1A" + "\033[1B\033[31G\033[7m" + pad("help") + "\033[0m\033[1A" +
                "\033[6G");
        EXPECT_EQ(t.keys("\r"), "\033[4Ghelp\033[0K\033[8G\033[0J\033[8G");
        std::string help = t.keys("\r");
        EXPECT_EQ(help.rfind("\r\nAvailable commands:\r\n\033[32m", 0), 0u) << help;
        for(const char* name : {"echo", "hello", "whoami", "wait", "help", "?", "exit"}) {
            EXPECT_NE(help.find(pad(name)), std::string::npos) << name;
        }
        EXPECT_NE(help.find(std::string("\033[0m\r\nFind out more: ") + TAVRIK_CLI_DOCS_URL + kPrompt), std::string::npos)
            << help;
        /* The address is one a person can follow, not a placeholder. */
        EXPECT_TRUE(std::regex_search(TAVRIK_CLI_DOCS_URL, std::regex("^(https://[^ ]+#readme|/[^ ]*README\\.md)$")))
            << TAVRIK_CLI_DOCS_URL;

        /* A lone ESC closes the menu once its time-out has passed; other keys close it and act. */
        EXPECT_EQ(t.keys("he\t"), "he" + menu);
        EXPECT_EQ(t.keys("\033"), "\033[6G\033[0J\033[6G");
        t.keys("\t");
        EXPECT_EQ(t.keys("l"), "\033[6G\033[0J\033[6Gl");
        t.keys("\x03");
        EXPECT_EQ(t.keys("zz\t"), "zz\n\r\033[31mno completions\033[0m\033[0J\033[1A\033[6G");
        t.hang_up();
    });
}

TEST(CliShell, CompletionMenuMovesByRowsAndColumns) {
    run([](CliRegistry* registry) {
        for(const char* name : {"c0", "c1", "c2", "c3", "c4"}) {
            cli_registry_add_command(registry, name, CliCommandFlagDefault, command_echo, nullptr);
        }
        Terminal t(registry);
        t.screen();
        std::string menu = t.keys("c\t");
        menu = menu.substr(menu.find("\n\r"));
        /* Five names in the order the menu shows them. */
        std::string order;
        for(size_t at = menu.find('c'); at != std::string::npos; at = menu.find('c', at + 1)) order += menu[at + 1];
        ASSERT_EQ(order.size(), 5u) << menu;
        auto selected = [&](const std::string& out) {
            size_t at = out.rfind("\033[7m");
            return out.substr(at + 5, 1);
        };
        auto name = [&](size_t i) { return std::string(1, order[i]); };
        /* Down from the top of the first column: the second row; down again: the next column. */
        EXPECT_EQ(selected(t.keys(kDown)), name(3));
        EXPECT_EQ(selected(t.keys(kDown)), name(1));
        EXPECT_EQ(selected(t.keys(kDown)), name(4));
        EXPECT_EQ(selected(t.keys(kDown)), name(2));
        EXPECT_EQ(selected(t.keys(kDown)), name(0));
        EXPECT_EQ(selected(t.keys(kUp)), name(2));
        EXPECT_EQ(selected(t.keys(kUp)), name(4));
        EXPECT_EQ(selected(t.keys(kLeft)), name(3));
        EXPECT_EQ(selected(t.keys(kRight + kRight)), name(0));
        t.hang_up();
    });
}

/* A CR is Enter, and a LF or NUL is part of it only when it comes with it or just after it,
 * before the command has said anything: a client that ends lines with a bare CR and then sends
 * data starting with such a byte has all of its data taken. */
TEST(CliShell, ALineEndAfterTheEnterIsPartOfItOnlyWhenItComesWithIt) {
    struct Case {
        const char* what;
        std::string line; /* typed at once */
        bool wait_ready; /* the data goes once the command said "Ready" */
        uint32_t pause_ms; /* then this long before the data */
        std::string data;
        std::string taken;
    };
    const Case cases[] = {
        {"CR LF in one piece", "take\r\nabc", false, 0, "", "[61 62 63]"},
        {"CR NUL in one piece", std::string("take\r\0abc", 9), false, 0, "", "[61 62 63]"},
        {"the LF a moment later", "take\r", false, 10, "\nabc", "[61 62 63]"},
        {"a bare CR, data starting with NUL after Ready", "take ready\r", true, 0, std::string("\0ab", 3),
            "[00 61 62]"},
        {"a bare CR, data starting with LF after Ready", "take ready\r", true, 0, "\nab", "[0a 61 62]"},
        {"a bare CR, data starting with LF after a pause", "take\r", false, 500, "\nab", "[0a 61 62]"},
        {"a bare CR, data right behind it", "take ready\rxyz", false, 0, "", "[78 79 7a]"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run([&](CliRegistry* registry) {
            Terminal t(registry);
            t.screen();
            const std::string command = c.line.substr(0, c.line.find('\r'));
            t.type(c.line);
            std::string seen;
            if(c.wait_ready) {
                seen = t.screen();
                EXPECT_EQ(seen, command + "\r\nReady\r\n");
            }
            tizo_delay_ms(c.pause_ms);
            seen += t.keys(c.data);
            const std::string said = command == "take ready" ? "Ready\r\n" : "";
            EXPECT_EQ(seen, command + "\r\n" + said + c.taken + kPrompt);
            /* Nothing of the transfer is left for the line. */
            EXPECT_EQ(t.keys("echo x\r"), "echo x\r\n[x]\r\n" + kPrompt);
            t.hang_up();
        });
    }
}

/* Lines typed at once run one after the other, each whole. */
TEST(CliShell, LinesTypedAtOnceRunInTurn) {
    run([](CliRegistry* registry) {
        Terminal t(registry);
        t.screen();
        EXPECT_EQ(t.keys("echo a\recho b\r\necho c\r"),
            "echo a\r\n[a]\r\n" + kPrompt + "echo b\r\n[b]\r\n" + kPrompt + "echo c\r\n[c]\r\n" + kPrompt);
        t.hang_up();
    });
}

TEST(CliShell, CtrlCReachesARunningCommandAndExclusiveCommandsRunOnce) {
    run([](CliRegistry* registry) {
        Terminal first(registry);
        Terminal second(registry);
        first.screen();
        second.screen();
        EXPECT_EQ(first.keys("wait\r"), "wait\r\nwaiting");
        EXPECT_EQ(second.keys("wait\r"),
            "wait\r\n\033[31mcommand `wait` can only be run once, try closing other instances of the CLI shell\033[0m" +
                kPrompt);
        EXPECT_EQ(first.keys("\x03"), " stopped" + kPrompt);
        EXPECT_EQ(second.keys("wait\r"), "wait\r\nwaiting");
        second.hang_up();
        first.hang_up();
    });
}

TEST(CliShell, PrintsNotificationsAboveTheLine) {
    run([](CliRegistry* registry) {
        Terminal t(registry, "dev");
        t.screen();
        t.keys("ab" + kLeft);
        TizoString* text = tizo_string_alloc_set_str("one\r\ntwo");
        cli_shell_notification_print(t.shell, text);
        EXPECT_EQ(t.screen(),
            "\033[1G\033[96m[dev]\033[0m one\033[0m\033[0K\r\n\033[96m[dev]\033[0m two\033[0m\033[0K\r\n"
            "dev>: ab\033[0K\033[8G");

        /* With the menu shown it is drawn again under the line. */
        t.keys("\x03" + std::string("he\t"));
        cli_shell_notification_print(t.shell, text);
        EXPECT_EQ(t.screen(),
            "\033[1G\033[96m[dev]\033[0m one\033[0m\033[0K\r\n\033[96m[dev]\033[0m two\033[0m\033[0K\r\n"
            "dev>: he\033[0K\033[9G\n\r\033[7m" + pad("hello") + "\033[0m" + pad("help") + "\033[0J\033[1A\033[9G");
        tizo_string_free(text);
        t.hang_up();
    });
}

TEST(CliShell, NotificationsFromManyThreadsAllArrive) {
    run([](CliRegistry* registry) {
        Terminal t(registry);
        t.screen();
        /* The shell is busy in a command while six threads notify: the queue holds four. */
        t.keys("wait\r");
        static TizoString* text;
        text = tizo_string_alloc_set_str("n");
        TizoThread* threads[6];
        for(auto& thread : threads) {
            thread = tizo_thread_alloc_ex("Notifier", 2048, [](void* shell) -> int32_t {
                cli_shell_notification_print(static_cast<CliShell*>(shell), text);
                return 0;
            }, t.shell);
            tizo_thread_start(thread);
        }
        tizo_delay_ms(20);
        std::string out = t.keys("\x03");
        for(auto& thread : threads) {
            tizo_thread_join(thread);
            tizo_thread_free(thread);
        }
        out += t.screen();
        size_t count = 0;
        for(size_t at = out.find("[notification]"); at != std::string::npos; at = out.find("[notification]", at + 1)) count++;
        EXPECT_EQ(count, 6u) << out;
        tizo_string_free(text);
        t.hang_up();
    });
}

TEST(CliShell, ANotificationAfterTheEndReturnsWithoutWaiting) {
    run([](CliRegistry* registry) {
        PipeSideBundle pipe = pipe_alloc(4096, 1);
        CliShell* shell = cli_shell_alloc(motd, nullptr, pipe.bobs_side, registry, nullptr);
        cli_shell_start(shell);
        pipe_send(pipe.alices_side, "exit\r", 5);
        cli_shell_join(shell);
        TizoString* text = tizo_string_alloc_set_str("late");
        cli_shell_notification_print(shell, text);
        tizo_string_free(text);
        std::string out;
        char c;
        while(pipe_bytes_available(pipe.alices_side) && pipe_receive(pipe.alices_side, &c, 1) == 1) out.push_back(c);
        EXPECT_EQ(out.find("late"), std::string::npos) << out;
        cli_shell_free(shell);
        pipe_free(pipe.bobs_side);
        pipe_free(pipe.alices_side);
    });
}

TEST(CliShell, EndsOnExitCtrlDOrABrokenPipe) {
    run([](CliRegistry* registry) {
        Terminal a(registry);
        a.screen();
        EXPECT_EQ(a.keys("exit\r"), "exit\r\n");
        cli_shell_join(a.shell);
        EXPECT_EQ(pipe_state(a.pipe.alices_side), PipeStateBroken);
        a.hang_up();

        Terminal b(registry);
        b.screen();
        EXPECT_EQ(b.keys("\x04"), "^D");
        cli_shell_join(b.shell);
        b.hang_up();

        /* Input sent before the hang-up is still run, though nobody is left to see its output. */
        g_noted.clear();
        Terminal c(registry);
        c.screen();
        c.type("note last words\r");
        c.hang_up();
        EXPECT_EQ(g_noted, "last words");
    });
}

TEST(CliShell, MainGreetingShowsLogoWelcomeAndVersion) {
    std::string out;
    TizoTestResult r = tizo_test_run([&] {
        tizo_thread_set_stdout_callback(
            [](const char* data, size_t size, void* context) { static_cast<std::string*>(context)->append(data, size); },
            &out);
        cli_main_motd(nullptr);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(out.rfind("\r\n\033[38;2;255;130;0m+---", 0), 0u);
    /* Seven lines of artwork of at most 37 visible columns. */
    const size_t art_end = out.find("\r\n\r\n");
    ASSERT_NE(art_end, std::string::npos);
    const std::string art = out.substr(2, art_end - 2 + 2);
    const std::string visible = std::regex_replace(art, std::regex("\033\\[[0-9;]*m"), "");
    size_t lines = 0;
    for(size_t start = 0, end; (end = visible.find("\r\n", start)) != std::string::npos; start = end + 2) {
        EXPECT_LE(end - start, 37u);
        lines++;
    }
    EXPECT_EQ(lines, 7u);
    EXPECT_NE(art.find("\033[92m> CLI"), std::string::npos);
    EXPECT_NE(out.find("\r\n\r\n\033[97mWelcome to MIVO Bar \033[93mU5\033[97m Command Line Interface!\r\n"
                       "Read the manual: " TAVRIK_CLI_DOCS_URL "\r\n"
                       "Run `help` or `?` to list available commands\r\n\r\n\033[0m"
                       "Firmware version: "),
        std::string::npos);
    EXPECT_TRUE(std::regex_search(out, std::regex("Firmware version: \\S+ \\S+ \\([0-9a-f]+(-dirty)? built on [^)]+\\)\r\n$")))
        << out;
}
