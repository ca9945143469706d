/*
 * Runs one typed storage command from start to finish on the session's own thread. storage_command
 * takes the command name and the path off the argument string, finds the row in
 * storage_cli_commands and calls its handler with the storage record open; the handler parses what
 * is left of the arguments itself. Handlers print their own errors and return nothing. The two
 * append commands share BesideAppend, which works on a temporary copy that takes the file's place
 * at the end, and copy and rename share one body. Commands that talk back and forth flush their
 * prompt before they wait for input.
 */
#include <cstdio>
#include <cstring>

#include <power.h>
#include <tar_archive.h>
#include <tizo_hal.h>
#include <toolbox.h>

#include "storage.h"
#include "storage_cli.h"

namespace {

// Room for a name of 255 bytes and its terminator.
constexpr size_t kNameSize = 256;
constexpr size_t kReadChunk = 128;
constexpr size_t kWriteBuffer = 512;
// The session chooses how many bytes a chunk transfer carries, so the two chunk commands move them
// through heap buffers of this fixed size, whatever number was typed.
constexpr size_t kWriteChunkPiece = 1024;
constexpr size_t kReadChunksPiece = 1024;

// path has already been taken off args, so args holds only what follows it. Handlers that need no
// more arguments mark it unused and ignore any extra text.
typedef void (*StorageCliImpl)(Storage* storage, const TizoString* path, TizoString* args);

// One row ties the typed name to its help text and handler; usage() and the lookup in
// storage_command both read the same rows.
typedef struct {
    const char* command;
    const char* help;
    StorageCliImpl impl;
} StorageCliCommand;

void print_error(FS_Error error) {
    printf("Storage error: %s\r\n", storage_error_get_desc(error));
}

// Writes by length and without formatting, so zero bytes and percent signs in a file reach the
// session unchanged.
void write_out(const void* data, size_t size) {
    tizo_thread_stdout_write(static_cast<const char*>(data), size);
}

/* One byte from the session; false once it is closed. */
bool read_byte(char* c) {
    return tizo_thread_stdin_read(c, 1, TizoWaitForever) == 1;
}

/* y or n from the session, ignoring anything else; false for "no" and for a closed session. */
bool confirmed() {
    char c;
    while(read_byte(&c)) {
        if(c == 'y' || c == 'Y') return true;
        if(c == 'n' || c == 'N') {
            printf("Cancelled.\r\n");
            return false;
        }
    }
    return false;
}

void print_entry(const char* name, const FileInfo* info) {
    if(file_info_is_dir(info)) {
        printf("\t[D] %s\r\n", name);
    } else {
        printf("\t[F] %s %lub\r\n", name, (unsigned long)info->size);
    }
}

void cli_list(Storage* storage, const TizoString* path, TizoString* args) {
    UNUSED(args);
    // "/" lies above both volumes and belongs to neither, so its listing is fixed text and no
    // directory is opened.
    if(tizo_string_equal_str(path, "/")) {
        printf("\t[D] bkp\r\n\t[D] ext\r\n");
        return;
    }
    File* dir = storage_file_alloc(storage);
    if(!storage_dir_open(dir, tizo_string_get_cstr(path))) {
        print_error(storage_file_get_error(dir));
    } else {
        char name[kNameSize];
        FileInfo info;
        bool empty = true;
        while(storage_dir_read(dir, &info, name, sizeof(name))) {
            print_entry(name, &info);
            empty = false;
        }
        // The read loop ends with false both at the end of the directory and on a failure. The
        // back end marks the end with FSE_NOT_EXIST, so any other error here is a real one, and
        // "Empty" is printed only after a clean end with no entries.
        if(storage_file_get_error(dir) != FSE_NOT_EXIST) {
            print_error(storage_file_get_error(dir));
        } else if(empty) {
            printf("\tEmpty\r\n");
        }
    }
    storage_file_free(dir);
}

// Prints everything below path, one entry a line. The single name string is refilled by each step
// of the walk, so an entry has to be printed before the next read.
void walk(Storage* storage, const char* path) {
    DirWalk* walker = dir_walk_alloc(storage);
    if(!dir_walk_open(walker, path)) {
        print_error(dir_walk_get_error(walker));
    } else {
        TizoString* name = tizo_string_alloc();
        FileInfo info;
        bool empty = true;
        DirWalkResult result;
        while((result = dir_walk_read(walker, name, &info)) == DirWalkOK) {
            print_entry(tizo_string_get_cstr(name), &info);
            empty = false;
        }
        // The loop stops on any result but DirWalkOK; only DirWalkError is reported, and the other
        // way out is the normal end of the walk.
        if(result == DirWalkError) {
            print_error(dir_walk_get_error(walker));
        } else if(empty) {
            printf("\tEmpty\r\n");
        }
        tizo_string_free(name);
    }
    // Reached after a failed open as well, so the walker is closed and freed on both paths.
    dir_walk_close(walker);
    dir_walk_free(walker);
}

void cli_tree(Storage* storage, const TizoString* path, TizoString* args) {
    UNUSED(args);
    // The two volumes are walked one after the other under their own headings; an error in the
    // first is printed and the second is still walked.
    if(tizo_string_equal_str(path, "/")) {
        printf("\t[D] bkp\r\n");
        walk(storage, STORAGE_BKP_PATH_PREFIX);
        printf("\t[D] ext\r\n");
        walk(storage, STORAGE_EXT_PATH_PREFIX);
        return;
    }
    walk(storage, tizo_string_get_cstr(path));
}

void cli_stat(Storage* storage, const TizoString* path, TizoString* args) {
    UNUSED(args);
    if(tizo_string_equal_str(path, "/")) {
        printf("Storage\r\n");
        return;
    }
    // The root of a volume is answered with the volume's sizes rather than with the entry lookup
    // used for paths below it. Only the bare prefix matches, so /ext/ with a trailing slash goes
    // on to the lookup.
    if(tizo_string_equal_str(path, STORAGE_EXT_PATH_PREFIX) || tizo_string_equal_str(path, STORAGE_BKP_PATH_PREFIX)) {
        uint64_t total = 0, free_space = 0;
        bool read_only = false;
        FS_Error error = storage_common_fs_info(storage, tizo_string_get_cstr(path), &total, &free_space, &read_only);
        if(error != FSE_OK) {
            print_error(error);
        } else {
            // The sizes come in bytes: 268435456 bytes are printed as 262144KiB.
            printf("Storage%s, %luKiB total, %luKiB free\r\n", read_only ? ", read-only" : "",
                (unsigned long)(total / 1024), (unsigned long)(free_space / 1024));
        }
        return;
    }
    FileInfo info;
    FS_Error error = storage_common_stat(storage, tizo_string_get_cstr(path), &info);
    if(error != FSE_OK) {
        print_error(error);
    } else if(file_info_is_dir(&info)) {
        printf("Directory\r\n");
    } else {
        printf("File, size: %lub\r\n", (unsigned long)info.size);
    }
}

void cli_info(Storage* storage, const TizoString* path, TizoString* args) {
    UNUSED(args);
    // Zeroed first, so fields the service does not fill print as zeros or empty text.
    SDInfo sd = {};
    FS_Error error = storage_sd_info(storage, tizo_string_get_cstr(path), &sd);
    if(error != FSE_OK) {
        print_error(error);
        return;
    }
    // The text fields are fixed arrays that may be full to the last byte with no terminator. Each
    // is printed with a precision from strnlen, which stops at the array's size, so printf does
    // not read on into the next field.
    printf("Label: %.*s\r\nType: %s\r\nTotal: %luKiB\r\nFree: %luKiB\r\nUsed: %luKiB\r\nID: %02x%.*s %.*s v%i.%i\r\n"
           "SN: %04lx %02i/%i\r\n",
        (int)strnlen(sd.label, sizeof(sd.label)), sd.label, sd_api_get_fs_type_text(sd.fs_type),
        (unsigned long)sd.kb_total, (unsigned long)sd.kb_free, (unsigned long)(sd.kb_total - sd.kb_free),
        sd.manufacturer_id, (int)strnlen(sd.oem_id, sizeof(sd.oem_id)), sd.oem_id,
        (int)strnlen(sd.product_name, sizeof(sd.product_name)), sd.product_name, sd.product_revision_major,
        sd.product_revision_minor, (unsigned long)sd.product_serial_number, sd.manufacturing_month, sd.manufacturing_year);
}

// Sends the size line and then the content as raw bytes, 128 at a time from the stack.
void cli_read(Storage* storage, const TizoString* path, TizoString* args) {
    UNUSED(args);
    File* file = storage_file_alloc(storage);
    if(!storage_file_open(file, tizo_string_get_cstr(path), FSAM_READ, FSOM_OPEN_EXISTING)) {
        print_error(storage_file_get_error(file));
    } else {
        printf("Size: %lu\r\n", (unsigned long)storage_file_size(file));
        char buffer[kReadChunk];
        size_t n;
        while((n = storage_file_read(file, buffer, sizeof(buffer))) > 0) write_out(buffer, n);
        // A read of 0 bytes ends the loop at the end of the file and on a failure alike; the
        // file's error tells the two apart.
        if(storage_file_get_error(file) != FSE_OK) print_error(storage_file_get_error(file));
        printf("\r\n");
    }
    storage_file_free(file);
}

// Declared ahead because the handlers call it, while its body needs the command table, which in
// turn needs the handlers.
void usage();

// Sends a file in blocks at the pace of the receiver: the size first, then for each block a
// "Ready?" line, a wait for one byte, and the block. With a size of 300 and a chunk of 128 the
// blocks are 128, 128 and 44 bytes. A chunk of 0 prints the size and sends nothing.
void cli_read_chunks(Storage* storage, const TizoString* path, TizoString* args) {
    uint32_t chunk = 0;
    char* end = nullptr;
    // Parsed before the file is touched, so a missing or malformed number costs only the usage
    // text.
    if(strint_to_uint32(tizo_string_get_cstr(args), &end, &chunk, 10) != StrintParseNoError) {
        usage();
        return;
    }
    File* file = storage_file_alloc(storage);
    if(!storage_file_open(file, tizo_string_get_cstr(path), FSAM_READ, FSOM_OPEN_EXISTING)) {
        print_error(storage_file_get_error(file));
    } else {
        uint64_t left = storage_file_size(file);
        printf("Size: %llu\r\n", (unsigned long long)left);
        /* The chunk size comes from the session: a chunk passes through a buffer of fixed size. */
        char* buffer = chunk > 0 ? static_cast<char*>(tizo_malloc(kReadChunksPiece)) : nullptr;
        bool ended = false;
        while(chunk > 0 && left > 0 && !ended) {
            printf("\r\nReady?\r\n");
            fflush(stdout);
            char c;
            // Any byte starts the next block, its value is not looked at. A closed session ends
            // the transfer here, and the buffer and file are still released below.
            if(!read_byte(&c)) break;
            // The last block is cut to what remains, so the receiver can work out each block's
            // length from the size line and its own chunk number.
            uint64_t want = left < chunk ? left : chunk;
            while(want > 0) {
                // A block larger than the buffer goes out in pieces with no prompt between them:
                // 3000 bytes pass as 1024, 1024 and 952.
                const size_t n = storage_file_read(file, buffer, want < kReadChunksPiece ? (size_t)want : kReadChunksPiece);
                // The bytes that did arrive are sent before the error is looked at, and both
                // counters drop by what was read, not by what was asked for.
                write_out(buffer, n);
                want -= n;
                left -= n;
                /* A read that fails, or a file that ends before its size, is said, not passed over. */
                if(storage_file_get_error(file) != FSE_OK) {
                    printf("\r\n");
                    print_error(storage_file_get_error(file));
                    ended = true;
                    break;
                }
                if(n == 0) {
                    printf("\r\nThe file ended %llu bytes before its size\r\n", (unsigned long long)left);
                    ended = true;
                    break;
                }
            }
        }
        if(buffer) tizo_free(buffer);
        printf("\r\n");
    }
    storage_file_free(file);
}

/* An append made beside the file: a copy of what it holds takes the new bytes and replaces it
 * once closed whole, so that a failing card or a cut leaves the file as it was. The file is held
 * for this writer from before the copy to the move (storage_temporary_alloc), so no other writer
 * comes between what the copy read and the move: another append waits for this one to end, and
 * one that could not wait long enough is refused before it took anything. */
struct BesideAppend {
    Storage* storage;
    const char* path;
    TizoString* temporary;
    File* file;

