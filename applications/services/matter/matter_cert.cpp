/* The certification declaration's choice: the selection file of the data folder names a type,
 * the asset folder holds one CD file per type. */
#include <cstdio>
#include <cstring>

#include "matter_i.h"

#define CERT_TAG "MatterCert"

namespace {

// Indexed by MatterCertificationType. Each name serves both as the content of the selection file
// and as part of the CD's file name, so renaming one orphans existing files.
const char* const kNames[MatterCertificationTypeMax] = {"production", "dev", "certification"};

MatterCertificationType read_wanted(Storage* storage) {
    char text[MATTER_CD_SELECTION_MAX + 1];
    storage_simply_read_entire_file(storage, MATTER_CD_SELECTION_PATH, text, sizeof(text));
    /* Exactly a name: a line end after it makes the file invalid. */
    for(uint8_t t = 0; t < MatterCertificationTypeMax; t++) {
        // The comparison includes the terminator, so "development" is not taken for "dev".
        if(strncmp(text, kNames[t], MATTER_CD_SELECTION_MAX) == 0) return (MatterCertificationType)t;
    }
    TIZO_LOG_W(CERT_TAG, "Certification type not configured or invalid, falling back");
    return MatterCertificationTypeMax;
}

bool has_cd(Storage* storage, MatterCertificationType type) {
    // The longest path, the one for "certification", has 44 characters and fits.
    char path[64];
    matter_cert_path(type, path, sizeof(path));
    FileInfo info = {};
    // An empty file counts as absent, so the search in matter_cert_load moves on to the next type.
    return storage_common_stat(storage, path, &info) == FSE_OK && !file_info_is_dir(&info) && info.size > 0;
}

} // namespace

extern "C" {

void matter_cert_path(MatterCertificationType type, char* path, size_t size) {
    tizo_check(type < MatterCertificationTypeMax);
    snprintf(path, size, MATTER_CD_PATH_FORMAT, kNames[type]);
}

// Searches from the wanted type towards the end of the enum and does not turn back. With "dev"
// wanted and only the certification CD present, actual becomes certification; with only the
// production CD present it fails, and handle_init_backend then answers MatterStatusBadConfig.
bool matter_cert_load(Storage* storage, MatterCertificationConfig* config) {
    config->wanted = read_wanted(storage);
    config->actual = MatterCertificationTypeMax;
    // Without a valid selection the search starts at production.
    uint8_t from = config->wanted == MatterCertificationTypeMax ? MatterCertificationTypeProduction : config->wanted;
    for(uint8_t t = from; t < MatterCertificationTypeMax; t++) {
        if(has_cd(storage, (MatterCertificationType)t)) {
            config->actual = (MatterCertificationType)t;
            TIZO_LOG_I(CERT_TAG, "Config loaded");
            return true;
        }
    }
    TIZO_LOG_E(CERT_TAG, "No certification data available");
    return false;
}

MatterStatus matter_cert_store(Storage* storage, MatterCertificationType type) {
    tizo_check(type < MatterCertificationTypeMax);
    const char* name = kNames[type];
    if(!storage_simply_mkdir(storage, MATTER_DATA_DIR) ||
       !storage_simply_write_entire_file(storage, MATTER_CD_SELECTION_PATH, name, strlen(name))) {
        TIZO_LOG_E(CERT_TAG, "Failed to set config");
        return MatterStatusFsError;
    }
    TIZO_LOG_I(CERT_TAG, "Config set successfully");
    return MatterStatusOk;
}

} // extern "C"
