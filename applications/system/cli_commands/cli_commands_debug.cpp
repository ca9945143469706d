/* The debug-only commands: gpio, factory_reset and otp. They exist while the persistent debug
 * flag is set, and even then answer only a local session: debug mode is switched on only from
 * one, but the flag outlives it. */
#include <cctype>
#include <cstdio>
#include <cstring>

#include <tizo_hal_flash.h>
#include <tizo_hal_gpio.h>
#include <tizo_hal_nvm.h>
#include <updater.h>

#include "cli_commands_i.h"

namespace {

// Compared with the first two data bytes, low byte first, so the hex text has to begin with 1337.
constexpr uint16_t kOtpMagic = 0x3713;
// The bytes otp_program looks at: two of magic, one of block index, one of version.
constexpr size_t kOtpHeaderSize = 4;

struct NamedPin {
    const char* name;
    const GpioPin* pin;
};

// The names typed after "gpio"; the usage text is built from this table too, so a new row shows up
// there by itself.
const NamedPin kPins[] = {
    {"en_back_disp", &gpio_back_display_vcc_en},
    {"en_front_disp", &gpio_front_display_power_en},
    {"en_audio", &gpio_audio_en},
};

// True means refused, with the reason already printed, so a command calls this first and returns
// at once.
bool refuse_remote(PipeSide* pipe) {
    if(cli_session_is_local(pipe)) return false;
    printf(CLI_COMMANDS_LOCAL_ONLY_LINE);
    return true;
}

/* Reads single bytes until y/Y (true) or n/N (false, having printed cancelled); a closed input
 * is a no. */
bool confirm(const char* cancelled) {
    // The question may still be in the output buffer, and the read below can wait forever.
    fflush(stdout);
    for(;;) {
        char c = 0;
        // Bytes other than the four answers are skipped and the loop reads on, so a stray line end
        // neither confirms nor cancels.
        if(tizo_thread_stdin_read(&c, 1, TizoWaitForever) != 1) return false;
        if(c == 'y' || c == 'Y') return true;
        if(c == 'n' || c == 'N') {
            printf("%s", cancelled);
            return false;
        }
    }
}

// Takes "otp1" to "otp4" in either case. The length test runs first, so text[3] is a real
// character. The digit itself becomes the enum value: "OTP3" gives 3. On false, block is left
// unset.
bool otp_block_from_name(const TizoString* word, TizoHalFlashOtpBlock* block) {
    const char* text = tizo_string_get_cstr(word);
    if(strlen(text) != 4 || strncasecmp(text, "otp", 3) != 0 || text[3] < '1' || text[3] > '4') return false;
    *block = (TizoHalFlashOtpBlock)(text[3] - '0');
    return true;
}

// Returns 0 to 15, or -1 for a character that is not a hex digit, which lets the caller test both
// halves of a byte by sign.
int hex_value(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'f') return c - 'a' + 10;
    if(c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* An even number of hex digits making 1 to 128 bytes. */
bool hex_to_bytes(const TizoString* word, uint8_t* out, size_t* length) {
    const char* text = tizo_string_get_cstr(word);
    const size_t digits = strlen(text);
    // The size is settled before anything is written, so out needs room for one full OTP block and
    // no more.
    if(digits == 0 || digits % 2 || digits / 2 > TIZO_HAL_FLASH_OTP_BLOCK_SIZE) return false;
    for(size_t i = 0; i < digits; i += 2) {
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        // A bad digit can leave out partly filled; length is written only on success, so callers
        // must go by the return value.
        if(high < 0 || low < 0) return false;
        // Two digits make one byte: "1337" gives 0x13 and 0x37, with length 2.
        out[i / 2] = (uint8_t)(high << 4 | low);
    }
    *length = digits / 2;
    return true;
}

// Prints the whole block as hex without separators, however much of it was programmed.
void otp_dump(TizoString* args) {
    TizoString* word = tizo_string_alloc();
    TizoHalFlashOtpBlock block;
    if(!args_read_string_and_trim(args, word) || !otp_block_from_name(word, &block)) {
        printf("Usage:\r\n");
        printf("otp dump <OTP1/OTP2/OTP3/OTP4>\r\n");
    } else {
        uint8_t data[TIZO_HAL_FLASH_OTP_BLOCK_SIZE];
        tizo_hal_flash_read(tizo_hal_flash_otp_get_block_address(block), data, sizeof(data));
        for(uint8_t byte : data) printf("%02x", byte);
        printf("\r\n");
    }
    tizo_string_free(word);
}

// Nothing is written until the arguments parse, the length, magic and block index agree, and the
// user confirms, because programming cannot be undone.
void otp_program(TizoString* args) {
    TizoString* name = tizo_string_alloc();
    TizoString* hex = tizo_string_alloc();
    TizoHalFlashOtpBlock block;
    uint8_t data[TIZO_HAL_FLASH_OTP_BLOCK_SIZE];
    size_t length = 0;
    // The order matters: each test uses what the one before it read, and past this condition
    // block, data and length are all set.
    if(!args_read_string_and_trim(args, name) || !otp_block_from_name(name, &block) ||
       !args_read_string_and_trim(args, hex) || !hex_to_bytes(hex, data, &length)) {
        printf("Usage:\r\n");
        printf("otp program <OTP1/OTP2/OTP3/OTP4> <data>\r\n");
    } else if(length < kOtpHeaderSize) {
        // This test comes before the header checks because data is not initialised: with fewer
        // than four bytes they would read garbage.
        printf("Error: Data too short for OTP header (min %zu bytes)\r\n", kOtpHeaderSize);
    } else if((uint16_t)(data[0] | data[1] << 8) != kOtpMagic) {
        printf("Error: Invalid magic value 0x%04X, expected 0x%04X\r\n", data[0] | data[1] << 8, kOtpMagic);
    } else if(data[2] != (uint8_t)block) {
        // The index inside the data must name the same block as the command, which catches data
        // meant for another block.
        printf("Error: OTP index mismatch - data contains index %d, but writing to OTP%d\r\n", data[2], (int)block);
    } else {
        // For "otp program OTP2 13370201" this reports magic 0x3713, index 2 and version 1.
        printf("OTP header validated: magic=0x%04X, index=%d, version=%d\r\n", kOtpMagic, data[2], data[3]);
        printf("Warning! This operation is irreversible! Are you sure? y/n\r\n");
        if(confirm("\r\nCancelled.\r\n")) {
            printf("Programming OTP...\r\n");
            // Passes only the bytes given, not the whole buffer, whose remainder is uninitialised.
            printf(tizo_hal_flash_otp_program(block, data, length) ? "Done\r\n" : "Programming error\r\n");
        }
    }
    tizo_string_free(hex);
    tizo_string_free(name);
}

void factory_reset_help() {
    printf("Usage: factory_reset [options]\r\n");
    printf("Options:\r\n");
    printf("  -s, --shipping-mode    Enter shipping mode after performing reset\r\n");
    printf("  -h, --help             Show this help message\r\n");
}

} // namespace

extern "C" {

// Reads all options before touching the updater, so a help request or an unknown word anywhere on
// the line stops the reset, even after a valid -s.
void cli_command_factory_reset(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(context);
    if(refuse_remote(pipe)) return;
    bool shipping_mode = false;
    TizoString* word = tizo_string_alloc();
    bool run = true;
    while(run && args_read_string_and_trim(args, word)) {
        const char* option = tizo_string_get_cstr(word);
        if(strcmp(option, "-s") == 0 || strcmp(option, "--shipping-mode") == 0) {
            shipping_mode = true;
        } else if(strcmp(option, "-h") == 0 || strcmp(option, "--help") == 0) {
            factory_reset_help();
            run = false;
        } else {
            printf("Unknown argument: %s\r\n", option);
            factory_reset_help();
            run = false;
        }
    }
    tizo_string_free(word);
    if(!run) return;
    Updater* updater = static_cast<Updater*>(tizo_record_open(RECORD_UPDATER));
    // The session is taken before the question, so a reset that is not allowed is reported without
    // asking, and it is held while the user decides.
    const UpdaterStatus allowed = updater_session_start(updater);
    if(allowed != UpdaterStatusOk) {
        printf("Factory reset is not allowed: %s\r\n", updater_get_status_string(allowed));
    } else {
        printf("Warning! This will wipe all the data from the device! Are you sure? y/n\r\n");
        if(confirm("\r\nCancelled\r\n")) factory_reset_perform(updater, shipping_mode);
        // Pairs with the successful start only and also runs after a cancelled question; the
        // record is closed on both paths.
        updater_session_stop(updater);
    }
    tizo_record_close(RECORD_UPDATER);
}

// An unknown pin, a missing value and a value above 1 all end in the usage text, and no pin is
// written.
void cli_command_gpio(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(context);
    if(refuse_remote(pipe)) return;
    TizoString* name = tizo_string_alloc();
    uint32_t value = 0;
    const NamedPin* found = nullptr;
    if(args_read_string_and_trim(args, name)) {
        for(const NamedPin& pin : kPins) {
            if(tizo_string_equal_str(name, pin.name)) found = &pin;
        }
    }
    // found is tested first, so the value is read only for a known pin.
    if(found && args_read_int_and_trim(args, &value) && value <= 1) {
        tizo_hal_gpio_write(found->pin, value == 1);
        printf("Pin %s => %u\r\n", found->name, (unsigned)value);
    } else {
        printf("Usage:\r\n");
        printf("gpio <pin_name> <0|1>\t - Set gpio value\r\n");
        printf("Pins: ");
        // The separator goes before every name but the first, which leaves no trailing comma.
        for(size_t i = 0; i < COUNT_OF(kPins); i++) printf("%s%s", i ? ", " : "", kPins[i].name);
        printf("\r\n");
    }
    tizo_string_free(name);
}

// The subcommand is matched in either case and removed from args, so the helper finds the block
// name as the next word.
void cli_command_otp(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(context);
    if(refuse_remote(pipe)) return;
    TizoString* cmd = tizo_string_alloc();
    // The result can be ignored: with no word, cmd stays empty, matches neither subcommand and
    // leads to the usage text.
    args_read_string_and_trim(args, cmd);
    if(strcasecmp(tizo_string_get_cstr(cmd), "dump") == 0) {
        otp_dump(args);
    } else if(strcasecmp(tizo_string_get_cstr(cmd), "program") == 0) {
        otp_program(args);
    } else {
        printf("Usage:\r\n");
        printf("otp <cmd>\r\n");
        printf("Cmd list:\r\n");
        printf("\tdump - dump OTP content\r\n");
        printf("\tprogram - program OTP\r\n");
    }
    tizo_string_free(cmd);
}

} // extern "C"

// Brings the registry in line with the stored flag in either direction, so it suits both system
// start and a later change of the flag. The flag decides only whether the commands exist; each one
// still checks for a local session when it runs.
void cli_commands_apply_debug(CliRegistry* registry) {
    const CliCommandFlag flags = CliCommandFlagParallelSafe;
    if(tizo_hal_nvm_is_flag_set(TizoHalNvmFlagDebug)) {
        // The last argument is the stack size for the command.
        cli_registry_add_command_ex(registry, "gpio", flags, cli_command_gpio, nullptr, 4096);
        cli_registry_add_command_ex(registry, "factory_reset", flags, cli_command_factory_reset, nullptr, 4096);
        cli_registry_add_command_ex(registry, "otp", flags, cli_command_otp, nullptr, 4096);
    } else {
        cli_registry_delete_command(registry, "gpio");
        cli_registry_delete_command(registry, "factory_reset");
        cli_registry_delete_command(registry, "otp");
    }
}
