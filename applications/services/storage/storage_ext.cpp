/* The FAT back end of the storage service: both volumes are FAT layer drives on partitions of
 * the eMMC ("0:/" backup on partition 1, "1:/" external on partition 2). Storage thread only. */
#include <cstdio>
#include <cstring>

#include <diskio.h>
#include <ff.h>
#include <tizo_hal_sdmmc.h>

#include "storage_i.h"
#include "storage_port.h"

#define TAG "StorageExt"

namespace {

// Counted in sectors of 512 bytes: 0x80000 is 524288 sectors, or 256 MiB.
constexpr LBA_t kBackupSectors = 0x80000;
constexpr uint32_t kTransferTimeoutMs = 10000;
constexpr const char* kLabel = "Tavrik SD";

// What one volume keeps behind StorageData::data. The FAT layer holds on to the address of fs from
// mount to unmount, so this block must stay where it is; path is the drive string, three
// characters and a terminator.
struct SDData {
    FATFS fs;
    char path[4];
};

SDData* sd_data(StorageData* storage) {
    return static_cast<SDData*>(storage->data);
}

// Narrows the FAT layer's results to the service's errors. A missing file system reads as
// FSE_NOT_EXIST, just like a missing file, and whatever has no case, such as a disk error, becomes
// FSE_INTERNAL.
FS_Error storage_ext_parse_error(FRESULT error) {
    switch(error) {
    case FR_OK:
        return FSE_OK;
    case FR_NOT_READY:
        return FSE_NOT_READY;
    case FR_NO_FILE:
    case FR_NO_PATH:
    case FR_NO_FILESYSTEM:
        return FSE_NOT_EXIST;
    case FR_INVALID_NAME:
        return FSE_INVALID_NAME;
    case FR_DENIED:
        return FSE_DENIED;
    case FR_EXIST:
        return FSE_EXIST;
    case FR_INVALID_OBJECT:
    case FR_INVALID_PARAMETER:
        return FSE_INVALID_PARAMETER;
    default:
        return FSE_INTERNAL;
    }
}

bool set_result(StorageFile* entry, FRESULT result) {
    // The FAT layer's own result is stored before the change below, so internal_error_id can still
    // say FR_INVALID_OBJECT while error_id says the card is not ready.
    entry->file->internal_error_id = result;
    /* The file system gives up the open objects of a card that failed and could not be brought
     * up again: that is the card's state, not a bad handle. */
    if(result == FR_INVALID_OBJECT && !tizo_hal_sd_alive()) result = FR_NOT_READY;
    entry->file->error_id = storage_ext_parse_error(result);
    return entry->file->error_id == FSE_OK;
}

/* A card marked dead by a failed transfer is brought up again before the volume is mounted or
 * formatted: nothing else revives it. */
void ensure_card() {
    if(!tizo_hal_sd_alive()) tizo_hal_sdmmc_init_card();
}

void fill_info(FileInfo* fileinfo, const FILINFO& fno) {
    // Callers may pass null when they want only to know whether the entry exists.
    if(!fileinfo) return;
    fileinfo->flags = (fno.fattrib & AM_DIR) ? FSF_DIRECTORY : 0;
    fileinfo->size = fno.fsize;
}

// The file object is attached to the entry before the open and stays attached when the open fails;
// file_close is what frees it, so a close has to follow a failed open too.
bool file_open(StorageData*, StorageFile* entry, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    FIL* fil = static_cast<FIL*>(tizo_malloc(sizeof(FIL)));
    entry->file_data = fil;
    BYTE mode = 0;
    if(access_mode & FSAM_READ) mode |= FA_READ;
    if(access_mode & FSAM_WRITE) mode |= FA_WRITE;
    // The open modes are tested as bits. FSOM_OPEN_EXISTING needs no line, as opening only what
    // exists is what the FAT layer does without a creation flag.
    if(open_mode & FSOM_OPEN_ALWAYS) mode |= FA_OPEN_ALWAYS;
    if(open_mode & FSOM_OPEN_APPEND) mode |= FA_OPEN_APPEND;
    if(open_mode & FSOM_CREATE_NEW) mode |= FA_CREATE_NEW;
    if(open_mode & FSOM_CREATE_ALWAYS) mode |= FA_CREATE_ALWAYS;
    return set_result(entry, f_open(fil, path, mode));
}

// The object is freed even when f_close reports an error, so the handle is gone either way. The
// result still matters: closing writes out cached data, and a failure there can mean lost bytes.
bool file_close(StorageData*, StorageFile* entry) {
    FIL* fil = static_cast<FIL*>(entry->file_data);
    bool ok = set_result(entry, f_close(fil));
    tizo_free(fil);
    entry->file_data = nullptr;
    return ok;
}

// Returns the bytes actually read. A count below the request with no error means the end of the
// file.
uint16_t file_read(StorageData*, StorageFile* entry, void* buff, uint16_t bytes_to_read) {
    UINT done = 0;
    set_result(entry, f_read(static_cast<FIL*>(entry->file_data), buff, bytes_to_read, &done));
    return (uint16_t)done;
}

// A full volume shows as a short count while the FAT layer still reports FR_OK, so callers have to
// compare the count and not rely on the error alone.
uint16_t file_write(StorageData*, StorageFile* entry, const void* buff, uint16_t bytes_to_write) {
    UINT done = 0;
    set_result(entry, f_write(static_cast<FIL*>(entry->file_data), buff, bytes_to_write, &done));
    return (uint16_t)done;
}

bool file_seek(StorageData*, StorageFile* entry, uint32_t offset, bool from_start) {
    FIL* fil = static_cast<FIL*>(entry->file_data);
    // offset is unsigned, so a relative seek goes forward only: from position 100 an offset of 50
    // leads to 150. Going back takes an absolute seek.
    FSIZE_t target = from_start ? (FSIZE_t)offset : f_tell(fil) + (FSIZE_t)offset;
    return set_result(entry, f_lseek(fil, target));
}

uint64_t file_tell(StorageData*, StorageFile* entry) {
    // The position comes from the open object without touching the card, so this cannot fail; the
    // error of an earlier call is cleared to say so. file_size and file_eof do the same.
    set_result(entry, FR_OK);
    return f_tell(static_cast<FIL*>(entry->file_data));
}

bool file_truncate(StorageData*, StorageFile* entry) {
    return set_result(entry, f_truncate(static_cast<FIL*>(entry->file_data)));
}

uint64_t file_size(StorageData*, StorageFile* entry) {
    set_result(entry, FR_OK);
    return f_size(static_cast<FIL*>(entry->file_data));
}

bool file_sync(StorageData*, StorageFile* entry) {
    return set_result(entry, f_sync(static_cast<FIL*>(entry->file_data)));
}

bool file_eof(StorageData*, StorageFile* entry) {
    set_result(entry, FR_OK);
    return f_eof(static_cast<FIL*>(entry->file_data)) != 0;
}

// Follows the same ownership as file_open: the directory object hangs on the entry even after a
// failed open, until dir_close frees it.
bool dir_open(StorageData*, StorageFile* entry, const char* path) {
    DIR* dir = static_cast<DIR*>(tizo_malloc(sizeof(DIR)));
    entry->file_data = dir;
    return set_result(entry, f_opendir(dir, path));
}

bool dir_close(StorageData*, StorageFile* entry) {
    DIR* dir = static_cast<DIR*>(entry->file_data);
    bool ok = set_result(entry, f_closedir(dir));
    tizo_free(dir);
    entry->file_data = nullptr;
    return ok;
}

bool dir_read(StorageData*, StorageFile* entry, FileInfo* fileinfo, char* name, uint16_t name_length) {
    FILINFO fno;
    if(!set_result(entry, f_readdir(static_cast<DIR*>(entry->file_data), &fno))) return false;
    fill_info(fileinfo, fno);
    if(name && name_length > 0) {
        // A name longer than the caller's buffer is cut and still terminated.
        snprintf(name, name_length, "%s", fno.fname);
    }
    // The FAT layer reports the end of a directory as success with an empty name. It is turned
    // into false with FSE_NOT_EXIST, which callers use to tell the end from a failed read.
    if(fno.fname[0] == 0) {
        entry->file->error_id = FSE_NOT_EXIST;
        return false;
    }
    return true;
}

bool dir_rewind(StorageData*, StorageFile* entry) {
    return set_result(entry, f_rewinddir(static_cast<DIR*>(entry->file_data)));
}

FS_Error common_stat(StorageData*, const char* path, FileInfo* fileinfo) {
    FILINFO fno;
    FRESULT result = f_stat(path, &fno);
    // fno is filled only on success, so on an error the caller's structure is left as it was.
    if(result == FR_OK) fill_info(fileinfo, fno);
    return storage_ext_parse_error(result);
}

FS_Error common_remove(StorageData*, const char* path) {
    return storage_ext_parse_error(f_unlink(path));
}

FS_Error common_mkdir(StorageData*, const char* path) {
    return storage_ext_parse_error(f_mkdir(path));
}

FS_Error common_fs_info(StorageData* storage, const char*, uint64_t* total_space, uint64_t* free_space) {
    DWORD free_clusters = 0;
    FATFS* fs = nullptr;
    FRESULT result = f_getfree(sd_data(storage)->path, &free_clusters, &fs);
    if(result == FR_OK) {
        // The first two FAT entries stand for no cluster, hence the minus 2. With n_fatent at 1002
        // and 8 sectors a cluster this gives 1000 * 8 * 512 = 4096000 bytes. The cast comes first
        // so that the product is formed in 64 bits.
        if(total_space) *total_space = (uint64_t)(fs->n_fatent - 2) * fs->csize * 512u;
        if(free_space) *free_space = (uint64_t)free_clusters * fs->csize * 512u;
    }
    return storage_ext_parse_error(result);
}

FS_Error common_rename(StorageData*, const char* old_path, const char* new_path, bool replace) {
    /* A file over a file is replaced in one move that a cut cannot leave half done: the next
     * mount's reclaim finishes it. */
    return storage_ext_parse_error(replace ? f_replace(old_path, new_path) : f_rename(old_path, new_path));
}

bool common_equivalent_path(const char* path1, const char* path2) {
    return storage_path_equal_normalised(path1, path2);
}

// Formats the volume, labels it and mounts it. The status moves on with each step that succeeds,
// so after a failure it shows how far the work came: not accessible, no file system, or not
// mounted.
FS_Error storage_format(StorageData* storage) {
    SDData* sd = sd_data(storage);
    ensure_card();
    void* work = tizo_malloc(512);
    MKFS_PARM options = {FM_ANY, 0, 0, 0, 0};
    FRESULT result = f_mkfs(sd->path, &options, work, 512);
    tizo_free(work);
    storage->status = StorageStatusNotAccessible;
    if(result != FR_OK) return storage_ext_parse_error(result);
    storage->status = StorageStatusNoFS;
    /* An unmounted volume has no registration for the label to go through. */
    f_mount(&sd->fs, sd->path, 0);
    char label[16];
    // The label call finds its volume by a drive prefix, so the digit of the drive string and a
    // colon go in front of the label.
    snprintf(label, sizeof(label), "%c:%s", sd->path[0], kLabel);
    result = f_setlabel(label);
    if(result != FR_OK) return storage_ext_parse_error(result);
    storage->status = StorageStatusNotMounted;
    // The last argument of 1 mounts at once, so a volume that cannot be read is found here and not
    // at the first file access.
    result = f_mount(&sd->fs, sd->path, 1);
    if(result == FR_OK) storage->status = StorageStatusOK;
    return storage_ext_parse_error(result);
}

// Joins two independent sources: label and sizes from the file system, identity from the card. The
// identity is filled in even when the file system part failed, and the returned error speaks for
// the file system alone.
FS_Error storage_info(StorageData* storage, SDInfo* info) {
    SDData* sd = sd_data(storage);
    memset(info, 0, sizeof(*info));
    FRESULT result = f_getlabel(sd->path, info->label, nullptr);
    if(result == FR_OK) {
        DWORD free_clusters = 0;
        FATFS* fs = nullptr;
        result = f_getfree(sd->path, &free_clusters, &fs);
        if(result == FR_OK) {
            switch(fs->fs_type) {
            case FS_FAT12:
                info->fs_type = FST_FAT12;
                break;
            case FS_FAT16:
                info->fs_type = FST_FAT16;
                break;
            case FS_FAT32:
                info->fs_type = FST_FAT32;
                break;
            case FS_EXFAT:
                info->fs_type = FST_EXFAT;
                break;
            default:
                info->fs_type = FST_UNKNOWN;
                break;
            }
            // Two sectors make a KiB, but the division by 1024 comes first, so the figure is
            // rounded down to a multiple of 512 KiB: 3000 sectors give 2 * 512 = 1024. The product
            // before it is 64 bits wide.
            info->kb_total = (uint32_t)((uint64_t)(fs->n_fatent - 2) * fs->csize / 1024) * 512u;
            info->kb_free = (uint32_t)((uint64_t)free_clusters * fs->csize / 1024) * 512u;
            info->cluster_size = fs->csize;
            info->sector_size = 512;
        }
    }
    if(tizo_hal_sd_alive()) {
        TizoHalSdInfo card;
        tizo_hal_sdmmc_get_card_info(&card);
        info->manufacturer_id = card.manufacturer_id;
        memcpy(info->oem_id, card.oem_id, sizeof(info->oem_id));
        memcpy(info->product_name, card.product_name, sizeof(info->product_name));
        info->product_revision_major = card.product_revision_major;
        info->product_revision_minor = card.product_revision_minor;
        info->product_serial_number = card.product_serial_number;
        info->manufacturing_month = card.manufacturing_month;
        info->manufacturing_year = card.manufacturing_year;
    }
    return storage_ext_parse_error(result);
}

const char* storage_prefix(StorageData* storage) {
    return sd_data(storage)->path;
}

// One table serves both volumes, since each call finds its drive through the path or the
// StorageData it is given. The entries are matched by position, so their order must follow FS_Api.
const FS_Api g_fs_api = {
    {file_open, file_close, file_read, file_write, file_seek, file_tell, file_truncate, file_size, file_sync, file_eof},
    {dir_open, dir_close, dir_read, dir_rewind},
    {common_stat, common_remove, common_mkdir, common_fs_info, common_equivalent_path, common_rename},
    {storage_ext_mount, storage_ext_unmount, storage_format, storage_info, storage_prefix},
};

} // namespace

