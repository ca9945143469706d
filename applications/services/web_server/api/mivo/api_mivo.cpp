/* Bodies of the Mivo timer area to and from the timer service's records. */
#include "api_mivo.h"

#include <cstring>

#include <mivo_timer_documents.h>
#include <tizo.h>

namespace {

/* How long a profile change waits for its save: a few eMMC retries, never for ever. */
constexpr uint32_t kSaveWaitMs = 3000;

struct ProfileSlot {
    const char* name;
    MivoTimerProfileId id;
};

// The only names a request may use for a slot; a new profile needs a row here to be reachable.
const ProfileSlot api_mivo_profile_path_table[] = {
    {"mivo", MivoTimerProfileIdMivo},
    {"custom", MivoTimerProfileIdCustom},
};

} // namespace

extern "C" {

// The texts are string literals, so the caller must not free them. The switch has no default, and
// a value outside the enumeration ends in the crash below.
const char* api_mivo_status_text(ApiMivoStatus status) {
    switch(status) {
    case ApiMivoOk: return "OK";
    case ApiMivoBadSnapshot: return "Failed to parse snapshot";
    case ApiMivoBadProfile: return "Failed to parse profile";
    case ApiMivoBadSlot: return "Invalid profile slot name";
    case ApiMivoSaveFailed: return "Failed to save the profile";
    case ApiMivoStaleSnapshot: return "Snapshot is not newer than the device's";
    case ApiMivoStaleProfile: return "Profile is not newer than the device's";
    case ApiMivoInvalidProfile: return "Invalid profile";
    }
    tizo_crash("Unknown Mivo API status");
}

bool api_mivo_profile_slot(const char* name, MivoTimerProfileId* id) {
    for(const ProfileSlot& slot : api_mivo_profile_path_table) {
        // Compares whole names, unlike the POST keys of the input area, so "miv" is refused. On
        // false, *id is left unwritten.
        if(strcmp(name, slot.name) == 0) {
            *id = slot.id;
            return true;
        }
    }
    return false;
}

char* api_mivo_snapshot_get(MivoTimer* timer) {
    MivoTimerSnapshot snapshot;
    mivo_timer_get_snapshot(timer, &snapshot);
    return mivo_timer_snapshot_serialize(&snapshot);
}

ApiMivoStatus api_mivo_snapshot_put(MivoTimer* timer, const char* body, size_t length) {
    MivoTimerSnapshot snapshot;
    // A body that does not parse returns here, before the timer is called.
    if(!mivo_timer_snapshot_deserialize(&snapshot, body, length)) return ApiMivoBadSnapshot;
    return mivo_timer_set_snapshot_taken(timer, &snapshot) ? ApiMivoOk : ApiMivoStaleSnapshot;
}

ApiMivoStatus api_mivo_profile_get(MivoTimer* timer, const char* slot, char** json) {
    MivoTimerProfileId id;
    // On a bad slot *json is not written, so the caller may read and free it only after ApiMivoOk.
    if(!api_mivo_profile_slot(slot, &id)) return ApiMivoBadSlot;
    MivoTimerProfile profile;
    mivo_timer_get_profile(timer, id, &profile);
    *json = mivo_timer_profile_serialize(&profile);
    return ApiMivoOk;
}

ApiMivoStatus api_mivo_profile_put(MivoTimer* timer, const char* slot, const char* body, size_t length) {
    MivoTimerProfileId id;
    // With both a wrong slot and a broken body, the slot is what gets reported.
    if(!api_mivo_profile_slot(slot, &id)) return ApiMivoBadSlot;
    MivoTimerProfile profile;
    if(!mivo_timer_profile_deserialize(&profile, body, length)) return ApiMivoBadProfile;
    // Starts as a rejection, so a result the call left unwritten would not read as accepted.
    MivoTimerSetProfileResult result = MivoTimerSetProfileResultRejectedInvalid;
    /* An accepted profile holds either way; a failed save is the caller's to hear. */
    const bool is_saved = mivo_timer_set_profile_saved(timer, id, &profile, kSaveWaitMs, &result);
    // The outcome is decided by result first; is_saved counts only for an accepted profile.
    // Accepted but not saved within the wait gives ApiMivoSaveFailed, although the timer already
    // uses the profile.
    switch(result) {
    case MivoTimerSetProfileResultAccepted: return is_saved ? ApiMivoOk : ApiMivoSaveFailed;
    case MivoTimerSetProfileResultRejectedInvalid: return ApiMivoInvalidProfile;
    // Both refusals share one status, so the client cannot tell them apart.
    case MivoTimerSetProfileResultRejectedOutdated:
    case MivoTimerSetProfileResultRejectedOwn: return ApiMivoStaleProfile;
    }
    // Reached only with a value outside the enumeration; each listed result returns above.
    tizo_crash("Invalid MivoTimerSetProfileResult value");
}

} // extern "C"
