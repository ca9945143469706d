#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <toolbox.h>

#include "heatshrink_i.h"
#include "tar_archive.h"
#include "tar_archive_i.h"
#include "ustar_i.h"

#define TAG "TarArch"

namespace {

constexpr size_t kCopyBlock = 16384;
constexpr uint16_t kHeatshrinkInputBuffer = 16384;
constexpr size_t kHeatshrinkHeader = 7;
constexpr uint32_t kOpenTries = 10;
constexpr uint32_t kOpenRetryMs = 25;
constexpr uint16_t kNameMax = STORAGE_NAME_SIZE;
constexpr uint64_t kTarMagicOffset = 257;

} // namespace

struct TarArchive {
    Storage* storage;
    File* stream;
    Ustar* tar; /* NULL while closed */
    TarArchiveFileFilterCb unpack_cb;
    void* unpack_cb_context;
    TizoString* path; /* of the open archive, so that packing leaves it out */
    TizoString* temporary; /* write mode: the file written beside path until the commit */
    FS_Error stream_error; /* the first error of the archive file since it was opened */
    char error[192]; /* why the last unpack stopped */
};

namespace {

/* Keeps the first storage error of the archive file: what follows a failed transfer (a seek
 * on an object the volume gave up) says less about it. */
bool noted(TarArchive* archive, bool ok) {
    if(!ok && archive->stream_error == FSE_OK) archive->stream_error = storage_file_get_error(archive->stream);
    return ok;
}

/* The tar core over a storage file. */
int file_read(void* context, void* data, size_t size) {
    TarArchive* archive = static_cast<TarArchive*>(context);
    return noted(archive, storage_file_read(archive->stream, data, size) == size) ? UstarOk : UstarErrorRead;
}

int file_write(void* context, const void* data, size_t size) {
    TarArchive* archive = static_cast<TarArchive*>(context);
    return noted(archive, storage_file_write(archive->stream, data, size) == size) ? UstarOk : UstarErrorWrite;
}

int file_seek(void* context, uint64_t position) {
    TarArchive* archive = static_cast<TarArchive*>(context);
    if(position > UINT32_MAX) return UstarErrorSeek;
    return noted(archive, storage_file_seek(archive->stream, (uint32_t)position, true)) ? UstarOk : UstarErrorSeek;
}

int file_close(void* context) {
    TarArchive* archive = static_cast<TarArchive*>(context);
    return noted(archive, storage_file_close(archive->stream)) ? UstarOk : UstarErrorRead;
}

/* The tar core over decompressed file content. */
struct CompressStream {
    TarArchive* archive;
    File* stream;
    CompressStreamDecoder* decoder;
    size_t header_skip;
};

int32_t compressed_file_read(void* context, uint8_t* buffer, size_t size) {
    TarArchive* archive = static_cast<TarArchive*>(context);
    size_t got = storage_file_read(archive->stream, buffer, size);
    if(got == 0 && !noted(archive, storage_file_get_error(archive->stream) == FSE_OK)) return -1;
    return (int32_t)got;
}

int compress_read(void* context, void* data, size_t size) {
    CompressStream* cs = static_cast<CompressStream*>(context);
    size_t before = compress_stream_decoder_tell(cs->decoder);
    if(!compress_stream_decoder_read(cs->decoder, static_cast<uint8_t*>(data), size)) return UstarErrorRead;
    return compress_stream_decoder_tell(cs->decoder) - before == size ? UstarOk : UstarErrorRead;
}

int compress_write(void* context, const void* data, size_t size) {
    return UstarErrorWrite;
}

int compress_seek(void* context, uint64_t position) {
    CompressStream* cs = static_cast<CompressStream*>(context);
    if(position == 0) {
        if(!noted(cs->archive, storage_file_seek(cs->stream, (uint32_t)cs->header_skip, true))) return UstarErrorSeek;
        return compress_stream_decoder_reset(cs->decoder) ? UstarOk : UstarErrorSeek;
    }
    if((uint64_t)(size_t)position != position) return UstarErrorSeek;
    return compress_stream_decoder_seek(cs->decoder, (size_t)position) ? UstarOk : UstarErrorSeek;
}

int compress_close(void* context) {
    CompressStream* cs = static_cast<CompressStream*>(context);
    compress_stream_decoder_free(cs->decoder);
    bool closed = noted(cs->archive, storage_file_close(cs->stream));
    tizo_free(cs);
    return closed ? UstarOk : UstarErrorRead;
}

void start_tar(TarArchive* archive, const UstarIo& io) {
    archive->tar = static_cast<Ustar*>(tizo_malloc(sizeof(Ustar)));
    ustar_init(archive->tar, &io);
}

bool open_compressed(TarArchive* archive, CompressType type, const CompressConfigHeatshrink* config, size_t skip) {
    CompressStreamDecoder* decoder = compress_stream_decoder_alloc(type, config, compressed_file_read, archive);
    if(!decoder) return false;
    CompressStream* cs = static_cast<CompressStream*>(tizo_malloc(sizeof(CompressStream)));
    cs->archive = archive;
    cs->stream = archive->stream;
    cs->decoder = decoder;
    cs->header_skip = skip;
    start_tar(archive, UstarIo{compress_read, compress_write, compress_seek, compress_close, cs});
    return true;
}

/* The mode the content of the open file asks for, from its first bytes; the file is put back at
 * its start. */
TarOpenMode recognise(TarArchive* archive) {
    File* file = archive->stream;
    uint8_t start[4] = {};
    size_t got = storage_file_read(file, start, sizeof(start));
    noted(archive, storage_file_get_error(file) == FSE_OK);
    TarOpenMode mode = TarOpenModeRead;
    if(got == 4 && memcmp(start, "HSDS", 4) == 0) {
        TIZO_LOG_D(TAG, "Heatshrink detected");
        mode = TarOpenModeReadHeatshrink;
    } else if(got >= 3 && start[0] == 0x1F && start[1] == 0x8B && start[2] == 0x08) {
        TIZO_LOG_D(TAG, "Gzip detected");
        mode = TarOpenModeReadGzip;
    } else {
        uint8_t magic[8] = {};
        bool read = noted(archive, storage_file_seek(file, kTarMagicOffset, true)) &&
                    storage_file_read(file, magic, sizeof(magic)) == sizeof(magic);
        noted(archive, storage_file_get_error(file) == FSE_OK);
        /* POSIX "ustar\0" "00", or GNU tar's own "ustar  \0". */
        if(read && (memcmp(magic, "ustar\0" "00", 8) == 0 || memcmp(magic, "ustar  \0", 8) == 0)) {
            TIZO_LOG_D(TAG, "Tarball detected");
        } else {
            TIZO_LOG_W(TAG, "File format cannot be recognized, assuming TAR");
        }
    }
    storage_file_seek(file, 0, true);
    return mode;
}

bool open_with_retries(File* file, const char* path, FS_AccessMode access, FS_OpenMode mode) {
    for(uint32_t left = kOpenTries; left > 0; left--) {
        if(storage_file_open(file, path, access, mode)) return true;
        storage_file_close(file);
        TIZO_LOG_W(TAG, "Failed to open '%s', reties: %d", path, (int)(left - 1));
        if(left > 1) tizo_delay_ms(kOpenRetryMs);
    }
    return false;
}

} // namespace