    // Keeps the path pointer without copying the text, so the caller's string has to outlive this
    // object. The file handle exists from here on, while the temporary name is made only in
    // start().
    BesideAppend(Storage* s, const char* p) : storage(s), path(p), temporary(nullptr), file(storage_file_alloc(s)) {}
    // The file handle goes first because it may still be open on the temporary; giving up the
    // temporary comes last. temporary stays null when open() failed before or at the hold.
    ~BesideAppend() {
        storage_file_free(file);
        if(temporary) storage_temporary_free(storage, temporary);
    }

    /* False with the error printed. A directory or a path the volume refuses fails as the
     * append itself would have. */
    bool open() {
        FileInfo info;
        FS_Error error = storage_common_stat(storage, path, &info);
        if(error == FSE_OK && file_info_is_dir(&info)) {
            // A directory is opened for append only to get the error such an open gives. Should
            // the open succeed all the same, FSE_DENIED is returned below, so a directory never
            // reaches start().
            if(!storage_file_open(file, path, FSAM_WRITE, FSOM_OPEN_APPEND)) error = storage_file_get_error(file);
            storage_file_close(file);
            if(error == FSE_OK) error = FSE_DENIED;
        } else if(error == FSE_OK || error == FSE_NOT_EXIST) {
            error = start();
        }
        if(error != FSE_OK) print_error(error);
        return error == FSE_OK;
    }

