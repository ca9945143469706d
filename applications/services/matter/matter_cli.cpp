/* The command `matter`: its nested shell and commands, and the notifications of the switch state
 * and commissioning above the prompt. */
#include "matter_cli.h"

#include <cli_shell.h>
#include <cstdio>
#include <cstring>

#include "matter.h"

namespace {

// Room for the longest notice, colour codes included: a text cut short would lose its colour reset
// and tint what the terminal prints next.
#define NOTICE_SIZE 64
/* Notices wait here for the relay; a burst beyond this is dropped rather than stalling the
 * service that reports it. */
#define NOTICE_QUEUE_DEPTH 8
#define RELAY_STACK_SIZE 1024

const char* const kColorReset = "\033[0m";

struct MatterCliSwitchStateDesc {
    const char* label;
    const char* color;
};

// Indexed by MatterSwitchState; the order must follow the enum.
const MatterCliSwitchStateDesc kSwitchStateDesc[] = {
    {"UNKNOWN", "\033[33m"},
    {"OFF", "\033[31m"},
    {"ON", "\033[32m"},
};

// The index is the MatterSwitchStartupMode value that command_startup sends, so the order matters.
const char* const kStartupModes[] = {"OFF", "ON", "TOGGLE", "LAST"};

struct MatterCliCertificationTypeDesc {
    const char* argument;
    const char* help;
};

// Indexed by MatterCertificationType. The arguments are what the user types and need not equal the
// names in the files: "development" here is "dev" there.
const MatterCliCertificationTypeDesc kCertificationTypeDesc[MatterCertificationTypeMax] = {
    {"production", "for end users"},
    {"development", "for in-house development and testing"},
    {"certification", "for performing certification testing"},
};

const char* commissioning_status_name(MatterCommissioningStatus status) {
    switch(status) {
    case MatterCommissioningStatusStarted: return "started";
    case MatterCommissioningStatusComplete: return "complete";
    case MatterCommissioningStatusFailed: return "failed";
    // Makes on_matter_event skip the event instead of printing a status without a name.
    default: return nullptr;
    }
}

const char* certification_argument(MatterCertificationType type) {
    // MatterCertificationTypeMax means that no type was chosen or that no CD was found.
    return type < MatterCertificationTypeMax ? kCertificationTypeDesc[type].argument : "(not set)";
}

void format_switch_state(MatterSwitchState state, char* out, size_t size) {
    // A value beyond the table is shown as UNKNOWN rather than read past its end.
    const MatterCliSwitchStateDesc& desc = kSwitchStateDesc[state <= MatterSwitchStateOn ? state : MatterSwitchStateUnknown];
    snprintf(out, size, "Switch: %s%s%s", desc.color, desc.label, kColorReset);
}

// Copied whole into the queue, so the sender's buffer may go at once. stop marks the end for
// relay_body and carries no text.
struct Notice {
    bool stop;
    char text[NOTICE_SIZE];
};

// Lives on the stack of matter_cli_command, and the subscribers, the relay and the commands hold
// pointers to it: they must all be finished before that function returns.
struct MatterCli {
    Matter* matter;
    CliRegistry* registry;
    CliShell* shell;
    TizoPubSubSubscription* pubsub_subscription;
    TizoStateSub* switch_state_subscription;
    /* The service calls its subscribers on "MatterSrv", and the shell prints a notification only
     * between commands: a command waiting on the service while the service waited on the shell
     * would hold both for ever. So subscribers only queue the text, and a relay thread waits
     * for the shell. */
    TizoMessageQueue* notices;
    TizoThread* relay;
};

void queue_notice(MatterCli* cli, const char* text) {
    Notice notice = {};
    snprintf(notice.text, sizeof(notice.text), "%s", text);
    // A zero timeout, because this runs on the service's thread: waiting here for room would stall
    // the requests and frames handled there.
    if(tizo_message_queue_put(cli->notices, &notice, 0) != TizoStatusOk) {
        TIZO_LOG_W("MatterCli", "Notification dropped: %s", text);
    }
}

void on_switch_state(const void* item, void* context) {
    char text[NOTICE_SIZE];
    format_switch_state(*static_cast<const MatterSwitchState*>(item), text, sizeof(text));
    queue_notice(static_cast<MatterCli*>(context), text);
}

void on_matter_event(const void* message, void* context) {
    const MatterEvent* event = static_cast<const MatterEvent*>(message);
    char text[NOTICE_SIZE];
    if(event->type == MatterEventTypeCommissioning) {
        const char* name = commissioning_status_name(event->commissioning.status);
        if(!name) return;
        snprintf(text, sizeof(text), "Commissioning status: %s", name);
    } else if(event->type == MatterEventTypeFabricCountChanged) {
        snprintf(text, sizeof(text), "Fabrics count: %zu", event->fabric_count);
    } else {
        // Other events, such as a change of the commissioning window, are not announced.
        return;
    }
    queue_notice(static_cast<MatterCli*>(context), text);
}

int32_t relay_body(void* context) {
    MatterCli* cli = static_cast<MatterCli*>(context);
    Notice notice;
    // The queue keeps its order, so notices put in before the stop mark are still printed before
    // the thread ends.
    while(tizo_message_queue_get(cli->notices, &notice, TizoWaitForever) == TizoStatusOk && !notice.stop) {
        TizoString* text = tizo_string_alloc_set_str(notice.text);
        cli_shell_notification_print(cli->shell, text);
        tizo_string_free(text);
    }
    return 0;
}

void motd(void* context) {
    MatterCli* cli = static_cast<MatterCli*>(context);
    MatterSwitchState state = MatterSwitchStateUnknown;
    // Read from the state cell, not requested from the service, so the greeting does not wait for
    // a back end that is still starting.
    tizo_state_get(matter_get_switch_state(cli->matter), &state);
    char formatted[NOTICE_SIZE];
    format_switch_state(state, formatted, sizeof(formatted));
    puts("\r");
    puts("\033[30m\033[107m   \xE2\x86\x93  Matter  \033[0m\r");
    puts("\033[30m\033[107m  \xE2\x86\x97 \xE2\x86\x96 CLI     \033[0m\r");
    puts("\r");
    printf("  %s\r\n", formatted);
}

/* The first word of the arguments, "" when there is none. */
TizoString* first_word(TizoString* args) {
    // The caller frees the word.
    TizoString* word = tizo_string_alloc();
    args_read_string_and_trim(args, word);
    return word;
}

// Blocks the shell until the service has ended the request. A switch that moved is announced by
// on_switch_state, whose notice the relay can print once the command is over.
void command_switch(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    MatterCli* cli = static_cast<MatterCli*>(context);
    TizoString* word = first_word(args);
    if(tizo_string_cmpi_str(word, "on") == 0) {
        matter_set_switch_state(cli->matter, MatterSwitchStateOn);
    } else if(tizo_string_cmpi_str(word, "off") == 0) {
        matter_set_switch_state(cli->matter, MatterSwitchStateOff);
    } else {
        puts("Usage: switch <state>\r");
        puts("  state: on|off\r");
    }
    tizo_string_free(word);
}

void command_startup(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    MatterCli* cli = static_cast<MatterCli*>(context);
    TizoString* word = first_word(args);
    bool known = false;
    // The position of the match is the mode: "toggle" in either case matches entry 2 and is sent
    // as 2. An empty word matches nothing and leads to the usage text.
    for(uint8_t mode = 0; mode < COUNT_OF(kStartupModes) && !known; mode++) {
        if(tizo_string_cmpi_str(word, kStartupModes[mode]) == 0) {
            matter_set_switch_startup_mode(cli->matter, (MatterSwitchStartupMode)mode);
            known = true;
        }
    }
    if(!known) {
        puts("Usage: startup <mode>\r");
        puts("  mode: off|on|toggle|last\r");
    }
    tizo_string_free(word);
}

void command_reset(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(args);
    matter_factory_reset(static_cast<MatterCli*>(context)->matter);
    puts("Done. Please do a manual hardware reset of both chips.\r");
}

void command_comm(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(args);
    MatterCommissioningInfo info = {};
    // The codes are printed only on Ok, since info stays zeroed otherwise. An error can also mean
    // that the answer took longer than 5000 ms, in which case the window may still open.
    if(matter_enable_commissioning(static_cast<MatterCli*>(context)->matter, &info) != MatterStatusOk) {
        printf("\033[31mfailed to enable commissioning\r\n\033[0m");
        return;
    }
    printf("Manual pairing code : %s\r\n", info.manual_code);
    printf("QR code payload     : %s\r\n", info.qr_code);
    // The service fills in its fixed window length, so this prints 900.
    printf("Ready to pair for   : %lu seconds\r\n", (unsigned long)info.window_duration_s);
}

void command_fabrics(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    UNUSED(args);
    MatterCommissionedFabrics fabrics = {};
    // The count is the last one the back end reported, taken from the service's cache.
    if(matter_get_commissioned_fabrics(static_cast<MatterCli*>(context)->matter, &fabrics) != MatterStatusOk) {
        printf("\033[31mfailed to get fabrics\r\n\033[0m");
    } else if(fabrics.count == 0) {
        puts("device is not commissioned to any fabric\r");
    } else {
        printf("device is commissioned to %lu fabrics\r\n", (unsigned long)fabrics.count);
    }
}

void command_cd(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(pipe);
    MatterCli* cli = static_cast<MatterCli*>(context);
    for(uint8_t type = 0; type < MatterCertificationTypeMax; type++) {
        // Compares the whole argument text and minds case, unlike switch and startup; "Production"
        // or an empty argument falls through to the listing.
        if(tizo_string_cmp_str(args, kCertificationTypeDesc[type].argument) == 0) {
            if(matter_set_certification_config(cli->matter, (MatterCertificationType)type) == MatterStatusOk) {
                // The new choice is read at the next start, hence the reset.
                puts("Done. Please do a manual hardware reset of both chips.\r");
            } else {
                puts("Failed to set configuration");
            }
            return;
        }
    }
    MatterCertificationConfig config = {};
    matter_get_certification_config(cli->matter, &config);
    // The two lines differ when the chosen type has no CD file: with development configured and
    // only the certification CD present, the effective one is certification. Both date from the
    // service's start, so a choice just stored is not shown yet.
    printf("configured CD : %s\r\n", certification_argument(config.wanted));
    printf("effective  CD : %s\r\n", certification_argument(config.actual));
    puts("\r\nuse `cd <certificate_name>` to configure new CD\r");
    puts("\r\navailable CDs:\r");
    for(const MatterCliCertificationTypeDesc& desc : kCertificationTypeDesc) printf("\t%s:\t%s\r\n", desc.argument, desc.help);
}

struct NestedCommand {
    const char* name;
    CliCommandExecuteCallback callback;
};

// matter_cli_command registers every row, so a new command needs only its function and an entry
// here.
const NestedCommand kCommands[] = {
    {"switch", command_switch},
    {"startup", command_startup},
    {"reset", command_reset},
    {"comm", command_comm},
    {"fabrics", command_fabrics},
    {"cd", command_cd},
};

} // namespace

