/* The simulated board as a whole: its data folder (the state that survives a restart), what a
 * reset and a power-off do to the process, injected faults and the world around the board
 * (battery, USB, light), which the chip models read.
 *
 * Threads: every function here may be called from any thread (tasks, interrupt context, the
 * control thread, a simulator's thread) unless it says otherwise. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The folder holding the board's state; empty until set (the board then keeps its state in
 * memory only and writes no files). */
const char* host_board_data_dir(void);
void host_board_set_data_dir(const char* path);

typedef enum {
    HostDataDirClaimed = 0,
    HostDataDirInUse = 1, /* another process holds it */
    HostDataDirUnwritable = 2, /* its lock file cannot be made or locked (a read-only folder) */
} HostDataDirClaim;

/* Takes the data folder for this process alone (the lock file "device.lock" in it), so that
 * no second board runs on it; a reset keeps it. Otherwise the reason goes into why: the
 * process that holds it, or the error that kept the lock file from being made. Call before
 * anything touches the folder. */
HostDataDirClaim host_board_claim_data_dir(const char* path, char* why, size_t why_size);

/* The folder of the assets the build made, which a first boot copies onto the eMMC; empty (the
 * default, as in tests) copies nothing. */
const char* host_board_assets_dir(void);
void host_board_set_assets_dir(const char* path);

/* Remembers the command line, so that a reset can start the firmware again. */
void host_board_set_command_line(int argc, char** argv);

/* Powers the board on: every simulated part to its power-on state, the backup domain, the OTP
 * and the random source loaded from the data folder, the control commands registered. Called
 * by the hardware layer's early bring-up and by tests (after host_kernel_configure). What the
 * outside world has wired up (serial receivers, pin watchers, world listeners, bus devices,
 * shutdown hooks) stays: it may be attached before the board powers on. */
void host_board_power_on(void);

/* A reset restarts the firmware: by default the process executes itself again with the same
 * command line, keeping the data folder and the world (battery, USB, light). Tests replace
 * this with their own handler (which must not return). */
void host_board_set_reset_handler(void (*handler)(void));
void host_board_reset(void) __attribute__((noreturn));

/* The board loses its supply (ship mode, a battery pulled without USB): the shutdown hooks
 * run, the line "tavrik: power off: REASON" goes to standard error and the process ends with
 * status 0. Tests replace this with their own handler (which must not return). */
void host_board_set_power_off_handler(void (*handler)(const char* reason));
void host_board_power_off(const char* reason) __attribute__((noreturn));

/* The processor jumps to another image at a chip address (its vector table). The firmware
 * image itself (0x08000000) starts again as after a reset; there is no other image on the
 * host (the system boot loader, an update stage in RAM), so the board stops with the line
 * "tavrik: jump to 0xADDRESS: no image there on the host" and status 0. Tests replace this
 * with their own handler (which must not return). */
void host_board_set_jump_handler(void (*handler)(uint32_t address));
void host_board_jump(uint32_t address) __attribute__((noreturn));

/* Runs before a reset, a power-off and the end of the process (saving state, flushing the
 * console). Registered once per hook; hooks run newest first. */
void host_board_on_shutdown(void (*hook)(void* context), void* context);
void host_board_run_shutdown_hooks(void);

/* A file of the data folder that the host refused to write (a full disk, a folder made
 * read-only): the part that writes it says on standard error which file and why, and calls
 * this. The first such file is kept for the rest of the process (host_board_write_failure), so
 * that the end of the run can report that the board's state is not whole. */
void host_board_note_write_failure(const char* path);
/* The first file noted, or NULL. */
const char* host_board_write_failure(void);

/* Injected faults by name (the simulated parts document theirs). Set with the control
 * command "fault NAME on|off" or, from the first instruction, with the environment variable
 * TAVRIK_FAULTS=name,name (kept across resets, like a broken part); name@SECONDS ends by itself
 * once the board's clock (virtual time when the kernel runs on it) reaches SECONDS. */
void host_board_fault_set(const char* name, bool on);
bool host_board_fault(const char* name);
/* Whether a simulated part looks the fault up (the control command refuses any other name). */
bool host_board_fault_known(const char* name);

/* The world around the board. Changing it takes effect at the parts' next sample. */
typedef struct {
    bool battery_present;
    int32_t battery_mv;
    bool battery_current_auto; /* follow the charger: +1000 mA while charging, -120 mA else */
    int32_t battery_ma; /* positive while charging */
    float battery_celsius;
    float charger_celsius; /* the charger's die */
    bool usb_connected;
    bool usb_pd; /* the USB source speaks Power Delivery */
    float lux;
    float ir_ratio; /* infrared / visible counts of the light */
    uint32_t charger_faults; /* HostChargerFault bits the charger reports */
} HostBoardWorld;

/* Faults the charger sees in its surroundings (host_board_chips.h says how it reports them). */
typedef enum {
    HostChargerFaultThermal = 1u << 0, /* die over-temperature: thermal shutdown */
    HostChargerFaultTsHot = 1u << 1, /* battery thermistor beyond its hot threshold */
    HostChargerFaultTsCold = 1u << 2, /* battery thermistor beyond its cold threshold */
    HostChargerFaultVbusOvp = 1u << 3, /* input over-voltage */
} HostChargerFault;

HostBoardWorld host_board_world(void);
void host_board_set_world(const HostBoardWorld* world);
/* Called (outside any lock) after every change of the world; parts that raise interrupts
 * on a change (the charger on USB plug) register here. */
void host_board_on_world_change(void (*callback)(const HostBoardWorld* world, void* context), void* context);

/* Pulling the battery: with USB connected the board stays powered (and the backup domain with
 * it, until USB goes too); without it the board goes dark and the backup domain is lost. */
void host_board_remove_battery(void);
void host_board_insert_battery(void);

#ifdef __cplusplus
}
#endif
