/* Remote paths: canonical form and the places remote clients never reach. */
#include <cctype>
#include <cstring>

#include "http_api_paths.h"

namespace {

constexpr const char* kVolume = "/ext";
/* Every service's own files: settings, saved state with the cloud token, the Wi-Fi pass-phrase,
 * the API access key. */
constexpr const char* kServiceData = "/ext/apps_data";
constexpr const char* kCaBundle = "/ext/apps_assets/ca/cacert.pem";

/* FAT compares names without regard to letter case. */
bool same_char(char a, char b) {
    return tolower((unsigned char)a) == tolower((unsigned char)b);
}

bool ends_with_nocase(const char* text, const char* tail) {
    size_t n = strlen(text), m = strlen(tail);
    if(m > n) return false;
    for(size_t i = 0; i < m; i++) {
        if(!same_char(text[n - m + i], tail[i])) return false;
    }
    return true;
}

} // namespace

bool http_api_path_canonical(const char* path, char* out, size_t size) {
    size_t n = strlen(path);
    if(n >= size) return false;
    if(n > 1 && path[n - 1] == '/') n--;
    if(n < 4 || strncmp(path, kVolume, 4) != 0 || (n > 4 && path[4] != '/')) return false;
    for(size_t i = 0; i < n; i++) {
        unsigned char ch = (unsigned char)path[i];
        if(ch < 0x20 || ch == 0x7F || ch == '\\') return false;
    }
    /* Every component after the volume. */
    for(size_t i = 4; i < n;) {
        size_t start = i + 1, end = start;
        while(end < n && path[end] != '/') end++;
        size_t len = end - start;
        if(len == 0) return false;
        if(path[end - 1] == '.' || path[end - 1] == ' ') return false;
        i = end;
    }
    memcpy(out, path, n);
    out[n] = '\0';
    return true;
}

bool http_api_path_within(const char* path, const char* prefix) {
    size_t n = strlen(prefix);
    if(strlen(path) < n) return false;
    for(size_t i = 0; i < n; i++) {
        if(!same_char(path[i], prefix[i])) return false;
    }
    return path[n] == '\0' || path[n] == '/';
}

bool http_api_path_allowed(const char* path, HttpPathUse use) {
    if(use == HttpPathList) return true;
    if(strcmp(path, kVolume) == 0) return false;
    if(http_api_path_within(path, kServiceData)) return false;
    if(ends_with_nocase(path, ".key")) return false;
    /* The bundle, or a folder around it, replaced or removed. */
    if(use != HttpPathRead && (http_api_path_within(kCaBundle, path))) return false;
    return true;
}
