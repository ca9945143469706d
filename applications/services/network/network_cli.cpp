/* The netstat command: the stack's connections or its buffer pools, once or every second. */
#include <cstdio>
#include <vector>

#include <cli.h>
#include <lwip_port.h>
#include <tizo.h>

#include "network_i.h"

namespace {

// Prints connection or pool tables from the set of functions given to network_set_netstat_stack.
// The command parses its options, then table_text has one of the two formatters append to a string
// under the stack's core lock, and the string is printed once the lock is released. The formatters
// get their entries through collect, which enlarges its buffer until they all fit. While no stack
// is set, the text stays empty.
const NetstatStack* g_stack = nullptr;

// Indexed by NetstatTcp.state, so the order must follow the stack's numbering from 0 to 10.
const char* const kTcpStates[] = {"CLOSED", "LISTEN", "SYN-SENT", "SYN-RECEIVED", "ESTABLISHED", "FIN-WAIT-1",
    "FIN-WAIT-2", "CLOSE-WAIT", "CLOSING", "LAST-ACK", "TIME-WAIT"};

void format_address(char* out, size_t size, uint32_t ip, uint16_t port) {
    if(ip == 0) {
        snprintf(out, size, "*");
        return;
    }
    char address[16];
    snprintf(address, sizeof(address), "%u.%u.%u.%u", (unsigned)(ip >> 24), (unsigned)(ip >> 16) & 255u,
        (unsigned)(ip >> 8) & 255u, (unsigned)ip & 255u);
    if(port == 0) snprintf(out, size, "%s:*", address);
    else snprintf(out, size, "%s:%hu", address, port);
}

// Relies on fn returning the full number of entries even when it exceeds the room given. With 20
// entries the first call returns 20, the buffer grows from 16 to 28, and the second call fits and
// is cut to 20.
template <typename T>
std::vector<T> collect(size_t (*fn)(T*, size_t)) {
    std::vector<T> items(16);
    for(;;) {
        size_t n = fn(items.data(), items.size());
        if(n <= items.size()) {
            items.resize(n);
            return items;
        }
        items.resize(n + 8);
    }
}

void usage() {
    printf("Usage: netstat [options]\r\n");
    printf("Print network stack state.\r\n");
    printf("Options:\r\n");
    printf("  -c, --continuous    Continuous output mode (refresh every 1s)\r\n");
    printf("  -s, --stats         Show lwIP buffer statistics\r\n");
    printf("  -h, --help          Show this help message\r\n");
}

/* Text is collected under the core lock and printed after it is released. */
void table_text(bool stats, TizoString* text) {
    // Returns before the lock is taken, leaving the text as it was.
    if(g_stack == nullptr) return;
    LOCK_TCPIP_CORE();
    if(stats) netstat_format_pools(g_stack, text);
    else netstat_format_connections(g_stack, text);
    UNLOCK_TCPIP_CORE();
}

} // namespace

void network_set_netstat_stack(const NetstatStack* stack) {
    // Only the pointer is kept, so the table must outlive its use by the command.
    g_stack = stack;
}

// Each line ends with the escape that clears the rest of the terminal line, so that in continuous
// mode a shorter line leaves nothing of the previous one behind.
void netstat_format_connections(const NetstatStack* stack, TizoString* out) {
    tizo_string_cat_printf(out, "%-6s %-6s %-6s %-22s %-22s %s\033[0K\r\n", "Proto", "Recv-Q", "Send-Q", "Local Address",
        "Foreign Address", "State");
    for(const NetstatTcp& t : collect(stack->tcp)) {
        char local[32], remote[32];
        format_address(local, sizeof(local), t.local_ip, t.local_port);
        // A closed or listening socket has no peer, so its remote side is printed as "*:*" and its
        // send queue as 0.
        bool idle = t.state == 0 || t.state == NETSTAT_TCP_STATE_LISTEN;
        if(idle) snprintf(remote, sizeof(remote), "%s:*", "*");
        else format_address(remote, sizeof(remote), t.remote_ip, t.remote_port);
        unsigned long recv_q = t.state == 0 ? 0 : t.recv_q;
        unsigned long send_q = idle ? 0 : t.send_q;
        tizo_string_cat_printf(out, "TCP    %-6lu %-6lu %-22s %-22s %s\033[0K\r\n", recv_q, send_q, local, remote,
            t.state < COUNT_OF(kTcpStates) ? kTcpStates[t.state] : "UNKNOWN");
    }
    // NetstatUdp carries no queue sizes, hence the constant zeros.
    for(const NetstatUdp& u : collect(stack->udp)) {
        char local[32], remote[32];
        format_address(local, sizeof(local), u.local_ip, u.local_port);
        format_address(remote, sizeof(remote), u.remote_ip, u.remote_port);
        tizo_string_cat_printf(out, "UDP    %-6lu %-6lu %-22s %-22s\033[0K\r\n", 0ul, 0ul, local, remote);
    }
}

void netstat_format_pools(const NetstatStack* stack, TizoString* out) {
    tizo_string_cat_printf(out, "%-20s %6s %6s %9s %6s %6s\033[0K\r\n", "Pool", "Used", "Total", "Watermark", "Errors",
        "%Util");
    for(const NetstatPool& p : collect(stack->pools)) {
        // Whole percent, rounded down: 3 used of 8 gives 37. An empty pool would otherwise divide
        // by zero.
        unsigned long util = p.total == 0 ? 0 : (unsigned long)p.used * 100ul / p.total;
        tizo_string_cat_printf(
            out, "%-20s %6u %6u %9u %6hu %6lu\033[0K\r\n", p.name, p.used, p.total, p.max, p.err, util);
    }
}

// Options combine, so -c with -s refreshes the pool table. An unknown word ends the parsing and
// shows the help, which takes precedence over the other options.
extern "C" void netstat_cli_command_entry(PipeSide* pipe, TizoString* args, void* context) {
    (void)context;
    bool continuous = false, stats = false, help = false;
    TizoString* word = tizo_string_alloc();
    while(args_read_string_and_trim(args, word)) {
        if(tizo_string_equal_str(word, "-c") || tizo_string_equal_str(word, "--continuous")) continuous = true;
        else if(tizo_string_equal_str(word, "-s") || tizo_string_equal_str(word, "--stats")) stats = true;
        else if(tizo_string_equal_str(word, "-h") || tizo_string_equal_str(word, "--help")) help = true;
        else {
            printf("Unknown argument: %s\r\n", tizo_string_get_cstr(word));
            help = true;
            break;
        }
    }
    tizo_string_free(word);
    if(help) {
        usage();
        return;
    }
    TizoString* text = tizo_string_alloc();
    if(!continuous) {
        table_text(stats, text);
        printf("%s", tizo_string_get_cstr(text));
    } else {
        // Checked once per pass, so the command may take about a second to notice Ctrl-C or a
        // closed pipe.
        while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
            // The formatters append, so without the reset each pass would repeat the earlier
            // tables.
            tizo_string_reset(text);
            table_text(stats, text);
            // Moves the cursor home, writes over the old table and only then clears what is left
            // below, which avoids blanking the screen on each refresh.
            printf("\033[1;1H%s\033[0J", tizo_string_get_cstr(text));
            // Pushes the table out before the one-second sleep.
            fflush(stdout);
            tizo_delay_ms(1000);
        }
    }
    tizo_string_free(text);
}
