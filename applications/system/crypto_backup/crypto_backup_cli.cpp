/* The command over channel 6; the channel's end lives in crypto_backup_cli_i.h. */
#include <cstdio>
#include <cstring>
#include <vector>

#include <core/mutex_guard.h>
#include <intercom.h>
#include <storage.h>

#include "crypto_backup_cli.h"
#include "crypto_backup_cli_i.h"
#include "crypto_backup_frame.h"

#define TAG "CryptoBackup"
#define RECORD_CRYPTO_BACKUP "crypto_backup"

namespace {

constexpr size_t kChunk = CRYPTO_BACKUP_CHUNK_SIZE;
constexpr size_t kFrameSize = CRYPTO_BACKUP_FRAME_SIZE;
// Limits two waits: the one for the answer to a request, and the whole time user_data_read gives
// the chunks to arrive.
constexpr uint32_t kAnswerTimeoutMs = 15000;
/* How long a request waits for the co-processor to have opened its end of the channel. */
constexpr uint32_t kSendTimeoutMs = 5000;
constexpr uint32_t kProgressMs = 100;

using Area = std::vector<uint8_t>;


// Writes the low byte first whatever the processor's own order: 0x01020304 becomes 04 03 02 01.
void put_u32(uint8_t* at, uint32_t value) {
    for(int i = 0; i < 4; i++) at[i] = (uint8_t)(value >> (8 * i));
}

// The link is made at the first run and then stays in its record for later ones. Each call opens
// the record once, and run_end closes it.
CryptoBackupLink* link_get() {
    if(!tizo_record_exists(RECORD_CRYPTO_BACKUP)) tizo_record_create(RECORD_CRYPTO_BACKUP, crypto_backup_link_alloc());
    return static_cast<CryptoBackupLink*>(tizo_record_open(RECORD_CRYPTO_BACKUP));
}

/* A run begins with empty buffers and no stale answer; false when the link to the co-processor
 * is not up (opening the channel would wait for it without limit). */
bool run_begin(CryptoBackupLink* link) {
    Intercom* intercom = static_cast<Intercom*>(tizo_record_open("intercom"));
    uint8_t status = IntercomStatusUnknown;
    // If the state cannot be read, status keeps its unknown value and the link counts as not up.
    tizo_state_get(intercom_get_state(intercom), &status);
    const bool up = status == IntercomStatusOk;
    if(up) {
        {
            TizoMutexGuard guard(link->mutex);
            tizo_stream_buffer_reset(link->data);
            while(tizo_semaphore_acquire(link->answer, 0) == TizoStatusOk) {
            }
            link->read_offset = 0;
            link->chunk_addressing = CryptoBackupChunksUnknown;
            link->chunks_misread = false;
            link->chunk_held = false;
            // Set before the channel is opened, as the receiver drops what comes while this is
            // false.
            link->active = true;
        }
        // Opened with the mutex released: the receiver takes that mutex, and opening may wait.
        link->channel = intercom_channel_open(intercom, IntercomChannelIdCryptoBackup, crypto_backup_link_receive, link);
    } else {
        TIZO_LOG_E(TAG, "The link to the co-processor is not up");
    }
    tizo_record_close("intercom");
    return up;
}

// Also called after run_begin has failed, because the record was already opened by link_get.
void run_end(CryptoBackupLink* link) {
    {
        TizoMutexGuard guard(link->mutex);
        link->active = false;
    }
    tizo_record_close(RECORD_CRYPTO_BACKUP);
}

// A request that could not be sent counts as Timeout, just like one that got no answer.
enum class StepResult { Ack, Refused, Timeout };

/* A Write goes to its offset; every other request is named by a tag of its own. */
StepResult step(CryptoBackupLink* link, uint32_t cmd, uint32_t address = 0, const uint8_t* data = nullptr, size_t size = 0) {
    if(cmd != CryptoBackupCmdWrite) {
        // The % binds before the +, so tags run from CRYPTO_BACKUP_TAG_FIRST to twice that value
        // less one and then start again. A new link's first request gets CRYPTO_BACKUP_TAG_FIRST
        // itself, the next one a tag one higher.
        address = CRYPTO_BACKUP_TAG_FIRST + link->next_tag++ % CRYPTO_BACKUP_TAG_FIRST;
    }
    {
        TizoMutexGuard guard(link->mutex);
        // The new address and the emptying of the semaphore belong under one hold of the mutex.
        // The receiver compares the address and releases the semaphore under the same mutex, so a
        // late answer to the previous request is either drained here or no longer matches.
        link->awaited_address = address;
        while(tizo_semaphore_acquire(link->answer, 0) == TizoStatusOk) {
        }
    }
    // The command is at byte 0, the address at 4, the size at 8 and the data from 12. The whole
    // frame is sent even without data, with zeroes in the unused part.
    uint8_t frame[kFrameSize] = {};
    put_u32(frame, cmd);
    put_u32(frame + 4, address);
    put_u32(frame + 8, (uint32_t)size);
    if(size) memcpy(frame + 12, data, size);
    if(intercom_tx(link->channel, frame, sizeof(frame), kSendTimeoutMs) != sizeof(frame)) return StepResult::Timeout;
    if(tizo_semaphore_acquire(link->answer, kAnswerTimeoutMs) != TizoStatusOk) return StepResult::Timeout;
    // The receiver stores last_cmd before it releases the semaphore, so the value read here
    // belongs to the answer just waited for.
    return link->last_cmd == CryptoBackupCmdAsk ? StepResult::Ack : StepResult::Refused;
}

/* Prints the timeout or failure line of a step; true when it was acknowledged. */
bool checked(StepResult result, const char* timeout_line, const char* failed_line) {
    if(result == StepResult::Timeout) printf("%s", timeout_line);
    if(result == StepResult::Refused) printf("%s", failed_line);
    return result == StepResult::Ack;
}

bool nwp_init(CryptoBackupLink* link) {
    return checked(step(link, CryptoBackupCmdNwpInit), "\033[31mError: NWP initialization timeout\r\n\033[0m",
        "\033[31mError: NWP initialization failed\r\n\033[0m");
}

// The messages begin with a line break because a progress line, which ends without one, may still
// be on the screen.
bool nwp_deinit(CryptoBackupLink* link) {
    return checked(step(link, CryptoBackupCmdNwpDeinit), "\r\n\033[31mError: NWP deinitialization timeout\r\n\033[0m",
        "\r\n\033[31mError: NWP deinitialization failed\r\n\033[0m");
}

// Asks for the area and lets the receiver fill link->data while this thread shows progress. The
// area is resized and filled only when every byte came and none was misplaced; on false it is as
// the caller passed it.
bool user_data_read(Area* area) {
    CryptoBackupLink* link = link_get();
    bool ok = false;
    if(!run_begin(link)) {
        printf("\033[31mError: NWP initialization timeout\r\n\033[0m");
    } else if(nwp_init(link)) {
        if(checked(step(link, CryptoBackupCmdRead), "\033[31mError: User data read timeout\r\n\033[0m",
               "\033[31mError: User data read failed\r\n\033[0m")) {
            // At most 150 passes of 100 ms. The limit is for the whole transfer and does not start
            // again when a chunk arrives.
            for(uint32_t waited = 0; waited < kAnswerTimeoutMs; waited += kProgressMs) {
                const size_t received = tizo_stream_buffer_bytes_available(link->data);
                if(received >= CRYPTO_BACKUP_AREA_SIZE) break;
                printf("\rProgress: %d%%, timeout: %ld s ", (int)(received * 100 / CRYPTO_BACKUP_AREA_SIZE),
                    (long)((kAnswerTimeoutMs - waited) / 1000));
                fflush(stdout);
                tizo_delay_ms(kProgressMs);
            }
            // Its result is not used: whether the read succeeded depends on the bytes alone.
            nwp_deinit(link);
            /* Late chunks after this point are dropped: the run is over. */
            {
                TizoMutexGuard guard(link->mutex);
                link->active = false;
            }
            // Counted again now that the receiver takes nothing more, so the number is final and
            // includes what arrived after the last pass of the loop.
            const size_t received = tizo_stream_buffer_bytes_available(link->data);
            bool misread;
            {
                TizoMutexGuard guard(link->mutex);
                misread = link->chunks_misread;
            }
            // Looked at before the count, since a buffer can be full and still hold chunks in the
            // wrong places.
            if(misread) {
                printf("\033[31mError: The user data came out of order, read it again\r\n\033[0m");
            } else if(received >= CRYPTO_BACKUP_AREA_SIZE) {
                printf("\rProgress: 100%% ");
                printf("\r");
                area->resize(CRYPTO_BACKUP_AREA_SIZE);
                tizo_stream_buffer_receive(link->data, area->data(), area->size(), 0);
                ok = true;
            } else {
                printf("\033[31mError: Failed to receive all data, received only %d bytes\r\n\033[0m", (int)received);
            }
        } else {
            nwp_deinit(link);
        }
    }
    run_end(link);
    return ok;
}

// The area must hold at least CRYPTO_BACKUP_AREA_SIZE bytes, as chunks are read from it without a
// check of its size. After the wipe there is no way back: a write that breaks off leaves the user
// data incomplete.
bool user_data_write(const Area& area) {
    CryptoBackupLink* link = link_get();
    bool ok = false;
    if(!run_begin(link)) {
        printf("\033[31mError: NWP initialization timeout\r\n\033[0m");
    } else if(nwp_init(link)) {
        if(checked(step(link, CryptoBackupCmdUserDataWipe), "\033[31mError: User data wipe timeout\r\n\033[0m",
               "\033[31mError: User data wipe failed\r\n\033[0m")) {
            size_t offset = 0;
            // Each chunk waits for its answer before the next is sent. The checks after the loop
            // take an offset of exactly CRYPTO_BACKUP_AREA_SIZE as complete, so that size has to
            // be a multiple of kChunk; a break leaves the offset at the chunk that failed.
            for(; offset < CRYPTO_BACKUP_AREA_SIZE; offset += kChunk) {
                if(!checked(step(link, CryptoBackupCmdWrite, (uint32_t)offset, area.data() + offset, kChunk),
                       "\033[31mError: User data write timeout\r\n\033[0m", "\033[31mError: User data write failed\r\n\033[0m")) {
                    break;
                }
                // The offset is where the acknowledged chunk starts, so the figures run one chunk
                // behind until the final line.
                printf("\rProgress: %d%%, write: %u bytes ", (int)(offset * 100 / CRYPTO_BACKUP_AREA_SIZE), (unsigned)offset);
                fflush(stdout);
            }
            if(offset == CRYPTO_BACKUP_AREA_SIZE) {
                printf("\rProgress: 100%%, write: %u bytes\r\n", (unsigned)CRYPTO_BACKUP_AREA_SIZE);
            }
            // The deinit stands first in the && so that it is sent after a broken-off write too.
            ok = nwp_deinit(link) && offset == CRYPTO_BACKUP_AREA_SIZE;
        } else {
            nwp_deinit(link);
        }
    }
    run_end(link);
    return ok;
}

bool file_read(Storage* storage, Area* area) {
    File* file = storage_file_alloc(storage);
    bool ok = false;
    if(!storage_file_open(file, CRYPTO_BACKUP_FILE_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        TIZO_LOG_E(TAG, "Failed to open file");
    } else {
        /* One byte more than the area shows a file of the wrong size. */
        area->resize(CRYPTO_BACKUP_AREA_SIZE + 1);
        // A short file gives fewer bytes and a long one gives CRYPTO_BACKUP_AREA_SIZE + 1, so only
        // the exact size compares equal.
        ok = storage_file_read(file, area->data(), area->size()) == CRYPTO_BACKUP_AREA_SIZE;
        // Drops the extra byte again, so that the size fits the writing and the comparison with an
        // area read from the device.
        area->resize(CRYPTO_BACKUP_AREA_SIZE);
        if(!ok) TIZO_LOG_E(TAG, "Failed to read data from file");
    }
    storage_file_free(file);
    return ok;
}

/* The file is written under a temporary name (one the mount's removal of leftovers knows) and
 * moved into place, so that a cut while writing never leaves a short backup under the real name. */
bool file_create(Storage* storage, const Area& area) {
    // A backup is never overwritten; the remove command has to delete it first.
    if(storage_common_exists(storage, CRYPTO_BACKUP_FILE_PATH)) {
        TIZO_LOG_E(TAG, "File already exists");
        return false;
    }
    TizoString* temporary = storage_temporary_alloc(storage, CRYPTO_BACKUP_FILE_PATH);
    if(!temporary) {
        TIZO_LOG_E(TAG, "Failed to write data to file");
        return false;
    }
    const char* temp = tizo_string_get_cstr(temporary);
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, temp, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    if(ok && storage_file_write(file, area.data(), area.size()) == area.size()) {
        // Closes the file and moves it into place in one call, which is why only the other branch
        // closes it by itself.
        ok = storage_file_close_replace(file, temp, CRYPTO_BACKUP_FILE_PATH) == FSE_OK;
    } else {
        // The file is open here only if the write fell short. It is closed before its temporary
        // name is removed.
        if(ok) storage_file_close(file);
        storage_common_remove(storage, temp);
        ok = false;
    }
    if(!ok) TIZO_LOG_E(TAG, "Failed to write data to file");
    storage_file_free(file);
    storage_temporary_free(storage, temporary);
    return ok;
}

// The number is turned round from the bool: 0 stands for success and 1 for failure.
void result(bool ok) {
    printf("RET: %d\r\n", ok ? 0 : 1);
}

void create(Storage* storage, TizoString* args) {
    UNUSED(args);
    Area area;
    // The file is not touched unless the whole area was read. A backup that already exists is
    // noticed only after that read, and the command then fails.
    const bool ok = user_data_read(&area) && file_create(storage, area);
    if(ok) {
        printf("\033[32mData successfully created to %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
    } else {
        printf("\033[31mError: Failed to create to %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
    }
    result(ok);
}

void remove_file(Storage* storage, TizoString* args) {
    // The rest of the line has to be exactly "Yes"; "yes" is refused as well, and the file stays.
    if(strcmp(tizo_string_get_cstr(args), "Yes") != 0) {
        printf("\033[31mDeleting this file in the future may result in the device not functioning properly.\r\n\033[0m");
        result(false);
        return;
    }
    const bool ok = storage_common_remove(storage, CRYPTO_BACKUP_FILE_PATH) == FSE_OK;
    if(ok) {
        printf("\033[32mFile %s removed successfully\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
    } else {
        TIZO_LOG_E(TAG, "Failed to delete file");
        printf("\033[31mError: Failed to remove file %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
    }
    result(ok);
}

/* The whole image is in hand before the area is wiped, and what was written is read back. */
void restore(Storage* storage, TizoString* args) {
    UNUSED(args);
    Area image;
    if(!file_read(storage, &image)) {
        printf("\033[31mError: Failed to read data from %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
        result(false);
        return;
    }
    // If this fails after the wipe, the device's area may be blank or partly written. The backup
    // file is only read here, so the restore can be run again from it.
    bool ok = user_data_write(image);
    if(ok) {
        Area written;
        // The read is a run of its own with emptied buffers, so the comparison sees what the
        // co-processor returns and not what was sent.
        ok = user_data_read(&written) && written == image;
        if(!ok) TIZO_LOG_E(TAG, "The user data read back differs from the file");
    }
    if(ok) {
        printf("\033[32mData successfully restored to %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
    } else {
        printf("\033[31mError: Failed to restore data to %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
    }
    result(ok);
}

void verify(Storage* storage, TizoString* args) {
    UNUSED(args);
    Area area, image;
    bool ok = false;
    // The device is read first; if that fails, the file is not opened. Each of the three ways to
    // fail has its own message.
    if(!user_data_read(&area)) {
        printf("\033[31mError: Failed to read user data\r\n\033[0m");
    } else if(!file_read(storage, &image)) {
        printf("\033[31mError: Failed to read data from file\r\n\033[0m");
    } else if(area == image) {
        printf("\033[32mData verification successful to %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
        ok = true;
    } else {
        printf("\033[31mError: Data verification failed to %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
    }
    result(ok);
}

// An action gets the arguments that follow its name and prints its own "RET" line.
struct CryptoBackupClient {
    const char* name;
    const char* help;
    void (*action)(Storage* storage, TizoString* args);
};

// Both the usage text and the choice of command walk this table, so a new row is enough to add a
// command.
const CryptoBackupClient CRYPTO_BACKUP_COMMANDS[] = {
    {"create", "create user_data NWP", create},
    {"remove", "remove user_data NWP", remove_file},
    {"restore", "restore user_data NWP", restore},
    {"verify", "verify user_data NWP", verify},
};

void usage() {
    // puts adds the line feed itself, so the "\r" makes a full "\r\n" ending.
    puts("Usage:\r");
    puts("crypto_backup <cmd> <args>\r");
    puts("Cmd list:\r");
    for(const CryptoBackupClient& command : CRYPTO_BACKUP_COMMANDS) {
        printf("\t%s%s - %s\r\n", command.name, strlen(command.name) > 8 ? "\t" : "\t\t", command.help);
    }
}

// Only logs; the drop itself is that the caller does not append the chunk.
void drop_chunk(CryptoBackupLink* link, uint32_t address) {
    TIZO_LOG_W(TAG, "Chunk at %u while %u came, dropped (late, or a copy)", (unsigned)address, (unsigned)link->read_offset);
}

// Runs in the receiver with the mutex held, so it does not wait for room. read_offset moves on
// only when the buffer took the whole chunk.
void append_chunk(CryptoBackupLink* link, const uint8_t* data, size_t size) {
    if(tizo_stream_buffer_send(link->data, data, size, 0) != size) {
        TIZO_LOG_W(TAG, "More data than the user-data area holds, dropped");
        return;
    }
    link->read_offset += (uint32_t)size;
}

/* Under the link's mutex. A chunk at its offset is the next one; one at address 0 after the first
 * is either a copy of the first (from a co-processor that gives offsets) or the next chunk (from
 * one that gives none), and the chunk after it tells. */
void take_chunk(CryptoBackupLink* link, const CryptoBackupEvent& chunk) {
    const bool at_offset = chunk.address == link->read_offset;
    // Before anything was stored only address 0 can match, and that chunk settles nothing, because
    // both kinds of co-processor start with it.
    if(link->read_offset == 0 || link->chunk_addressing == CryptoBackupChunksAtOffset) {
        if(at_offset) append_chunk(link, chunk.data, chunk.data_size);
        else drop_chunk(link, chunk.address);
        return;
    }
    if(link->chunk_addressing == CryptoBackupChunksInOrder) {
        if(chunk.address == 0 || at_offset) {
            append_chunk(link, chunk.data, chunk.data_size);
        } else {
            // Bytes taken in order may include a copy of the first chunk, and they cannot be taken
            // out of the buffer again. So the whole read is marked bad, and user_data_read reports
            // it.
            if(!link->chunks_misread) TIZO_LOG_W(TAG, "A chunk came at its offset after chunks taken in order: the read is void");
            link->chunks_misread = true;
            drop_chunk(link, chunk.address);
        }
        return;
    }
    if(at_offset) {
        link->chunk_addressing = CryptoBackupChunksAtOffset;
        if(link->chunk_held) drop_chunk(link, 0);
        link->chunk_held = false;
        append_chunk(link, chunk.data, chunk.data_size);
    } else if(chunk.address != 0) {
        // An address that is neither 0 nor the expected one does not settle the question, so the
        // addressing stays unknown.
        drop_chunk(link, chunk.address);
    } else if(!link->chunk_held && chunk.data_size == sizeof(link->held)) {
        memcpy(link->held, chunk.data, sizeof(link->held));
        link->chunk_held = true;
    } else {
        TIZO_LOG_I(TAG, "Chunks come without their offset: taken in order");
        link->chunk_addressing = CryptoBackupChunksInOrder;
        if(link->chunk_held) append_chunk(link, link->held, sizeof(link->held));
        link->chunk_held = false;
        append_chunk(link, chunk.data, chunk.data_size);
    }
}

} // namespace

// The memory is plain tizo_malloc memory and no constructor runs, so a new field needs its
// starting value here. The held bytes are left unset, as chunk_held says whether they count.
CryptoBackupLink* crypto_backup_link_alloc(void) {
    CryptoBackupLink* link = static_cast<CryptoBackupLink*>(tizo_malloc(sizeof(CryptoBackupLink)));
    link->mutex = tizo_mutex_alloc(TizoMutexTypeNormal);
    link->active = false;
    link->data = tizo_stream_buffer_alloc(CRYPTO_BACKUP_AREA_SIZE, 1);
    // Holds one answer at most and starts empty, so the first request really waits.
    link->answer = tizo_semaphore_alloc(1, 0);
    link->last_cmd = CryptoBackupCmdNack;
    link->awaited_address = 0;
    link->next_tag = 0;
    link->read_offset = 0;
    link->chunk_addressing = CryptoBackupChunksUnknown;
    link->chunks_misread = false;
    link->chunk_held = false;
    link->channel = nullptr;
    return link;
}

// The channel is not closed here, so no receiver may still be called with this link.
void crypto_backup_link_free(CryptoBackupLink* link) {
    tizo_semaphore_free(link->answer);
    tizo_stream_buffer_free(link->data);
    tizo_mutex_free(link->mutex);
    tizo_free(link);
}

// Called by the intercom for each frame on the channel, with the link as context. It is the other
// half of step and user_data_read: answers wake the first, chunks fill the buffer the second
// watches.
void crypto_backup_link_receive(const uint8_t* frame, size_t size, void* context) {
    CryptoBackupLink* link = static_cast<CryptoBackupLink*>(context);
    CryptoBackupEvent parsed;
    const CryptoBackupFrameKind kind = crypto_backup_frame_parse(frame, size, &parsed);
    if(kind == CryptoBackupFrameKindWrongSize) {
        TIZO_LOG_W(TAG, "Frame of %u bytes dropped", (unsigned)size);
        return;
    }
    // Held to the end, so run_end and user_data_read cannot end the run halfway through a chunk.
    TizoMutexGuard guard(link->mutex);
    if(!link->active) {
        TIZO_LOG_W(TAG, "Frame outside a run dropped");
    } else if(kind == CryptoBackupFrameKindData) {
        take_chunk(link, parsed);
    } else if(kind == CryptoBackupFrameKindAnswer) {
        // An answer with address 0 names no request and is accepted for the one that waits; any
        // other must carry the awaited offset or tag.
        if(parsed.address != 0 && parsed.address != link->awaited_address) {
            TIZO_LOG_W(TAG, "Late answer %u (to %u) to a request no longer waiting dropped", (unsigned)parsed.cmd,
                (unsigned)parsed.address);
            return;
        }
        // Stored before the release, because step reads it as soon as it wakes.
        link->last_cmd = parsed.cmd;
        tizo_semaphore_release(link->answer);
    } else if(kind == CryptoBackupFrameKindOversizedChunk) {
        TIZO_LOG_W(TAG, "Chunk of %u bytes dropped", (unsigned)parsed.data_size);
    } else {
        TIZO_LOG_W(TAG, "Unknown command %u dropped", (unsigned)parsed.cmd);
    }
}

extern "C" void crypto_backup_client_command(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(context);
    TizoString* word = tizo_string_alloc();
    const CryptoBackupClient* chosen = nullptr;
    if(args_read_string_and_trim(args, word)) {
        for(const CryptoBackupClient& command : CRYPTO_BACKUP_COMMANDS) {
            if(strcmp(tizo_string_get_cstr(word), command.name) == 0) chosen = &command;
        }
    }
    // Without a word, or with an unknown one, the usage is printed and no "RET" line.
    if(chosen) {
        Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        chosen->action(storage, args);
        tizo_record_close(RECORD_STORAGE);
    } else {
        usage();
    }
    fflush(stdout);
    tizo_string_free(word);
}
