/* The writers' sweep: one writer of a file with the card failing at each data transfer of its
 * write in turn, once for good (a power cut) and once for that transfer only. The next boot must
 * find the old content or the new one, the new one whenever the writer said it succeeded, and
 * nothing else that the write made, under any name, on either volume. Each module instantiates it
 * for its own writers. */
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <storage.h>

namespace storage_writers {

/* One writer: what is there before (made without faults; also what the writer needs running, as
 * it runs before the card fails), the write, which says whether it reported success, and the file
 * it writes. real_time for writers that speak to outside peers. */
struct Writer {
    const char* name;
    std::string path;
    std::function<void(Storage*)> prepare;
    std::function<bool(Storage*)> write;
    bool real_time = false;
};

/* Runs the sweep of the writer, cut or with one failed transfer; the failures are the test's. */
void sweep(const Writer& w, bool cut);

/* Letters in a pattern of its own for each seed. */
std::string pattern(char seed, size_t size);

}
