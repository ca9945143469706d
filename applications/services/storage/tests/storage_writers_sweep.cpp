/*
 * Repeats one write on fresh images, with the card failing one transfer later each time, and
 * checks what the next boot finds. sweep first does the write without a fault to learn the old
 * content, the new content and the number of transfers; these are the yardstick for the loop after
 * it. Each try is a pair of runs on one image: faulty_write prepares and writes, then after_boot
 * starts the service again, so the check sees what reached the card and not what the first run
 * held in memory.
 */
#include "storage_writers_sweep.h"

#include <gtest/gtest.h>

#include <host_emmc.h>
#include <unistd.h>

#include <set>
#include <vector>

#include <settings_fixture.h>

using namespace settings_test;

namespace storage_writers {

namespace {

/* Content of a file, or nullopt-like absence. */
struct Content {
    bool exists;
    std::string bytes;
    // Two absent files are equal whatever bytes holds, while an empty file differs from an absent
    // one.
    bool operator==(const Content& other) const {
        return exists == other.exists && (!exists || bytes == other.bytes);
    }
};

Content content(Storage* storage, const std::string& path) {
    if(!storage_file_exists(storage, path.c_str())) return {false, ""};
    // read_text stops at 64 KiB, so a writer's contents must stay below that to be compared whole.
    return {true, read_text(storage, path)};
}

std::string describe(const Content& c) {
    if(!c.exists) return "(none)";
    return std::to_string(c.bytes.size()) + " bytes \"" + c.bytes.substr(0, 24) + "\"";
}


/* Every file and folder on both volumes. */
void walk(Storage* storage, const std::string& folder, std::set<std::string>* found) {
    File* dir = storage_file_alloc(storage);
    std::vector<std::pair<std::string, bool>> entries;
    if(storage_dir_open(dir, folder.c_str())) {
        FileInfo info;
        char name[256];
        while(storage_dir_read(dir, &info, name, sizeof(name))) entries.push_back({name, file_info_is_dir(&info)});
    }
    // The names are collected and the handle freed before going down, so one handle is in use
    // however deep the folders go.
    storage_file_free(dir);
    for(const auto& [name, is_dir] : entries) {
        found->insert(folder + "/" + name);
        if(is_dir) walk(storage, folder + "/" + name, found);
    }
}

std::set<std::string> everything(Storage* storage) {
    std::set<std::string> found;
    walk(storage, "/ext", &found);
    walk(storage, "/bkp", &found);
    return found;
}

/* Prepares, then runs the write with the card failing from transfer fail_at on; the transfers
 * the write took and whether it reported success. */
uint64_t faulty_write(const std::string& image, const Writer& w, bool cut, uint64_t fail_at, bool* reported) {
    uint64_t transfers = 0;
    TizoTestOptions options;
    options.timeout_ms = 60000;
    options.virtual_time = !w.real_time;
    TizoTestResult r = run_on_image(image, [&](Storage* storage) {
        w.prepare(storage);
        // A failed ASSERT in prepare leaves only prepare itself, so it is looked for here;
        // reported then keeps the caller's value.
        if(::testing::Test::HasFatalFailure()) return;
        const uint64_t start = host_emmc_transfer_count();
        // Armed after prepare, so fail_at 0 is the first transfer of the write itself. The last
        // argument is 0 for a fault that lasts and 1 for a single failed transfer.
        host_emmc_set_fault_after(HostEmmcFaultTransferError, (uint32_t)fail_at, cut ? 0 : 1);
        *reported = w.write(storage);
        transfers = host_emmc_transfer_count() - start;
        // A single fault that was not reached must not strike after the write. A cut stays in
        // force until the run is over.
        if(!cut) host_emmc_set_fault(HostEmmcFaultNone, 0);
    }, options);
    host_emmc_set_fault(HostEmmcFaultNone, 0);
    EXPECT_TRUE(r.finished) << w.name << " at " << fail_at << ": " << r.crash_message << r.log;
    return transfers;
}

/* What a fault-free boot finds (on virtual time, whatever the writer ran on): the writer's file,
 * and whatever else is on the volumes that was not there before the write (before), under any
 * name: a leftover. */
Content after_boot(const std::string& image, const Writer& w, const std::set<std::string>& before,
    std::vector<std::string>* leftovers) {
    Content found;
    TizoTestResult r = run_on_image(image, [&](Storage* storage) {
        found = content(storage, w.path);
        for(const std::string& path : everything(storage)) {
            if(path != w.path && !before.count(path)) leftovers->push_back(path);
        }
    });
    EXPECT_TRUE(r.finished) << r.crash_message << r.log;
    return found;
}

} // namespace

// The step of 7 shares no factor with 26, so 26 letters pass before the pattern repeats. Seed 1
// gives b, i, p, w, d and so on.
std::string pattern(char seed, size_t size) {
    std::string text(size, ' ');
    for(size_t i = 0; i < size; i++) text[i] = (char)('a' + (seed + i * 7) % 26);
    return text;
}

void sweep(const Writer& w, bool cut) {
    /* Without a fault: the old and the new content, and the transfers a write takes. */
    Content old_content, new_content;
    std::set<std::string> before;
    const std::string probe = fresh_image();
    TizoTestOptions options;
    options.virtual_time = !w.real_time;
    // This image only shows the state after prepare; faulty_write prepares its own image anew.
    TizoTestResult r = run_on_image(probe, [&](Storage* storage) {
        w.prepare(storage);
        old_content = content(storage, w.path);
        before = everything(storage);
    }, options);
    ASSERT_TRUE(r.finished) << r.crash_message << r.log;
    unlink(probe.c_str());
    bool reported = false;
    const std::string clean = fresh_image();
    // A fail_at this high lies beyond the write's transfers, so the same path serves as the
    // fault-free measurement.
    const uint64_t total = faulty_write(clean, w, cut, UINT32_MAX, &reported);
    std::vector<std::string> leftovers;
    new_content = after_boot(clean, w, before, &leftovers);
    unlink(clean.c_str());
    ASSERT_TRUE(reported) << w.name;
    // With equal contents the loop could not tell an old file from a new one.
    ASSERT_FALSE(new_content == old_content) << w.name;
    ASSERT_TRUE(new_content.exists);
    ASSERT_TRUE(leftovers.empty()) << w.name << ": " << leftovers[0];
    ASSERT_GT(total, 3u);

    for(uint64_t fail_at = 0; fail_at < total; fail_at++) {
        const std::string image = fresh_image();
        reported = false;
        faulty_write(image, w, cut, fail_at, &reported);
        leftovers.clear();
        const Content found = after_boot(image, w, before, &leftovers);
        unlink(image.c_str());
        const std::string where = std::string(w.name) + (cut ? ", cut" : ", failed") + " at transfer " +
                                  std::to_string(fail_at) + " of " + std::to_string(total) +
                                  (reported ? ", reported saved" : ", reported failed");
        // The new content passes even when the writer reported a failure, as the fault may come
        // after the data is in place. The old content passes only with a reported failure: old
        // content after a reported success fails the test.
        EXPECT_TRUE(found == new_content || (!reported && found == old_content))
            << where << ": found " << describe(found) << ", old " << describe(old_content) << ", new "
            << describe(new_content);
        EXPECT_TRUE(leftovers.empty()) << where << ": " << (leftovers.empty() ? "" : leftovers[0]);
        // One bad position ends the sweep; the later ones would mostly repeat its message.
        if(::testing::Test::HasFailure()) break;
    }
}

}