    /* Holds the file, then copies what it holds by then (another writer may have moved a new
     * content there while this one waited) and opens the copy for the append. */
    FS_Error start() {
        temporary = storage_temporary_alloc(storage, path);
        // No temporary means the hold on the file was not obtained, and the caller sees that as
        // the file being in use.
        if(!temporary) return FSE_ALREADY_OPEN;
        const char* temp = tizo_string_get_cstr(temporary);
        FileInfo info;
        FS_Error error = storage_common_stat(storage, path, &info);
        if(error == FSE_OK) {
            error = file_info_is_dir(&info) ? FSE_DENIED : storage_common_copy(storage, path, temp);
        } else if(error == FSE_NOT_EXIST) {
            // A file that does not exist yet has nothing to copy; the append open below creates
            // the temporary empty, and the move then gives it the file's name.
            error = FSE_OK;
        }
        // Opening for append puts the position after the copied bytes, so new data follows the old
        // content. If this open fails, the copy is closed and removed at once, as finish() will
        // not be called.
        if(error == FSE_OK && !storage_file_open(file, temp, FSAM_WRITE, FSOM_OPEN_APPEND)) {
            error = storage_file_get_error(file);
            storage_file_close(file);
            storage_common_remove(storage, temp);
        }
        return error;
    }

