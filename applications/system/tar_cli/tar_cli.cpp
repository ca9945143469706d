#include <cstdio>
#include <cstring>

#include <storage.h>
#include <tar_archive.h>
#include <toolbox.h>

#include "tar_cli.h"

namespace {

struct TarCommand {
    const char* name;
    const char* description;
};

const TarCommand TAR_COMMANDS[] = {
    {"c", "Compress directory to tar archive, <path> is the destination path, <args> is the source directory"},
    {"x", "Extract files from tar archive, <path> is the tar file path, <args> is the destination directory"},
};

void usage() {
    puts("Usage:\r");
    puts("tar <cmd> <path> <args>\r");
    puts("The path must start with /bkp or /ext\r");
    puts("Cmd list:\r");
    for(const TarCommand& command : TAR_COMMANDS) {
        printf("\t%s%s - %s\r\n", command.name, "\t", command.description);
    }
}

bool on_volume(const char* path) {
    return strncmp(path, STORAGE_EXT_PATH_PREFIX "/", strlen(STORAGE_EXT_PATH_PREFIX "/")) == 0 ||
           strncmp(path, STORAGE_BKP_PATH_PREFIX "/", strlen(STORAGE_BKP_PATH_PREFIX "/")) == 0;
}

void path_error(const char* role, const char* path) {
    printf("\033[31mError: %s path must start with %s or %s: %s\r\n\033[0m", role, STORAGE_EXT_PATH_PREFIX,
        STORAGE_BKP_PATH_PREFIX, path);
}

/* For "c" the archive is what is written and the directory what is read; for "x" the other way
 * round, and the error names the path by what it is for that command. */
bool check_paths(const char* command, const char* archive, const char* directory) {
    const bool packing = command[0] == 'c';
    bool ok = true;
    if(!on_volume(archive)) {
        path_error(packing ? "Destination" : "Source", archive);
        ok = false;
    } else if(!on_volume(directory)) {
        path_error(packing ? "Source" : "Destination", directory);
        ok = false;
    }
    if(!ok) {
        printf("Example: tar %s /ext/backup.tar /ext/mydir\r\n", command);
        printf("RET: 1\r\n");
    }
    return ok;
}

void print_result(const char* what, bool ok, uint32_t start) {
    printf("%s %s in %lu ms \r\n", what, ok ? "\033[32msuccess\033[0m" : "\033[31mfailed\033[0m",
        (unsigned long)(tizo_get_tick() - start));
    printf("RET: %d\r\n", ok ? 0 : 1);
}

/* Whether path is a directory to pack: FSE_OK, FSE_NOT_EXIST, or the error of a card that
 * could not say. A volume's root has no directory entry of its own to stat: it exists when the
 * volume is mounted. */
FS_Error directory_state(Storage* storage, const char* path) {
    TizoString* cleaned = tizo_string_alloc_set_str(path);
    path_cleanup(cleaned);
    const char* root = tizo_string_get_cstr(cleaned);
    const bool volume = strcmp(root, STORAGE_EXT_PATH_PREFIX) == 0 || strcmp(root, STORAGE_BKP_PATH_PREFIX) == 0;
    FS_Error error;
    if(volume) {
        error = storage_sd_status(storage, root);
        if(error == FSE_INVALID_NAME) error = FSE_NOT_EXIST;
    } else {
        FileInfo info;
        error = storage_common_stat(storage, path, &info);
        if(error == FSE_OK && !file_info_is_dir(&info)) error = FSE_NOT_EXIST;
    }
    tizo_string_free(cleaned);
    return error;
}

/* The archive is written beside its path and moved there only when whole, and the result is
 * printed after that: a pack that fails or is cut leaves the old archive (or none) as it was. */
void pack(Storage* storage, const char* archive_path, const char* directory) {
    const FS_Error found = directory_state(storage, directory);
    if(found == FSE_NOT_EXIST) {
        printf("\033[31mError: Source directory does not exist: %s\r\n\033[0m", directory);
        printf("RET: 1\r\n");
        return;
    }
    if(found != FSE_OK) {
        printf("\033[31mError: Cannot read source directory %s: %s\r\n\033[0m", directory,
            storage_error_get_desc(found));
        printf("RET: 1\r\n");
        return;
    }
    TarArchive* archive = tar_archive_alloc(storage);
    if(!tar_archive_open(archive, archive_path, TarOpenModeWrite)) {
        printf("\033[31mError: Failed to open archive for writing\r\n\033[0m");
        printf("RET: 1\r\n");
    } else {
        printf("Compressing directory %s to %s\r\n", directory, archive_path);
        fflush(stdout);
        const uint32_t start = tizo_get_tick();
        /* The archive itself is left out when it lies inside the directory being packed. */
        const bool added = tar_archive_add_dir(archive, directory, "");
        const bool ok = tar_archive_finalize(archive) && added && tar_archive_commit(archive);
        print_result("Compression", ok, start);
    }
    tar_archive_free(archive);
}

void unpack(Storage* storage, const char* archive_path, const char* directory) {
    if(path_recursive_create_dir(storage, directory) != FSE_OK) {
        printf("\033[31mError: Failed to create directory: %s\r\n\033[0m", directory);
        printf("RET: 1\r\n");
        return;
    }
    TarArchive* archive = tar_archive_alloc(storage);
    if(!tar_archive_open(archive, archive_path, TarOpenModeReadAuto)) {
        printf("\033[31mError: Failed to open archive for reading\r\n\033[0m");
        printf("RET: 1\r\n");
    } else {
        printf("Extracting archive %s to %s\r\n", archive_path, directory);
        fflush(stdout);
        const uint32_t start = tizo_get_tick();
        /* Entries that would leave the destination (absolute names, "..") are refused here. */
        const bool ok = tar_archive_unpack_to(archive, directory, nullptr);
        if(!ok) printf("\033[31mError: %s\r\n\033[0m", tar_archive_get_error(archive));
        print_result("Decompression", ok, start);
    }
    tar_archive_free(archive);
}

} // namespace

extern "C" void tar_command(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(context);
    TizoString* command = tizo_string_alloc();
    TizoString* path = tizo_string_alloc();
    const bool read = args_read_string_and_trim(args, command) && args_read_probably_quoted_string_and_trim(args, path);
    const char* word = tizo_string_get_cstr(command);
    const bool known = read && (strcmp(word, "c") == 0 || strcmp(word, "x") == 0);
    if(!known) {
        usage();
    } else if(check_paths(word, tizo_string_get_cstr(path), tizo_string_get_cstr(args))) {
        Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        if(word[0] == 'c') {
            pack(storage, tizo_string_get_cstr(path), tizo_string_get_cstr(args));
        } else {
            unpack(storage, tizo_string_get_cstr(path), tizo_string_get_cstr(args));
        }
        tizo_record_close(RECORD_STORAGE);
    }
    fflush(stdout);
    tizo_string_free(path);
    tizo_string_free(command);
}