TarArchive* tar_archive_alloc(Storage* storage) {
    tizo_check(storage);
    TarArchive* archive = static_cast<TarArchive*>(tizo_malloc(sizeof(TarArchive)));
    archive->storage = storage;
    archive->stream = storage_file_alloc(storage);
    archive->path = tizo_string_alloc();
    archive->temporary = nullptr;
    return archive;
}

namespace {

/* Gives up an archive being written that was not committed: path keeps what it had. */
void discard_temporary(TarArchive* archive) {
    if(!archive->temporary) return;
    storage_simply_remove(archive->storage, tizo_string_get_cstr(archive->temporary));
    storage_temporary_free(archive->storage, archive->temporary);
    archive->temporary = nullptr;
}

} // namespace

void tar_archive_free(TarArchive* archive) {
    tizo_check(archive);
    if(archive->tar) {
        ustar_close(archive->tar);
        tizo_free(archive->tar);
        archive->tar = nullptr;
    }
    discard_temporary(archive);
    storage_file_free(archive->stream);
    tizo_string_free(archive->path);
    tizo_free(archive);
}

bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode) {
    tizo_check(archive);
    tizo_check(path);
    tizo_check(!archive->tar);
    bool writing = mode == TarOpenModeWrite;
    bool automatic = mode == TarOpenModeReadAuto;
    if(!writing && !automatic && mode != TarOpenModeRead && mode != TarOpenModeReadGzip &&
       mode != TarOpenModeReadHeatshrink) {
        return false;
    }
    /* An archive is written beside its name and moved there by the commit: until then, and
     * after any failure, a file at path keeps what it had. */
    if(writing) {
        archive->temporary = storage_temporary_alloc(archive->storage, path);
        if(!archive->temporary) {
            TIZO_LOG_E(TAG, "Cannot write %s: %s", path, storage_error_get_desc(FSE_ALREADY_OPEN));
            return false;
        }
    }
    bool opened = writing ? storage_file_open(archive->stream, tizo_string_get_cstr(archive->temporary), FSAM_WRITE,
                                FSOM_CREATE_ALWAYS)
                          : storage_file_open(archive->stream, path, FSAM_READ, FSOM_OPEN_EXISTING);
    if(!opened) {
        if(automatic) TIZO_LOG_E(TAG, "Cannot open file: %s", path);
        storage_file_close(archive->stream);
        if(writing) {
            storage_temporary_free(archive->storage, archive->temporary);
            archive->temporary = nullptr;
        }
        return false;
    }
    archive->stream_error = FSE_OK;
    if(automatic) mode = recognise(archive);
    tizo_string_set_str(archive->path, path);

    if(mode == TarOpenModeReadGzip) {
        if(!open_compressed(archive, CompressTypeGzip, nullptr, 0)) {
            storage_file_close(archive->stream);
            return false;
        }
    } else if(mode == TarOpenModeReadHeatshrink) {
        uint8_t header[kHeatshrinkHeader];
        bool valid = storage_file_read(archive->stream, header, sizeof(header)) == sizeof(header) &&
                     memcmp(header, "HSDS", 4) == 0;
        /* A window or look-ahead the format does not allow cannot be decoded. */
        if(valid && !heatshrink_decoder_params_valid(header[5], header[6])) {
            TIZO_LOG_E(TAG, "Unsupported heatshrink window %u, look-ahead %u", header[5], header[6]);
            valid = false;
        }
        CompressConfigHeatshrink config = {header[5], header[6], kHeatshrinkInputBuffer};
        if(!valid || !open_compressed(archive, CompressTypeHeatshrink, &config, kHeatshrinkHeader)) {
            storage_file_close(archive->stream);
            return false;
        }
    } else {
        start_tar(archive, UstarIo{file_read, file_write, file_seek, file_close, archive});
    }
    return true;
}