    /* Moves the appended copy into place unless a write failed (which printed its error); the
     * close and the move are reported like a failed write. */
    void finish(bool failed) {
        if(failed) {
            storage_file_close(file);
            // Only the copy is thrown away; the file under its own name has not been written to.
            storage_common_remove(storage, tizo_string_get_cstr(temporary));
            return;
        }
        const FS_Error error = storage_file_close_replace(file, tizo_string_get_cstr(temporary), path);
        if(error != FSE_OK) print_error(error);
    }
};

// Appends typed text, echoing each character, until Ctrl+C. Nothing shows under the file's own
// name until finish() moves the copy into place.
void cli_write(Storage* storage, const TizoString* path, TizoString* args) {
    UNUSED(args);
    BesideAppend append(storage, tizo_string_get_cstr(path));
    // open() has printed the reason already, and the destructor releases whatever was taken.
    if(!append.open()) return;
    File* file = append.file;
    printf("Just write your text data. New line by Ctrl+Enter, exit by Ctrl+C.\r\n");
    fflush(stdout);
    char buffer[kWriteBuffer];
    size_t used = 0;
    char c;
    bool failed = false;
    while(!failed && read_byte(&c)) {
        // Ctrl+C arrives as an ordinary byte. It is not stored; it writes out the part-filled
        // buffer and ends the input.
        if(c == CliKeyETX) {
            if(used > 0 && storage_file_write(file, buffer, used) != used) {
                print_error(storage_file_get_error(file));
                failed = true;
            }
            used = 0;
            break;
        }
        putchar(c);
        fflush(stdout);
        buffer[used++] = c;
        // The buffer is written as soon as it holds 512 bytes, so the store above cannot run past
        // its end. A short write counts as a failure and stops the input.
        if(used == sizeof(buffer)) {
            if(storage_file_write(file, buffer, used) != used) {
                print_error(storage_file_get_error(file));
                failed = true;
            }
            used = 0;
        }
    }
    printf("\r\n");
    append.finish(failed);
}

// Takes an announced number of raw bytes, with no echo and no end character, so any byte value may
// be sent. For 2500 bytes the loop reads 1024, 1024 and 452.
void cli_write_chunk(Storage* storage, const TizoString* path, TizoString* args) {
    uint32_t count = 0;
    char* end = nullptr;
    if(strint_to_uint32(tizo_string_get_cstr(args), &end, &count, 10) != StrintParseNoError) {
        usage();
        return;
    }
    BesideAppend append(storage, tizo_string_get_cstr(path));
    if(!append.open()) return;
    // Sent only once the copy is open, so a sender that waits for this line does not push data at
    // a command that has already failed.
    printf("Ready\r\n");
    fflush(stdout);
    char* buffer = static_cast<char*>(tizo_malloc(kWriteChunkPiece));
    bool failed = false;
    while(count > 0) {
        const size_t piece = count < kWriteChunkPiece ? count : kWriteChunkPiece;
        const size_t got = tizo_thread_stdin_read(buffer, piece, TizoWaitForever);
        if(got > 0 && storage_file_write(append.file, buffer, got) != got) {
            print_error(storage_file_get_error(append.file));
            failed = true;
            break;
        }
        // Fewer bytes than asked for ends the input early. What came was written just above, and
        // since failed stays false it is still moved into place.
        if(got < piece) break;
        count -= (uint32_t)piece;
    }
    tizo_free(buffer);
    append.finish(failed);
}

// On failure the reason comes back through error, from opening or reading alike, and the digest
// string is not printed.
void cli_md5(Storage* storage, const TizoString* path, TizoString* args) {
    UNUSED(args);
    File* file = storage_file_alloc(storage);
    TizoString* digest = tizo_string_alloc();
    FS_Error error = FSE_OK;
    if(md5_string_calc_file(file, tizo_string_get_cstr(path), digest, &error)) {
        printf("%s\r\n", tizo_string_get_cstr(digest));
    } else {
        print_error(error);
    }
    tizo_string_free(digest);
    storage_file_free(file);
}

// path is the source, already parsed by storage_command; the destination is read from the rest of
// the line and may be quoted to hold spaces. With no destination the usage is shown and nothing is
// changed.
void copy_or_rename(Storage* storage, const TizoString* path, TizoString* args, bool rename) {
    TizoString* destination = tizo_string_alloc();
    if(!args_read_probably_quoted_string_and_trim(args, destination)) {
        usage();
    } else {
        FS_Error error = rename ? storage_common_rename(storage, tizo_string_get_cstr(path), tizo_string_get_cstr(destination))
                                : storage_common_copy(storage, tizo_string_get_cstr(path), tizo_string_get_cstr(destination));
        if(error != FSE_OK) print_error(error);
    }
    tizo_string_free(destination);
}

void cli_copy(Storage* storage, const TizoString* path, TizoString* args) {
    copy_or_rename(storage, path, args, false);
}

void cli_rename(Storage* storage, const TizoString* path, TizoString* args) {
    copy_or_rename(storage, path, args, true);
}

void cli_remove(Storage* storage, const TizoString* path, TizoString* args) {
    UNUSED(args);
    FS_Error error = storage_common_remove(storage, tizo_string_get_cstr(path));
    if(error != FSE_OK) print_error(error);
}

void cli_mkdir(Storage* storage, const TizoString* path, TizoString* args) {
    UNUSED(args);
    FS_Error error = storage_common_mkdir(storage, tizo_string_get_cstr(path));
    if(error != FSE_OK) print_error(error);
}

void cli_timestamp(Storage* storage, const TizoString* path, TizoString* args) {
    UNUSED(args);
    uint32_t time = 0;
    if(storage_common_timestamp(storage, tizo_string_get_cstr(path), &time) == FSE_OK) {
        printf("Timestamp %lu\r\n", (unsigned long)time);
    } else {
        printf("Invalid arguments\r\n");
    }
}

bool print_unpacked(const char* name, bool is_directory, void* context) {
    UNUSED(context);
    printf("\t%s %s\r\n", is_directory ? "D" : "F", name);
    fflush(stdout);
    return true;
}

// Checks for a destination before it makes the archive object, so the early return has only the
// string to free.
void cli_extract(Storage* storage, const TizoString* path, TizoString* args) {
    TizoString* destination = tizo_string_alloc();
    if(!args_read_probably_quoted_string_and_trim(args, destination)) {
        usage();
        tizo_string_free(destination);
        return;
    }
    TarArchive* archive = tar_archive_alloc(storage);
    if(!tar_archive_open(archive, tizo_string_get_cstr(path), TarOpenModeReadAuto)) {
        printf("Failed to open archive\r\n");
    } else {
        printf("Unpacking to %s\r\n", tizo_string_get_cstr(destination));
        // Set before unpacking starts, so that the listing covers the first entry too.
        tar_archive_set_file_callback(archive, print_unpacked, nullptr);
        const uint32_t start = tizo_get_tick();
        const bool ok = tar_archive_unpack_to(archive, tizo_string_get_cstr(destination), nullptr);
        // The unsigned difference stays right when the tick counter wraps in between: from
        // 0xFFFFFFF0 to 0x10 it gives 32.
        printf("Decompression %s in %lu ticks \r\n", ok ? "success" : "failed", (unsigned long)(tizo_get_tick() - start));
        if(!ok) printf("%s\r\n", tar_archive_get_error(archive));
    }
    tar_archive_free(archive);
    tizo_string_free(destination);
}

void cli_format(Storage* storage, const TizoString* path, TizoString* args) {
    UNUSED(args);
    printf("Formatting \"%s\", All data will be lost! Are you sure (y/n)?\r\n", tizo_string_get_cstr(path));
    fflush(stdout);
    // Anything but a yes leaves before the volume is touched, and a session that closes during the
    // question counts as a no.
    if(!confirmed()) return;
    printf("Formatting, please wait...\r\n");
    fflush(stdout);
    FS_Error error = storage_sd_format(storage, tizo_string_get_cstr(path));
    if(error != FSE_OK) {
        print_error(error);
    } else {
        printf("Patition was successfully formatted.\r\n");
    }
}

void cli_mkfs(Storage* storage, const TizoString* path, TizoString* args) {
    UNUSED(args);
    printf("Creating filesystem on \"%s\". All data will be lost and device will be rebooted! Are you sure (y/n)?\r\n",
        tizo_string_get_cstr(path));
    fflush(stdout);
    if(!confirmed()) return;
    printf("Creating filesystem, please wait...\r\n");
    fflush(stdout);
    FS_Error error = storage_sd_make_filesystem(storage, tizo_string_get_cstr(path));
    if(error != FSE_OK) {
        print_error(error);
        // A failure returns before the reset and the reboot, so the device keeps running and the
        // error can be read.
        return;
    }
    printf("Filesystem was successfully created.\r\n");
    tizo_hal_nvm_reset();
    printf("Rebooting...\r\n");
    fflush(stdout);
    tizo_delay_ms(100);
    Power* power = static_cast<Power*>(tizo_record_open(RECORD_POWER));
    power_reboot(power, PowerRebootNormal);
    tizo_record_close(RECORD_POWER);
}

// The order here is the order of the usage list. The lookup does not stop at a match, so of two
// rows with the same name the later one would run.
const StorageCliCommand storage_cli_commands[] = {
    {"write_chunk", "read data from cli and append it to file, <args> should contain how many bytes you want to write",
        cli_write_chunk},
    {"read_chunks", "read data from file and print file size and content to cli, <args> should contain how many bytes you "
                    "want to read in block",
        cli_read_chunks},
    {"list", "list files and dirs", cli_list},
    {"md5", "md5 hash of the file", cli_md5},
    {"stat", "info about file or dir", cli_stat},
    {"info", "get FS info", cli_info},
    {"tree", "list files and dirs, recursive", cli_tree},
    {"read", "read text from file and print file size and content to cli", cli_read},
    {"write", "read text from cli and append it to file, stops by ctrl+c", cli_write},
    {"copy", "copy file to new file, <args> must contain new path", cli_copy},
    {"remove", "delete the file or directory", cli_remove},
    {"rename", "move file to new file, <args> must contain new path", cli_rename},
    {"mkdir", "creates a new directory", cli_mkdir},
    {"timestamp", "last modification timestamp", cli_timestamp},
    {"extract", "extract tar archive to destination", cli_extract},
    {"format", "format filesystem on specified partition", cli_format},
    {"mkfs", "create filesystem, path must be \"/\"", cli_mkfs},
};

void usage() {
    printf("Usage:\r\nstorage <cmd> <path> <args>\r\nThe path must start with /bkp or /ext\r\nCmd list:\r\n");
    for(const StorageCliCommand& row : storage_cli_commands) {
        // Names of up to 8 characters get two tabs and longer ones get one, which lines up the
        // help texts: with tab stops every 8 columns, "list" and "write_chunk" both have theirs at
        // column 24.
        printf("\t%s%s - %s\r\n", row.command, strlen(row.command) <= 8 ? "\t\t" : "\t", row.help);
    }
}

} // namespace

extern "C" void storage_command(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(context);
    TizoString* command = tizo_string_alloc();
    TizoString* path = tizo_string_alloc();
    const StorageCliCommand* found = nullptr;
    // Both words are required, so "storage list" without a path shows the usage. Each read removes
    // its word from args, which leaves the handler only the rest.
    if(args_read_string_and_trim(args, command) && args_read_probably_quoted_string_and_trim(args, path)) {
        for(const StorageCliCommand& row : storage_cli_commands) {
            if(tizo_string_equal_str(command, row.command)) found = &row;
        }
    }
    if(found) {
        // The record is held just for the length of the handler; the usage path does not open it.
        Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        found->impl(storage, path, args);
        tizo_record_close(RECORD_STORAGE);
    } else {
        usage();
    }
    fflush(stdout);
    tizo_string_free(path);
    tizo_string_free(command);
}