extern "C" {

// Has to run before any other call that takes this StorageData, as they all reach the drive
// through data. lun picks the partition, and the drive string comes back from the port.
void storage_ext_init(StorageData* storage, uint8_t lun) {
    SDData* sd = static_cast<SDData*>(tizo_malloc(sizeof(SDData)));
    storage->fs_api = &g_fs_api;
    storage->data = sd;
    storage_port_link_drive(sd->path, lun);
}

int storage_ext_init_bsp(void) {
    // Turns the driver's true for success into the 0 for success that callers get here.
    return tizo_hal_sdmmc_init_card() ? 0 : 1;
}

// On failure the status is left as it was. The lost space check that follows a good mount only
// logs, so its failure does not fail the mount.
FS_Error storage_ext_mount(StorageData* storage) {
    SDData* sd = sd_data(storage);
    ensure_card();
    FRESULT result = f_mount(&sd->fs, sd->path, 1);
    if(result == FR_OK) {
        storage->status = StorageStatusOK;
        /* Space that writes cut off by a power loss left allocated comes back now, while no file
         * is open; a volume the check cannot read whole is left as it is. */
        DWORD reclaimed = 0;
        FRESULT check = f_reclaim(sd->path, &reclaimed);
        if(check != FR_OK) {
            TIZO_LOG_W(TAG, "Lost space check of %s skipped: %d", sd->path, (int)check);
        } else if(reclaimed) {
            TIZO_LOG_W(TAG, "Reclaimed %lu lost clusters on %s", (unsigned long)reclaimed, sd->path);
        }
    }
    return storage_ext_parse_error(result);
}

// Tries a real write: creates a probe file, writes one sector, closes it and removes it. Needs a
// mounted volume, and it overwrites and deletes a file that already has the probe's name.
bool storage_ext_takes_writes(StorageData* storage) {
    static const char kProbe[] = ".write_check~";
    static uint8_t sector[512];
    char path[4 + sizeof(kProbe)];
    snprintf(path, sizeof(path), "%s%s", sd_data(storage)->path, kProbe);
    FIL* fil = static_cast<FIL*>(tizo_malloc(sizeof(FIL)));
    bool ok = f_open(fil, path, FA_WRITE | FA_CREATE_ALWAYS) == FR_OK;
    if(ok) {
        UINT written = 0;
        ok = f_write(fil, sector, sizeof(sector), &written) == FR_OK && written == sizeof(sector);
        // The call stands before "&& ok" so that it runs even after a failed write; the removal
        // below is written the same way, so the probe does not stay behind because of an earlier
        // failure.
        ok = f_close(fil) == FR_OK && ok;
    }
    ok = f_unlink(path) == FR_OK && ok;
    tizo_free(fil);
    return ok;
}

// The status changes only when the unmount succeeded.
FS_Error storage_ext_unmount(StorageData* storage) {
    FRESULT result = f_unmount(sd_data(storage)->path);
    if(result == FR_OK) storage->status = StorageStatusNotReady;
    return storage_ext_parse_error(result);
}

// Writes a new partition table and formats both partitions, which loses everything on the card.
// The steps run in order and the first failure ends them; neither volume is mounted here.
FS_Error storage_ext_mk_partititons(void) {
    LBA_t sectors = 0;
    DRESULT disk = disk_ioctl(0, GET_SECTOR_COUNT, &sectors);
    if(disk != RES_OK) {
        TIZO_LOG_E(TAG, "disk_ioctl failed: %d", (int)disk);
        return FSE_INTERNAL;
    }
    void* work = tizo_malloc(512);
    // Sizes in sectors, ended by a zero: on a card of 16777216 sectors the backup gets 524288 and
    // the external volume the other 16252928.
    LBA_t partitions[] = {kBackupSectors, sectors - kBackupSectors, 0};
    FRESULT result = f_fdisk(0, partitions, work);
    if(result != FR_OK) {
        TIZO_LOG_E(TAG, "f_fdisk failed: %d", (int)result);
    } else {
        /* The backup volume comes last: until it has a file system, a cut leaves a card that
         * the next boot recognises as not laid out yet (storage_ext_card_layout). */
        MKFS_PARM options = {FM_EXFAT, 0, 0, 0, 0};
        result = f_mkfs("1:/", &options, work, 512);
        if(result != FR_OK) {
            TIZO_LOG_E(TAG, "f_mkfs \"1:/\" failed: %d", (int)result);
        } else {
            result = f_mkfs("0:/", &options, work, 512);
            if(result != FR_OK) TIZO_LOG_E(TAG, "f_mkfs \"0:/\" failed: %d", (int)result);
        }
    }
    tizo_free(work);
    return storage_ext_parse_error(result);
}

// Decides from the first sector, and then from trial mounts, whether the card may be laid out.
// Every doubt ends in StorageCardInUse, which protects existing data. The trial mounts take over
// both drives' registrations and leave them empty, so this belongs before the volumes are mounted
// for use.
StorageCardLayout storage_ext_card_layout(void) {
    static uint8_t sector[512] __attribute__((aligned(4)));
    if(!tizo_hal_sd_alive() || !tizo_hal_sdmmc_read_blocks(sector, 0, 1, kTransferTimeoutMs)) return StorageCardInUse;
    bool blank = true;
    for(uint8_t byte : sector) blank = blank && byte == 0;
    if(blank) return StorageCardBlank;
    // The two signature bytes that end a partition table sector; without them the content is
    // unknown and is left alone.
    if(sector[510] != 0x55 || sector[511] != 0xAA) return StorageCardInUse;
    /* A volume without a partition table has its boot sector here, signature and all. */
    if(sector[0] == 0xEB || sector[0] == 0xE9 || sector[0] == 0xE8) return StorageCardInUse;
    bool partitioned = false;
    for(int i = 0; i < 4; i++) {
        // The table starts at byte 446 with four entries of 16 bytes, the last ending at 510 where
        // the signature begins. In each, byte 0 is 0 or 0x80 (active) and byte 4 is the type, 0
        // for an unused entry; another value in byte 0 means this is no partition table.
        const uint8_t* entry = sector + 446 + i * 16;
        if(entry[0] != 0 && entry[0] != 0x80) return StorageCardInUse;
        partitioned = partitioned || entry[4] != 0;
    }
    if(!partitioned) return StorageCardInUse;
    /* The first layout formats the external volume and then the backup: a backup without a
     * file system beside an external volume that has none, or one still empty, is a layout
     * that was cut off. Anything else (a volume with files, a read error) is left alone. */
    FATFS* fs = static_cast<FATFS*>(tizo_malloc(sizeof(FATFS)));
    StorageCardLayout layout = StorageCardInUse;
    // Only a clear "no file system" counts as an unformatted backup. A disk error is a different
    // result and keeps the card as in use.
    if(f_mount(fs, "0:", 1) == FR_NO_FILESYSTEM) {
        f_unmount("0:");
        FRESULT result = f_mount(fs, "1:", 1);
        if(result == FR_NO_FILESYSTEM) {
            layout = StorageCardNoVolumes;
        } else if(result == FR_OK) {
            DIR* dir = static_cast<DIR*>(tizo_malloc(sizeof(DIR)));
            FILINFO info;
            if(f_opendir(dir, "1:/") == FR_OK) {
                // An empty first name with FR_OK means the external volume has no entries at all;
                // one file or directory is enough to keep the card as it is.
                if(f_readdir(dir, &info) == FR_OK && info.fname[0] == 0) layout = StorageCardNoVolumes;
                f_closedir(dir);
            }
            tizo_free(dir);
        }
        // The drive is unregistered whether its mount worked or not, because the FAT layer would
        // otherwise keep pointing at fs after it is freed below.
        f_unmount("1:");
    } else {
        f_unmount("0:");
    }
    tizo_free(fs);
    return layout;
}

} // extern "C"