void tar_archive_set_file_callback(TarArchive* archive, TarArchiveFileFilterCb callback, void* context) {
    tizo_check(archive);
    archive->unpack_cb = callback;
    archive->unpack_cb_context = context;
}

const char* tar_archive_get_error(const TarArchive* archive) {
    tizo_check(archive);
    return archive->error;
}

namespace {

/* Logs why unpacking stops and keeps it for the caller. */
__attribute__((format(printf, 2, 3))) void stop_because(TarArchive* archive, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(archive->error, sizeof(archive->error), format, args);
    va_end(args);
    TIZO_LOG_E(TAG, "%s", archive->error);
}

/* Says the figure the check compared with: what is left of the limit once earlier entries are
 * unpacked. */
void refuse_over_limit(TarArchive* archive, const char* entry, uint64_t size, uint64_t limit, uint64_t written,
    const char* bound) {
    if(written == 0) {
        stop_because(archive, "Refusing entry \"%s\": %llu bytes exceed the unpack limit of %llu bytes (%s)", entry,
            (unsigned long long)size, (unsigned long long)limit, bound);
    } else {
        stop_because(archive,
            "Refusing entry \"%s\": %llu bytes exceed the %llu bytes left of the unpack limit of %llu bytes (%s)", entry,
            (unsigned long long)size, (unsigned long long)(limit - written), (unsigned long long)limit, bound);
    }
}

/* Why a read of the archive failed: the storage's error when the card refused it, else the
 * content. */
const char* read_failure(TarArchive* archive) {
    const FS_Error error = archive->stream_error != FSE_OK ? archive->stream_error : storage_file_get_error(archive->stream);
    return error != FSE_OK ? storage_error_get_desc(error) : "the archive is damaged";
}

/* Counts on from one unpack to the next: two unpacks into one folder at once never pick the same
 * name, which a look at the folder alone would give both of them. */
std::atomic<uint32_t> next_unpack_name{0};

/* A name in the folder of path that nothing holds yet: the entry is written there and moved into
 * place once whole. Short whatever the entry's name, so that it fits wherever the name does. */
void temporary_beside(Storage* storage, const char* path, TizoString* temporary) {
    TizoString* folder = tizo_string_alloc();
    path_extract_dirname(path, folder);
    for(uint32_t n = next_unpack_name++;; n = next_unpack_name++) {
        tizo_string_printf(temporary, "%s/.unpack~%lu", tizo_string_get_cstr(folder), (unsigned long)n);
        /* Any answer but "exists" ends the search; a volume that fails here fails the open too. */
        if(storage_common_stat(storage, tizo_string_get_cstr(temporary), nullptr) != FSE_OK) break;
    }
    tizo_string_free(folder);
}

FS_Error move_into_place(Storage* storage, const char* from, const char* to) {
    FS_Error error = FSE_OK;
    for(uint32_t left = kOpenTries; left > 0; left--) {
        error = storage_common_rename(storage, from, to);
        if(error != FSE_ALREADY_OPEN) break;
        TIZO_LOG_W(TAG, "Failed to open '%s', reties: %d", to, (int)(left - 1));
        if(left > 1) tizo_delay_ms(kOpenRetryMs);
    }
    return error;
}

/* Writes the entry's data under a temporary name and renames it over out_path once all of it is
 * written and closed: a failure or a cut never leaves a file cut short under the entry's name. */
bool extract_file(TarArchive* archive, const char* out_path, uint64_t size, uint8_t* buffer) {
    TizoString* temporary = tizo_string_alloc();
    temporary_beside(archive->storage, out_path, temporary);
    TizoString* claim = tizo_string_alloc_set(temporary);
    storage_common_resolve_path_and_ensure_app_directory(archive->storage, claim);
    storage_temporary_claim(archive->storage, tizo_string_get_cstr(claim));
    const char* temp = tizo_string_get_cstr(temporary);
    File* out = storage_file_alloc(archive->storage);
    /* The entry's name is this writer's until the move: another writer of it waits or is refused. */
    const bool held = storage_common_hold(archive->storage, out_path, temp) == FSE_OK;
    bool ok = held && open_with_retries(out, temp, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    if(!held) {
        stop_because(archive, "Failed to create '%s': %s", out_path, storage_error_get_desc(FSE_ALREADY_OPEN));
    } else if(!ok) {
        stop_because(archive, "Failed to create '%s': %s", out_path, storage_file_get_error_desc(out));
    }
    uint64_t left = size;
    while(ok && left > 0) {
        size_t chunk = left < kCopyBlock ? (size_t)left : kCopyBlock;
        if(ustar_read_data(archive->tar, buffer, chunk) != UstarOk) {
            stop_because(archive, "Failed to read entry data for '%s': %s", out_path, read_failure(archive));
            ok = false;
        } else if(storage_file_write(out, buffer, chunk) != chunk) {
            stop_because(archive, "Failed to write '%s': %s", out_path, storage_file_get_error_desc(out));
            ok = false;
        } else {
            left -= chunk;
        }
    }
    const bool opened = storage_file_is_open(out);
    if(opened && !storage_file_close(out) && ok) {
        stop_because(archive, "Failed to write '%s': %s", out_path, storage_file_get_error_desc(out));
        ok = false;
    }
    storage_file_free(out);
    if(ok) {
        const FS_Error error = move_into_place(archive->storage, temp, out_path);
        if(error != FSE_OK) {
            stop_because(archive, "Failed to move '%s' into place: %s", out_path, storage_error_get_desc(error));
            ok = false;
        }
    }
    /* One the card refuses to remove goes once it works again (the storage's leftovers). */
    if(!ok && opened) storage_simply_remove(archive->storage, temp);
    if(held) storage_common_release(archive->storage, temp);
    storage_temporary_release(archive->storage, tizo_string_get_cstr(claim));
    tizo_string_free(claim);
    tizo_string_free(temporary);
    return ok;
}

/* Creates the folders of relative under destination that are missing, up to and with the last
 * part when it names a folder itself: archives need not carry an entry for every folder (GNU tar
 * given single files, Python's tarfile). made keeps the last folder known to exist, so that the
 * entries of one folder cost one look-up. */
bool make_folders(TarArchive* archive, const char* destination, const char* relative, bool last_is_folder,
    TizoString* made) {
    const char* end = last_is_folder ? relative + strlen(relative) : strrchr(relative, '/');
    if(!end || end == relative) return true;
    TizoString* folder = tizo_string_alloc();
    path_concat(destination, std::string(relative, end - relative).c_str(), folder);
    const bool known = tizo_string_equal(folder, made);
    tizo_string_free(folder);
    if(known) return true;
    tizo_string_reset(made);
    TizoString* path = tizo_string_alloc();
    bool ok = true;
    for(const char* part = relative; ok && part <= end;) {
        const char* slash = strchr(part, '/');
        const char* stop = slash && slash < end ? slash : end;
        path_concat(destination, std::string(relative, stop - relative).c_str(), path);
        const char* folder_path = tizo_string_get_cstr(path);
        /* Another unpack may make the same folder at the same moment: one that is there is done. */
        const FS_Error error =
            storage_dir_exists(archive->storage, folder_path) ? FSE_OK : storage_common_ensure_dir(archive->storage, folder_path);
        if(error != FSE_OK) {
            stop_because(archive, "Failed to create directory '%s': %s", folder_path, storage_error_get_desc(error));
            ok = false;
        }
        part = stop + 1;
    }
    if(ok) tizo_string_set(made, path);
    tizo_string_free(path);
    return ok;
}

} // namespace

bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter) {
    tizo_check(archive);
    tizo_check(destination);
    tizo_check(archive->tar);
    TIZO_LOG_I(TAG, "Restoring '%s'", destination);

    archive->error[0] = '\0';
    uint64_t limit = UINT64_MAX;
    const char* bound = "no bound";
    uint64_t free_space = 0;
    if(storage_common_fs_info(archive->storage, destination, nullptr, &free_space, nullptr) == FSE_OK) {
        limit = free_space > TAR_ARCHIVE_FREE_RESERVE ? free_space - TAR_ARCHIVE_FREE_RESERVE : 0;
        bound = "the free space less a reserve of 1 MiB";
    }
    /* A small compressed archive can stand for a huge content (a file of zeros shrinks a
     * thousandfold): it may unpack to some hundred times its own size only. */
    const uint64_t archive_size = storage_file_size(archive->stream);
    if(archive_size <= UINT64_MAX / TAR_ARCHIVE_DEFAULT_RATIO && archive_size * TAR_ARCHIVE_DEFAULT_RATIO < limit) {
        limit = archive_size * TAR_ARCHIVE_DEFAULT_RATIO;
        bound = "512 times the archive's size";
    }
    uint64_t written = 0;

    UstarHeader* header = static_cast<UstarHeader*>(tizo_malloc(sizeof(UstarHeader)));
    uint8_t* buffer = static_cast<uint8_t*>(tizo_malloc(kCopyBlock));
    TizoString* name = tizo_string_alloc();
    TizoString* out_path = tizo_string_alloc();
    TizoString* relative = tizo_string_alloc();
    TizoString* made = tizo_string_alloc();
    bool ok = ustar_rewind(archive->tar) == UstarOk;
    if(!ok) stop_because(archive, "Failed to read the archive: %s", read_failure(archive));
    while(ok) {
        int r = ustar_read_header(archive->tar, header);
        if(r == UstarErrorEnd) break;
        if(r != UstarOk) {
            if(archive->stream_error != FSE_OK || storage_file_get_error(archive->stream) != FSE_OK) {
                stop_because(archive, "Failed to read archive entry: %s", read_failure(archive));
            } else {
                stop_because(archive, "Failed to read archive entry: %d (the archive is damaged)", r);
            }
            ok = false;
            break;
        }
        bool is_dir = header->type == UstarTypeDirectory;
        if(archive->unpack_cb && !archive->unpack_cb(header->name, is_dir, archive->unpack_cb_context)) {
            TIZO_LOG_W(TAG, "filter: skipping entry \"%s\"", header->name);
        } else if(is_dir) {
            if(!tar_archive_entry_name_normalise(header->name, relative)) {
                stop_because(archive, "Refusing entry \"%s\": it leaves the destination", header->name);
                ok = false;
                break;
            }
            if(!make_folders(archive, destination, tizo_string_get_cstr(relative), true, made)) {
                ok = false;
                break;
            }
        } else if(header->type == UstarTypeFile) {
            TIZO_LOG_D(TAG, "Extracting %u bytes to '%s'", (unsigned)header->size, header->name);
            tizo_string_set_str(name, header->name);
            if(converter) converter(name);
            const char* entry = tizo_string_get_cstr(name);
            if(!tar_archive_entry_name_normalise(entry, relative) || tizo_string_empty(relative)) {
                stop_because(archive, "Refusing entry \"%s\": it leaves the destination", entry);
                ok = false;
                break;
            }
            if(header->size > limit - written) {
                refuse_over_limit(archive, entry, header->size, limit, written, bound);
                ok = false;
                break;
            }
            if(!make_folders(archive, destination, tizo_string_get_cstr(relative), false, made)) {
                ok = false;
                break;
            }
            path_concat(destination, tizo_string_get_cstr(relative), out_path);
            if(!extract_file(archive, tizo_string_get_cstr(out_path), header->size, buffer)) {
                ok = false;
                break;
            }
            written += header->size;
        } else {
            TIZO_LOG_W(TAG, "not extracting unsupported type \"%s\"", header->name);
        }
        ustar_next(archive->tar);
    }
    tizo_string_free(made);
    tizo_string_free(relative);
    tizo_string_free(out_path);
    tizo_string_free(name);
    tizo_free(buffer);
    tizo_free(header);
    return ok;
}

