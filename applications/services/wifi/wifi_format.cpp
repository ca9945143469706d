/* Texts for the users of WifiInfo and of the REST layer. */
#include "wifi_i.h"

namespace {

struct StatusText {
    int http_code;
    const char* text;
};

// Indexed by the WifiStatus value, so the rows must keep the enum's order: status 2 gives 400 and
// "Command timed out".
const StatusText wifi_response_data[] = {
    {200, "OK"},
    {500, "Generic error"},
    {400, "Command timed out"},
    {400, "Already connected"},
    {400, "Already disconnected"},
    {400, "Scan not possible when connected"},
    {400, "Access point not found"},
    {400, "Authentication failed"},
    {400, "DHCP error"},
};

} // namespace

extern "C" {

void wifi_format_bssid(const uint8_t bssid[6], TizoString* out) {
    tizo_string_printf(out, "%02hhX", bssid[0]);
    for(int i = 1; i < 6; i++) tizo_string_cat_printf(out, ":%02hhX", bssid[i]);
}

void wifi_format_ipv4(const WifiIpv4* address, TizoString* out) {
    const uint8_t* a = address->addr;
    tizo_string_printf(out, "%hhu.%hhu.%hhu.%hhu", a[0], a[1], a[2], a[3]);
}

// Shortens the first longest run of at least two zero groups to "::", so 2001:db8:0:0:1:0:0:1
// becomes 2001:db8::1:0:0:1 and eight zero groups give just "::".
void wifi_format_ipv6(const WifiIpv6* address, TizoString* out) {
    unsigned short groups[8];
    for(int i = 0; i < 8; i++) groups[i] = (unsigned short)((address->addr[2 * i] << 8) | address->addr[2 * i + 1]);
    int best_start = -1, best_length = 0;
    for(int i = 0; i < 8;) {
        if(groups[i] != 0) {
            i++;
            continue;
        }
        int j = i;
        while(j < 8 && groups[j] == 0) j++;
        // Strictly longer, so of two equal runs the first wins; a single zero group is printed as
        // 0.
        if(j - i >= 2 && j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    tizo_string_reset(out);
    for(int i = 0; i < 8; i++) {
        if(i == best_start) {
            tizo_string_cat_str(out, "::");
            // Stops on the run's last group, as the loop's own i++ moves past it: start 2 and
            // length 2 set i to 3, and group 4 comes next.
            i += best_length - 1;
            continue;
        }
        // The "::" already separates the group after it. With no run, -1 + 0 matches no index.
        if(i > 0 && i != best_start + best_length) tizo_string_cat_str(out, ":");
        tizo_string_cat_printf(out, "%hx", groups[i]);
    }
}

int wifi_status_get_http_code(WifiStatus status) {
    if(wifi_status_get_detail(status)) return 503;
    return status < COUNT_OF(wifi_response_data) ? wifi_response_data[status].http_code : 500;
}

const char* wifi_status_get_text(WifiStatus status) {
    if(wifi_status_get_detail(status)) return "Radio not ready";
    return status < COUNT_OF(wifi_response_data) ? wifi_response_data[status].text : "Generic error";
}

// Null means an ordinary status. The two functions above use that as their test, so a status given
// a text here also turns into 503 and "Radio not ready".
const char* wifi_status_get_detail(WifiStatus status) {
    switch(status) {
    case WifiStatusBusy: return "busy: the radio is joining or leaving a network, try again in a moment";
    case WifiStatusNotAnswering: return "not answering: the radio did not answer its last request";
    default: return nullptr;
    }
}

} // extern "C"
