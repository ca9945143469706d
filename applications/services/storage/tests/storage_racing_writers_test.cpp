/* Two writers of one file at the same moment, every ordered pair of them, on two threads that the
 * storage service interleaves request by request: the file ends as some order of the writers that
 * said they succeeded would have left it (nothing said done is lost or half there), and every other
 * writer was refused in so many words. A writer held off longer than it waits is refused and
 * changes nothing; a folder removal with anything under it in use removes nothing. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <cli_testing.h>
#include <fetch.h>
#include <storage_protocol.h>
#include <settings_fixture.h>
#include <storage_cli.h>
#include <tar_cli.h>
#include <toolbox.h>

using namespace settings_test;

namespace {

const char* const kFolder = "/ext/r";
const std::string kFile = "/ext/r/file.txt";

/* What a file holds, or that there is none. */
using Content = std::optional<std::string>;

std::string describe(const Content& c) {
    if(!c) return "(none)";
    std::string runs;
    for(size_t i = 0; i < c->size();) {
        size_t j = i;
        while(j < c->size() && (*c)[j] == (*c)[i]) j++;
        runs += std::to_string(j - i) + "x" + std::string(1, (*c)[i]) + " ";
        i = j;
    }
    return runs;
}

Content content(Storage* storage, const std::string& path) {
    if(!storage_file_exists(storage, path.c_str())) return std::nullopt;
    return read_text(storage, path);
}

struct Outcome {
    bool done;
    std::string said;
};

/* One writer of kFile: what it needs beside the file, its run (on a thread of its own), and what
 * it does to the file when it runs alone: nullopt when it could not succeed on that content. */
struct Racer {
    std::string name;
    std::function<void(Storage*)> prepare;
    std::function<Outcome(Storage*)> run;
    std::function<Content(const Content&)> effect;
};

Outcome cli(CliCommandExecuteCallback command, const std::string& args, const std::string& typed,
    const std::string& success) {
    const std::string out = cli_test::run_command(command, args, typed);
    return {out == success, out};
}

bool tar_ok(const std::string& out) {
    return out.rfind("RET: 0") != std::string::npos && out.find("RET: 1") == std::string::npos;
}

std::function<Content(const Content&)> replaces_with(const std::string& text) {
    return [text](const Content&) -> Content { return text; };
}

std::function<Content(const Content&)> appends(const std::string& text) {
    return [text](const Content& before) -> Content { return before.value_or("") + text; };
}

/* The text of a JSON config holding value, as its writer leaves it. */
std::string json_text(Storage* storage, const std::string& value) {
    const std::string probe = std::string(kFolder) + "/probe.json";
    EXPECT_EQ(json_config_write_single_str(probe.c_str(), "value", value.c_str()), JsonConfigStatusOk);
    const std::string text = read_text(storage, probe);
    storage_simply_remove(storage, probe.c_str());
    return text;
}