bool tar_archive_dir_add_element(TarArchive* archive, const char* path) {
    tizo_check(archive);
    tizo_check(archive->tar);
    return ustar_write_dir_header(archive->tar, path, 0) == UstarOk;
}

bool tar_archive_file_add_header(TarArchive* archive, const char* path, uint64_t size) {
    tizo_check(archive);
    tizo_check(archive->tar);
    return ustar_write_file_header(archive->tar, path, size, 0) == UstarOk;
}

bool tar_archive_file_add_data_block(TarArchive* archive, const uint8_t* data, size_t length) {
    tizo_check(archive);
    tizo_check(archive->tar);
    tizo_check(data || length == 0);
    return ustar_write_data(archive->tar, data, length) == UstarOk;
}

bool tar_archive_file_finalize(TarArchive* archive) {
    tizo_check(archive);
    tizo_check(archive->tar);
    return ustar_finish_entry(archive->tar) == UstarOk;
}

bool tar_archive_finalize(TarArchive* archive) {
    tizo_check(archive);
    tizo_check(archive->tar);
    return ustar_finalize(archive->tar) == UstarOk;
}

bool tar_archive_commit(TarArchive* archive) {
    tizo_check(archive);
    tizo_check(archive->tar);
    tizo_check(archive->temporary);
    /* The close writes the tail and the size out: only an archive closed whole is moved. */
    const bool closed = ustar_close(archive->tar) == UstarOk;
    tizo_free(archive->tar);
    archive->tar = nullptr;
    const char* temp = tizo_string_get_cstr(archive->temporary);
    FS_Error error = FSE_OK;
    if(!closed) {
        error = storage_file_get_error(archive->stream);
        if(error == FSE_OK) error = FSE_INTERNAL;
    } else error = storage_common_rename(archive->storage, temp, tizo_string_get_cstr(archive->path));
    if(error != FSE_OK) {
        TIZO_LOG_E(TAG, "Failed to save archive '%s': %s", tizo_string_get_cstr(archive->path),
            storage_error_get_desc(error));
        discard_temporary(archive);
        return false;
    }
    storage_temporary_free(archive->storage, archive->temporary);
    archive->temporary = nullptr;
    return true;
}

