/* The co-processor's Bluetooth LE on channel 5: the radio, its GATT server and its bonds, with a
 * phone that a person or a test drives with the console word "ble".
 *
 * It answers the firmware's system requests (Init, Enable, Disable, GetStatus, ForgetPairing,
 * SetDeviceName) and keeps the GATT mirror's values from its service Init and Update frames.
 * While a phone is connected every value the firmware writes is a notification the phone
 * receives, and each is reported back delivered (a service Update response of count 1); with no
 * phone none is, and with delivery reports held ("ble txdone off") they wait until "ble txdone
 * on" sends them, whoever is connected then. The phone connects while the
 * device advertises, pairs (the bond is kept in "ble_bonds.txt" of the state folder until the
 * firmware forgets pairings), writes characteristics (a value longer than the characteristic
 * goes as several writes) and disconnects. Every change of connection or bond is reported with
 * a SetStatus notification: the status byte, the phone's address and whether it is bonded. */
#pragma once

#include <coproc_sim.h>

#ifdef __cplusplus
#include <string>
#include <vector>

struct CoprocSimBleInfo {
    uint8_t status = 0; /* as the firmware's BleServiceStatus */
    bool services_initialised[5] = {};
    std::string device_name;
    bool phone_connected = false;
    bool phone_bonded = false;
    std::string phone_address;
    std::vector<std::string> bonds;
    uint32_t requests[8] = {}; /* system requests received, by command */
    uint32_t ignored_frames = 0;
    uint32_t updates[5] = {}; /* service Update requests of the firmware, by service */
    /* Every notification a phone received, in order: service index, characteristic, value and
     * the address of the phone connected then. */
    struct Notification {
        uint8_t service;
        uint8_t characteristic;
        std::string value;
        std::string phone;
    };
    std::vector<Notification> notifications;
    /* The firmware's answers to the phone's writes: result and entry count. */
    uint32_t writes_answered = 0;
    uint32_t writes_refused = 0;
    uint8_t last_write_count = 0;
    /* The mirror's current value of each service's characteristics. */
    std::vector<std::string> values[5];
};

/* False when the service was not added. */
bool coproc_sim_ble_get(CoprocSim* sim, CoprocSimBleInfo* out);

extern "C" {
#endif

void coproc_sim_ble_add(CoprocSim* sim);

#ifdef __cplusplus
}
#endif