// Builds the nested shell, runs it on the calling thread and takes everything down again. The
// order at both ends matters, since the service's thread and the relay use cli at the same time as
// the shell.
extern "C" void matter_cli_command(PipeSide* pipe, TizoString* args, void* context) {
    UNUSED(args);
    UNUSED(context);
    MatterCli cli = {};
    cli.matter = static_cast<Matter*>(tizo_record_open(RECORD_MATTER));
    cli.registry = cli_registry_alloc();
    cli.shell = cli_shell_alloc(motd, &cli, pipe, cli.registry, nullptr);
    cli_shell_set_prompt(cli.shell, "matter");
    // Queue and relay come before the subscriptions: a callback may run as soon as it is
    // subscribed, and it needs the queue.
    cli.notices = tizo_message_queue_alloc(NOTICE_QUEUE_DEPTH, sizeof(Notice));
    cli.relay = tizo_thread_alloc_ex("MatterCliNotify", RELAY_STACK_SIZE, relay_body, &cli);
    tizo_thread_start(cli.relay);
    cli.pubsub_subscription = tizo_pubsub_subscribe(matter_get_pubsub(cli.matter), on_matter_event, &cli);
    cli.switch_state_subscription = tizo_state_get_subscribe(matter_get_switch_state(cli.matter), nullptr, on_switch_state, &cli);
    const CliCommandFlag flags = (CliCommandFlag)(CliCommandFlagParallelSafe | CliCommandFlagUseShellThread);
    for(const NestedCommand& command : kCommands) cli_registry_add_command(cli.registry, command.name, flags, command.callback, &cli);

    cli_shell_start(cli.shell);
    // Returns when the user leaves the nested shell.
    cli_shell_join(cli.shell);

    // Subscriptions go first, so that no new notice is queued behind the stop mark or into a freed
    // queue.
    tizo_state_unsubscribe(cli.switch_state_subscription);
    tizo_pubsub_unsubscribe(matter_get_pubsub(cli.matter), cli.pubsub_subscription);
    Notice stop = {};
    stop.stop = true;
    // Waits for room, unlike queue_notice: if the stop mark were lost, the join below would not
    // return.
    tizo_check(tizo_message_queue_put(cli.notices, &stop, TizoWaitForever) == TizoStatusOk);
    // The relay may still be printing through the shell, so it has to end before the queue and the
    // shell are freed.
    tizo_thread_join(cli.relay);
    tizo_thread_free(cli.relay);
    tizo_message_queue_free(cli.notices);
    // The shell was given the registry, so it goes before it.
    cli_shell_free(cli.shell);
    cli_registry_free(cli.registry);
    // Last, because the unsubscribing above still reaches into the service's instance.
    tizo_record_close(RECORD_MATTER);
}