/* The writers; slot tells apart the sources of a writer raced with itself. */
std::vector<Racer> racers(Storage* storage, int slot) {
    const std::string n = std::to_string(slot);
    std::vector<Racer> list;
    for(char letter : {'A', 'B'}) {
        const std::string text(3000, letter);
        list.push_back({std::string("write_chunk ") + letter, [](Storage*) {},
            [text](Storage*) {
                return cli(storage_command, "write_chunk " + kFile + " " + std::to_string(text.size()), text, "Ready\r\n");
            },
            appends(text)});
    }
    for(char letter : {'C', 'D'}) {
        const std::string source = std::string(kFolder) + "/copy_" + letter + n + ".txt";
        const std::string text(2000, letter);
        list.push_back({std::string("copy ") + letter,
            [source, text](Storage* s) { ASSERT_TRUE(write_text(s, source, text)); },
            [source](Storage*) { return cli(storage_command, "copy " + source + " " + kFile, "", ""); },
            /* A copy makes a new file only. */
            [text](const Content& before) -> Content {
                if(before) return std::nullopt;
                return text;
            }});
    }
    const std::string whole(4000, 'E');
    list.push_back({"whole-file write", [](Storage*) {},
        [whole](Storage* s) {
            return Outcome{storage_simply_write_entire_file(s, kFile.c_str(), whole.data(), whole.size()), "refused"};
        },
        replaces_with(whole)});
    const std::string renamed_source = std::string(kFolder) + "/rename" + n + ".txt";
    const std::string renamed(1500, 'R');
    list.push_back({"rename onto",
        [renamed_source, renamed](Storage* s) { ASSERT_TRUE(write_text(s, renamed_source, renamed)); },
        [renamed_source](Storage*) { return cli(storage_command, "rename " + renamed_source + " " + kFile, "", ""); },
        replaces_with(renamed)});
    const std::string unpacked(2500, 'T');
    const std::string source_folder = "/ext/r_src" + n;
    const std::string archive = "/ext/r_in" + n + ".tar";
    list.push_back({"tar x",
        [unpacked, source_folder, archive](Storage* s) {
            ASSERT_TRUE(storage_simply_mkdir(s, source_folder.c_str()));
            ASSERT_TRUE(write_text(s, source_folder + "/file.txt", unpacked));
            ASSERT_TRUE(tar_ok(cli_test::run_command(tar_command, "c " + archive + " " + source_folder)));
        },
        [archive](Storage*) {
            const std::string out = cli_test::run_command(tar_command, "x " + archive + " " + kFolder);
            return Outcome{tar_ok(out), out};
        },
        replaces_with(unpacked)});
    const std::string fetched(3500, 'F');
    list.push_back({"download sink", [](Storage*) {},
        [fetched](Storage*) {
            FetchFileSave* sink = fetch_file_save_alloc(kFile.c_str());
            if(!sink) return Outcome{false, "refused"};
            bool ok = fetch_file_save_write(sink, reinterpret_cast<const uint8_t*>(fetched.data()), fetched.size());
            ok = ok && fetch_file_save_commit(sink);
            fetch_file_save_free(sink);
            return Outcome{ok, "refused"};
        },
        replaces_with(fetched)});
    const std::string value(800, 'J');
    list.push_back({"JSON config", [](Storage*) {},
        [value](Storage*) {
            return Outcome{json_config_write_single_str(kFile.c_str(), "value", value.c_str()) == JsonConfigStatusOk,
                "refused"};
        },
        replaces_with(json_text(storage, value))});
    const std::string in_place(1000, 'P');
    list.push_back({"append in place",
        [](Storage*) {},
        [in_place](Storage* s) {
            File* file = storage_file_alloc(s);
            bool ok = storage_file_open(file, kFile.c_str(), FSAM_WRITE, FSOM_OPEN_APPEND) &&
                      storage_file_write(file, in_place.data(), in_place.size()) == in_place.size();
            const std::string said = storage_file_get_error_desc(file);
            ok = storage_file_close(file) && ok;
            storage_file_free(file);
            return Outcome{ok, said};
        },
        appends(in_place)});
    return list;
}

/* Whether some order of the writers that said done, each run alone, leaves what is there. */
bool explained(const std::vector<const Racer*>& done, const Content& found) {
    std::vector<size_t> order(done.size());
    for(size_t i = 0; i < order.size(); i++) order[i] = i;
    do {
        Content state = std::nullopt;
        bool possible = true;
        for(size_t i : order) {
            state = done[i]->effect(state);
            if(!state) possible = false;
        }
        if(possible && state == found) return true;
    } while(std::next_permutation(order.begin(), order.end()));
    return false;
}

/* A refusal that says what happened: another writer had the file (or, for a copy, made it first). */
bool clear_refusal(const Outcome& outcome) {
    return outcome.said.find("file is already open") != std::string::npos ||
           outcome.said.find("already exist") != std::string::npos || outcome.said == "refused";
}

struct Runner {
    std::function<void()> fn;
};

int32_t runner_body(void* context) {
    static_cast<Runner*>(context)->fn();
    return 0;
}

