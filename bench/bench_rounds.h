/* What the benches share: the short mode CI runs (TAVRIK_BENCH_SHORT=1, set by
 * ./tavrik bench --short: fewer and smaller rounds, enough to see that a bench still works),
 * and figures that a loaded host moves from run to run, taken as the median of several
 * rounds with their spread. */
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

inline bool bench_short() {
    const char* value = getenv("TAVRIK_BENCH_SHORT");
    return value && *value && strcmp(value, "0") != 0;
}

/* n in a full run, short in the short mode. */
template<typename T> T bench_size(T n, T short_n) {
    return bench_short() ? short_n : n;
}

inline double bench_median(std::vector<double> values) {
    if(values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/* "median M (L-H over N rounds)" in the given format. */
inline std::string bench_spread(const std::vector<double>& values, const char* format = "%.3f") {
    if(values.empty()) return "no rounds";
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    char m[32], l[32], h[32], text[128];
    snprintf(m, sizeof(m), format, bench_median(values));
    snprintf(l, sizeof(l), format, *low);
    snprintf(h, sizeof(h), format, *high);
    snprintf(text, sizeof(text), "median %s (%s-%s over %zu rounds)", m, l, h, values.size());
    return text;
}
