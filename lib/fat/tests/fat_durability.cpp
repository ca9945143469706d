/*
 * Cuts off the writes to a FAT volume at random points and checks that completed steps survive. A
 * first run without a cut measures how many sectors the workload writes. Then, for each cut, a
 * forked child performs the same steps on a fresh image until it is killed, sending the index of
 * each finished step through a pipe. The parent replays those steps on an in-memory model, mounts
 * the image again and compares. It then writes more data, to show that reused space does not reach
 * into other files.
 */
#include "fat_durability.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

namespace fat_test {
namespace {

using Files = std::map<std::string, std::vector<uint8_t>>;

// The pattern seeds are i, 100 + i, 200 + i and 300 + i depending on the step, so more than 100
// steps would make these ranges overlap.
constexpr int kSteps = 60;

/* One step of the workload: what it does on the volume, and what it does to the model of the
 * volume's files (the state every completed step promises). */
struct Step {
    /* Append: to a log or, as the command line's storage commands do, to a file that was
     * created, written over or renamed; Overwrite: a new content over an existing file. */
    enum Kind { Append, Create, Remove, Rename, SaveSettings, Overwrite } kind;
    std::string path;
    // Set for Rename alone.
    std::string to;
    std::vector<uint8_t> data;
};

// The generator has a fixed seed, so the same cluster size gives the same steps. The measuring run
// and the runs with a cut depend on this to write the same sectors.
std::vector<Step> workload(size_t cluster) {
    std::vector<Step> steps;
    std::mt19937 rng(2024);
    std::vector<std::string> created;
    int settings_version = 0;
    for(int i = 0; i < kSteps; i++) {
        // 0 to 3 append to a log, 4 and 5 create, 6 removes, 7 renames, 8 and 9 save settings, 10
        // appends to a created file, 11 and 12 overwrite one. While no created file exists,
        // whatever is not a log append becomes a create, so the later rng() % created.size()
        // cannot divide by zero.
        const unsigned pick = rng() % 13;
        Step s;
        if(pick < 4) {
            s.kind = Step::Append;
            s.path = i % 2 ? "0:/logs/b.log" : "0:/logs/a.log";
            // With 4096-byte clusters this gives 2048 to 10239 bytes, so appends start and end in
            // the middle of clusters as well as crossing them.
            s.data = pattern(cluster / 2 + rng() % (2 * cluster), uint32_t(i));
        } else if(pick == 10 && !created.empty()) {
            s.kind = Step::Append;
            s.path = created[rng() % created.size()];
            s.data = pattern(1 + rng() % (2 * cluster), uint32_t(200 + i));
        } else if(pick >= 11 && !created.empty()) {
            s.kind = Step::Overwrite;
            s.path = created[rng() % created.size()];
            s.data = pattern(rng() % (3 * cluster), uint32_t(300 + i));
        } else if(pick < 6 || pick >= 10 || created.empty()) {
            s.kind = Step::Create;
            // The step number keeps names unique, and a rename adds an r, as in f12 to f12r, so it
            // cannot meet a later create.
            s.path = "0:/files/f" + std::to_string(i);
            s.data = pattern(rng() % (3 * cluster), uint32_t(100 + i));
            created.push_back(s.path);
        } else if(pick < 7) {
            s.kind = Step::Remove;
            const size_t at = rng() % created.size();
            s.path = created[at];
            created.erase(created.begin() + long(at));
        } else if(pick < 8) {
            s.kind = Step::Rename;
            const size_t at = rng() % created.size();
            s.path = created[at];
            s.to = s.path + "r";
            created[at] = s.to;
        } else {
            s.kind = Step::SaveSettings;
            s.path = "0:/apps_data/settings.json";
            // The counter makes each save differ from the one before, so that old and new settings
            // can be told apart after a cut.
            std::string text = "{\"version\":1,\"values\":{\"n\":" + std::to_string(++settings_version) + "}}";
            s.data.assign(text.begin(), text.end());
        }
        steps.push_back(s);
    }
    return steps;
}

// Mirrors perform() on the model and has to change with it. An append to an unknown path creates
// the entry, as FA_OPEN_APPEND creates the file.
void apply(const Step& s, Files* files) {
    switch(s.kind) {
    case Step::Append: {
        auto& f = (*files)[s.path];
        f.insert(f.end(), s.data.begin(), s.data.end());
        break;
    }
    case Step::Create:
    case Step::Overwrite:
    case Step::SaveSettings: (*files)[s.path] = s.data; break;
    case Step::Remove: files->erase(s.path); break;
    case Step::Rename:
        (*files)[s.to] = (*files)[s.path];
        files->erase(s.path);
        break;
    }
}

/* In pieces of 512 bytes, as the storage service's clients write. */
FRESULT append(const std::string& path, const std::vector<uint8_t>& data) {
    FIL f;
    FRESULT res = f_open(&f, path.c_str(), FA_WRITE | FA_OPEN_APPEND);
    if(res != FR_OK) return res;
    // 1100 bytes go out as 512, 512 and 76.
    for(size_t at = 0; at < data.size() && res == FR_OK; at += 512) {
        UINT bw = 0;
        res = f_write(&f, data.data() + at, UINT(std::min<size_t>(512, data.size() - at)), &bw);
    }
    // The file is closed even after a failed write, and the first error wins. The result of
    // closing counts as well, since the size is written last.
    const FRESULT closed = f_close(&f);
    return res == FR_OK ? closed : res;
}

FRESULT perform(const Step& s) {
    switch(s.kind) {
    case Step::Append: return append(s.path, s.data);
    case Step::Create:
    case Step::Overwrite: return write_file(s.path, s.data);
    case Step::Remove: return f_unlink(s.path.c_str());
    case Step::Rename: return f_rename(s.path.c_str(), s.to.c_str());
    case Step::SaveSettings: {
        // Replacing the old file with a finished one means a cut leaves either the old or the new
        // settings under the real name. A leftover .tmp is not in the model, so compare() does not
        // look at it.
        const std::string temp = s.path + ".tmp";
        FRESULT res = write_file(temp, s.data);
        return res == FR_OK ? f_replace(temp.c_str(), s.path.c_str()) : res;
    }
    }
    return FR_INT_ERR;
}

/* The files that step may have changed: the only ones allowed either of two states. */
std::vector<std::string> touched(const Step& s) {
    std::vector<std::string> out = {s.path};
    if(s.kind == Step::Rename) out.push_back(s.to);
    return out;
}

// A file that is missing and one that cannot be read both give nullopt, and compare() reports
// either as missing.
std::optional<std::vector<uint8_t>> content(const std::string& path) {
    std::vector<uint8_t> data;
    if(read_file(path, &data) != FR_OK) return std::nullopt;
    return data;
}

// Keeps an absent file apart from an empty one, which is a vector of size 0.
std::optional<std::vector<uint8_t>> in(const Files& files, const std::string& path) {
    auto it = files.find(path);
    if(it == files.end()) return std::nullopt;
    return it->second;
}

/* Every file of before and after is checked: untouched ones exactly, those of the step in
 * flight as before or after it (an append that was not closed is whole or absent: the size is
 * written last; a file being created may be there empty). */
std::string compare(const Files& before, const Files& after, const Step* in_flight, uint64_t* checked) {
    std::ostringstream problems;
    std::vector<std::string> paths;
    for(const auto& [p, d] : before) paths.push_back(p);
    // Adds the paths that exist only after the step in flight, such as a new file or the target of
    // a rename.
    for(const auto& [p, d] : after) {
        if(!before.count(p)) paths.push_back(p);
    }
    std::vector<std::string> loose = in_flight ? touched(*in_flight) : std::vector<std::string>{};
    for(const std::string& p : paths) {
        const auto got = content(p);
        const auto want = in(before, p);
        const bool is_loose = std::find(loose.begin(), loose.end(), p) != loose.end();
        /* A file being created is there empty until it is closed, and so is one being written
         * over (its old content is cut first). */
        const bool creates = in_flight && (in_flight->kind == Step::Create || in_flight->kind == Step::Overwrite ||
                                              (in_flight->kind == Step::Append && !want));
        // If 5000 bytes are being overwritten by 300, the old 5000, the new 300 and an empty file
        // are accepted, and anything between is a failure.
        const bool created_empty = is_loose && creates && got && got->empty();
        // For a path the step does not touch, only the exact earlier state will do.
        const bool ok = got == want || (is_loose && got == in(after, p)) || created_empty;
        (*checked)++;
        if(!ok) {
            problems << p << ": " << (got ? std::to_string(got->size()) + " bytes" : "missing") << ", expected "
                     << (want ? std::to_string(want->size()) + " bytes" : "none");
            if(is_loose) problems << " (or as after the step in flight)";
            problems << "\n";
        }
    }
    return problems.str();
}

} // namespace

DurabilityResult run_durability(Kind kind, int cuts, uint32_t seed) {
    DurabilityResult result;
    const KindInfo& k = kind_info(kind);
    const std::string image = temp_path(std::string("durability_") + k.name + ".img");
    const bool exfat = kind == Kind::Exfat;

    // Formats and mounts a new volume in the same image file and gives null if that fails. fs must
    // outlive the mount, as the FAT layer keeps the pointer.
    auto fresh = [&](FATFS* fs) {
        auto disk = std::make_unique<ImageDisk>(image, k.sectors);
        MKFS_PARM opt = {k.fmt, 0, 0, 0, 0};
        if(f_mkfs("0:", &opt, nullptr, 0) != FR_OK || f_mount(fs, "0:", 1) != FR_OK) return std::unique_ptr<ImageDisk>();
        for(const char* dir : {"0:/logs", "0:/files", "0:/apps_data"}) f_mkdir(dir);
        return disk;
    };

    /* A run without a cut: how many sectors the workload writes. */
    FATFS fs;
    uint64_t total = 0;
    size_t cluster = 0;
    {
        // The inner block ends the life of this disk before another one is opened on the same
        // image.
        auto disk = fresh(&fs);
        if(!disk) {
            result.failures = 1;
            result.first_failure = "cannot format";
            return result;
        }
        cluster = size_t(fs.csize) * 512;
        // Writes made by formatting and creating the directories are left out, because the cut is
        // set after fresh() as well.
        const uint64_t base = disk->sectors_written();
        for(const Step& s : workload(cluster)) perform(s);
        f_unmount("0:");
        total = disk->sectors_written() - base;
    }
    const std::vector<Step> steps = workload(cluster);
    std::mt19937 rng(seed);

    for(int cut = 0; cut < cuts; cut++) {
        // From 0 to total - 1, so the cut falls before the last sector of the workload and the
        // child should not get to the end.
        const int64_t budget = int64_t(rng() % total);
        std::unique_ptr<ImageDisk> disk = fresh(&fs);
        int pipefd[2];
        if(!disk || pipe(pipefd) != 0) return result;
        // Set before the fork so that the child inherits it. The parent's copy is reset further
        // down.
        disk->cut_after(budget);
        disk->kill_at_cut(true);
        const pid_t child = fork();
        if(child == 0) {
            close(pipefd[0]);
            for(int i = 0; i < int(steps.size()); i++) {
                if(perform(steps[size_t(i)]) != FR_OK) break;
                // Sent after the step has returned, so a received index means that the step was
                // complete. What is already in the pipe can still be read after the child is
                // killed.
                if(write(pipefd[1], &i, sizeof i) != ssize_t(sizeof i)) break;
            }
            // Leaves without running exit handlers or flushing the stream buffers copied from the
            // parent.
            _exit(0);
        }
        // While the parent holds a write end open, the read loop below would not see the end of
        // the pipe and would hang.
        close(pipefd[1]);
        // Stays at -1 if the first step did not finish, which leaves the model empty and step 0 in
        // flight.
        int done = -1, i = 0;
        while(read(pipefd[0], &i, sizeof i) == ssize_t(sizeof i)) done = i;
        close(pipefd[0]);
        int status = 0;
        waitpid(child, &status, 0);
        // The checks below write to the volume through this disk, so the cut must not apply to
        // them.
        disk->cut_after(-1);
        disk->kill_at_cut(false);
        /* The parent's copy of the volume is stale: mount again from the image. */
        f_unmount("0:");
        result.cuts++;

        Files before, after;
        // With done = 4, before holds steps 0 to 4 and after adds step 5, the one in flight. If
        // every step was reported, there is none in flight and the two are equal.
        for(int s = 0; s <= done; s++) apply(steps[size_t(s)], &before);
        after = before;
        const Step* in_flight = done + 1 < int(steps.size()) ? &steps[size_t(done + 1)] : nullptr;
        if(in_flight) apply(*in_flight, &after);

        std::ostringstream problems;
        // A normal exit means that a step failed or that the workload ended before the cut, and
        // then this round has not tested one.
        if(!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) problems << "the child was not killed at the cut\n";
        DWORD reclaimed = 0;
        const FRESULT mounted = f_mount(&fs, "0:", 1);
        // FR_NOT_READY takes the place of the reclaim result when the mount failed, so one test
        // below covers both.
        const FRESULT reclaim = mounted == FR_OK ? f_reclaim("0:", &reclaimed) : FR_NOT_READY;
        if(reclaim != FR_OK) {
            problems << "mount " << int(mounted) << ", reclaim " << int(reclaim) << " after step " << done << ", in flight "
                     << (in_flight ? int(in_flight->kind) : -1) << " " << (in_flight ? in_flight->path : "") << "\n";
            f_unmount("0:");
        } else {
            /* What the checker says right after the mount that follows the cut. */
            f_unmount("0:");
            // Runs on the image while it is unmounted, then the volume is mounted again for the
            // comparison.
            problems << check_volume(image, exfat);
            if(f_mount(&fs, "0:", 1) != FR_OK) problems << "mount again after the check failed\n";
            problems << compare(before, after, in_flight, &result.files_checked);
            /* Growing the logs and filling what the cut freed must not reach any other file. */
            Files now;
            for(const auto& [p, d] : after) {
                // Takes what is really on the volume and not the model, since the file of the step
                // in flight may be in any of the states accepted above.
                auto got = content(p);
                if(got) now[p] = *got;
            }
            for(const char* log : {"0:/logs/a.log", "0:/logs/b.log"}) {
                const std::vector<uint8_t> more = pattern(3 * cluster + 100, 7);
                if(append(log, more) != FR_OK) {
                    problems << log << ": append after the cut failed\n";
                    continue;
                }
                // A log that did not exist starts as an empty entry here, just as the append
                // created it on the volume.
                auto& f = now[log];
                f.insert(f.end(), more.begin(), more.end());
            }
            const std::vector<uint8_t> filler = pattern(8 * cluster, 8);
            // The filler joins the expected files only if its write succeeded.
            if(write_file("0:/filler.bin", filler) == FR_OK) now["0:/filler.bin"] = filler;
            // With the same state on both sides and no step in flight, each file must match
            // exactly.
            problems << compare(now, now, nullptr, &result.files_checked);
            f_unmount("0:");
            problems << check_volume(image, exfat);
        }
        // Gives up the image before the next round formats it again.
        disk.reset();
        const std::string text = problems.str();
        if(!text.empty()) {
            // A cut counts as one failure however many problems it shows. The text of the first is
            // kept, with its budget, so it can be matched to a run with the same seed.
            if(!result.failures) {
                result.first_failure =
                    "cut after " + std::to_string(budget) + " of " + std::to_string(total) + " sectors: " + text;
            }
            result.failures++;
        }
    }
    return result;
}

}