/* Runs both at the same moment, each on a thread of its own, and waits for both. */
void at_once(const std::function<void()>& first, const std::function<void()>& second) {
    Runner a{first}, b{second};
    TizoThread* ta = tizo_thread_alloc_ex("RacerA", 16384, runner_body, &a);
    TizoThread* tb = tizo_thread_alloc_ex("RacerB", 16384, runner_body, &b);
    tizo_thread_set_appid(ta, kAppId);
    tizo_thread_set_appid(tb, kAppId);
    tizo_thread_start(ta);
    tizo_thread_start(tb);
    tizo_thread_join(ta);
    tizo_thread_join(tb);
    tizo_thread_free(ta);
    tizo_thread_free(tb);
}

/* Removes what a round left, so the next starts from nothing at kFile. */
void clear(Storage* storage) {
    ASSERT_TRUE(storage_simply_remove_recursive(storage, kFolder));
    for(const char* n : {"1", "2"}) {
        ASSERT_TRUE(storage_simply_remove_recursive(storage, (std::string("/ext/r_src") + n).c_str()));
        ASSERT_TRUE(storage_simply_remove(storage, (std::string("/ext/r_in") + n + ".tar").c_str()));
    }
    ASSERT_TRUE(storage_simply_mkdir(storage, kFolder));
}

TEST(RacingWriters, EveryPairAtOnceEndsAsSomeOrderOfThoseThatSaidDoneAndTheOthersAreRefused) {
    TizoTestOptions options;
    options.timeout_ms = 300000;
    std::vector<std::string> failures;
    TizoTestResult r = run_with_storage(
        [&](Storage* storage) {
            ASSERT_TRUE(storage_simply_mkdir(storage, kFolder));
            const std::vector<Racer> firsts = racers(storage, 1);
            const std::vector<Racer> seconds = racers(storage, 2);
            for(const Racer& first : firsts) {
                for(const Racer& second : seconds) {
                    clear(storage);
                    first.prepare(storage);
                    second.prepare(storage);
                    if(::testing::Test::HasFatalFailure()) return;
                    Outcome a{}, b{};
                    at_once([&] { a = first.run(storage); }, [&] { b = second.run(storage); });
                    const Content found = content(storage, kFile);
                    std::vector<const Racer*> done;
                    if(a.done) done.push_back(&first);
                    if(b.done) done.push_back(&second);
                    const std::string pair = first.name + " with " + second.name;
                    if(done.empty()) failures.push_back(pair + ": both refused");
                    if(!explained(done, found)) {
                        failures.push_back(pair + ": " + std::to_string(done.size()) + " said done, the file holds " +
                                           describe(found));
                    }
                    if(!a.done && !clear_refusal(a)) failures.push_back(pair + ": the first said " + a.said);
                    if(!b.done && !clear_refusal(b)) failures.push_back(pair + ": the second said " + b.said);
                }
            }
        },
        options);
    ASSERT_TRUE(r.finished) << r.crash_message << r.log.substr(r.log.size() > 4000 ? r.log.size() - 4000 : 0);
    std::string all;
    for(const std::string& f : failures) all += f + "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " pairs failed:\n" << all;
}

/* A writer that holds the file for longer than another waits: the other is refused with the
 * reason, and the file keeps what it had. */