bool tar_archive_add_file(TarArchive* archive, const char* path, const char* name, uint64_t size) {
    tizo_check(archive);
    tizo_check(path);
    tizo_check(name);
    File* src = storage_file_alloc(archive->storage);
    bool ok = open_with_retries(src, path, FSAM_READ, FSOM_OPEN_EXISTING);
    ok = ok && tar_archive_file_add_header(archive, name, size);
    uint8_t* buffer = ok ? static_cast<uint8_t*>(tizo_malloc(kCopyBlock)) : nullptr;
    uint64_t left = size;
    while(ok && left > 0) {
        size_t want = left < kCopyBlock ? (size_t)left : kCopyBlock;
        size_t got = storage_file_read(src, buffer, want);
        if(got == 0) {
            TIZO_LOG_E(TAG, "Failed to read '%s': %s", path, storage_file_get_error_desc(src));
            ok = false;
            break;
        }
        ok = tar_archive_file_add_data_block(archive, buffer, got);
        left -= got;
    }
    if(buffer) {
        /* Finished also after a failure, so that the archive stays readable up to here. */
        ok = tar_archive_file_finalize(archive) && ok;
        tizo_free(buffer);
    }
    storage_file_free(src);
    return ok;
}

bool tar_archive_add_dir(TarArchive* archive, const char* path, const char* prefix) {
    tizo_check(archive);
    tizo_check(path);
    tizo_check(prefix);
    TIZO_LOG_I(TAG, "Backing up '%s', '%s'", path, prefix);
    File* dir = storage_file_alloc(archive->storage);
    bool ok = storage_dir_open(dir, path);
    char* name = static_cast<char*>(tizo_malloc(kNameMax));
    TizoString* full_path = tizo_string_alloc();
    TizoString* archive_name = tizo_string_alloc();
    FileInfo info;
    while(ok) {
        if(!storage_dir_read(dir, &info, name, kNameMax)) {
            ok = storage_file_get_error(dir) == FSE_NOT_EXIST;
            break;
        }
        path_concat(path, name, full_path);
        if(prefix[0] == '\0') {
            tizo_string_set_str(archive_name, name);
        } else {
            path_concat(prefix, name, archive_name);
        }
        const char* fs_path = tizo_string_get_cstr(full_path);
        const char* entry = tizo_string_get_cstr(archive_name);
        if(file_info_is_dir(&info)) {
            ok = tar_archive_dir_add_element(archive, entry) && tar_archive_add_dir(archive, fs_path, entry);
        } else if(storage_common_equivalent_path(archive->storage, fs_path, tizo_string_get_cstr(archive->path)) ||
                  (archive->temporary &&
                      storage_common_equivalent_path(archive->storage, fs_path, tizo_string_get_cstr(archive->temporary)))) {
            /* Reading the archive being written would wait for ever on its own open file; the old
             * archive it replaces is no part of the new one either. */
            TIZO_LOG_W(TAG, "Leaving out the archive itself: '%s'", fs_path);
        } else {
            ok = tar_archive_add_file(archive, fs_path, entry, info.size);
        }
    }
    tizo_string_free(archive_name);
    tizo_string_free(full_path);
    tizo_free(name);
    storage_file_free(dir);
    return ok;
}
