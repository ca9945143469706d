/*
 * Builds key and value text for an output callback, looks strings up in tables with entry 0 as the
 * fallback, and smooths a sampled value.
 */
#include "toolbox.h"

#include <cstring>

void property_value_out(PropertyValueContext* ctx, const char* format, unsigned int key_parts, ...) {
    tizo_check(ctx);
    tizo_check(ctx->key && ctx->value && ctx->out);
    va_list args;
    va_start(args, key_parts);
    tizo_string_reset(ctx->key);
    // The key parts come before the value's arguments and must all be const char*; with ctx->sep
    // '.', the parts "device" and "name" give "device.name".
    for(unsigned int i = 0; i < key_parts; i++) {
        const char* part = va_arg(args, const char*);
        if(i > 0) tizo_string_push_back(ctx->key, ctx->sep);
        tizo_string_cat_str(ctx->key, part ? part : "");
    }
    if(format) {
        tizo_string_vprintf(ctx->value, format, args);
    } else {
        const char* text = va_arg(args, const char*);
        tizo_string_set_str(ctx->value, text ? text : "");
    }
    va_end(args);
    ctx->out(tizo_string_get_cstr(ctx->key), tizo_string_get_cstr(ctx->value), ctx->last, ctx->context);
}

size_t value_index_string(const char* value, const char* const values[], size_t values_count) {
    tizo_check(values || values_count == 0);
    // Null and unmatched input both give 0, the same as a match on the first entry.
    if(!value) return 0;
    for(size_t i = 0; i < values_count; i++) {
        if(values[i] && strcmp(values[i], value) == 0) return i;
    }
    return 0;
}

const char* value_index_map_string(
    const char* const source[], const char* const destination[], size_t count, const char* input) {
    tizo_check(source);
    tizo_check(destination);
    tizo_check(input);
    // Unmatched input maps to destination[0], so an entry must exist.
    tizo_check(count > 0);
    return destination[value_index_string(input, source, count)];
}

// With alpha 0.9, a previous output of 10 and an input of 20 give 11.
float dsp_low_pass(float input, float previous_output, float alpha) {
    return alpha * previous_output + (1.0f - alpha) * input;
}