TEST(RacingWriters, AWriterHeldOffLongerThanItWaitsIsRefusedAndChangesNothing) {
    TizoTestOptions options;
    options.timeout_ms = 120000;
    std::vector<std::string> failures;
    TizoTestResult r = run_with_storage(
        [&](Storage* storage) {
            ASSERT_TRUE(storage_simply_mkdir(storage, kFolder));
            const std::vector<Racer> list = racers(storage, 1);
            const std::string old(100, 'o');
            for(const Racer& racer : list) {
                clear(storage);
                racer.prepare(storage);
                if(::testing::Test::HasFatalFailure()) return;
                /* A file that is there already: only the copies refuse it by themselves. */
                const bool copy = racer.name.rfind("copy", 0) == 0;
                if(!copy) {
                    ASSERT_TRUE(write_text(storage, kFile, old));
                }
                Outcome outcome{};
                at_once(
                    [&] {
                        TizoString* held = storage_temporary_alloc(storage, kFile.c_str());
                        tizo_delay_ms(STORAGE_OPEN_WAIT_MS + 500);
                        storage_temporary_free(storage, held);
                    },
                    [&] {
                        tizo_delay_ms(10);
                        outcome = racer.run(storage);
                    });
                const Content found = content(storage, kFile);
                if(outcome.done) failures.push_back(racer.name + ": said done while another writer held the file");
                if(!clear_refusal(outcome)) failures.push_back(racer.name + ": said " + outcome.said);
                if(found != (copy ? Content() : Content(old))) {
                    failures.push_back(racer.name + ": the file holds " + describe(found));
                }
            }
        },
        options);
    ASSERT_TRUE(r.finished) << r.crash_message << r.log.substr(r.log.size() > 4000 ? r.log.size() - 4000 : 0);
    std::string all;
    for(const std::string& f : failures) all += f + "\n";
    EXPECT_TRUE(failures.empty()) << all;
}

/* What is in use under a folder: a writer's hold of a file in it, a file open for writing or for
 * reading, a folder inside it open for listing. */
struct InUse {
    const char* name;
    std::function<void(Storage*, File*, TizoString**)> take;
};

TEST(RacingWriters, AFolderRemovalRemovesEverythingOrNothing) {
    const InUse cases[] = {
        {"nothing", [](Storage*, File*, TizoString**) {}},
        {"a writer's hold",
            [](Storage* s, File*, TizoString** held) { *held = storage_temporary_alloc(s, "/ext/r/sub/late.txt"); }},
        {"a file open for writing",
            [](Storage*, File* f, TizoString**) {
                ASSERT_TRUE(storage_file_open(f, "/ext/r/a.txt", FSAM_WRITE, FSOM_OPEN_APPEND));
            }},
        {"a file open for reading",
            [](Storage*, File* f, TizoString**) {
                ASSERT_TRUE(storage_file_open(f, "/ext/r/sub/b.txt", FSAM_READ, FSOM_OPEN_EXISTING));
            }},
        {"a folder open", [](Storage*, File* f, TizoString**) { ASSERT_TRUE(storage_dir_open(f, "/ext/r/sub")); }},
    };
    TizoTestResult r = run_with_storage([&](Storage* storage) {
        for(const InUse& c : cases) {
            ASSERT_TRUE(storage_simply_mkdir(storage, kFolder));
            ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/r/sub"));
            ASSERT_TRUE(write_text(storage, "/ext/r/a.txt", "a"));
            ASSERT_TRUE(write_text(storage, "/ext/r/sub/b.txt", "b"));
            File* file = storage_file_alloc(storage);
            TizoString* held = nullptr;
            c.take(storage, file, &held);
            if(::testing::Test::HasFatalFailure()) return;
            const bool idle = strcmp(c.name, "nothing") == 0;
            EXPECT_EQ(storage_common_remove_tree(storage, kFolder), idle ? FSE_OK : FSE_ALREADY_OPEN) << c.name;
            EXPECT_EQ(storage_simply_remove_recursive(storage, kFolder), idle) << c.name;
            for(const char* path : {"/ext/r/a.txt", "/ext/r/sub/b.txt"}) {
                EXPECT_EQ(storage_file_exists(storage, path), !idle) << c.name << ": " << path;
            }
            storage_file_free(file);
            if(held) storage_temporary_free(storage, held);
            ASSERT_TRUE(storage_simply_remove_recursive(storage, kFolder)) << c.name;
            EXPECT_FALSE(storage_common_exists(storage, kFolder)) << c.name;
        }
    });
    ASSERT_TRUE(r.finished) << r.crash_message << r.log;
}

} // namespace
