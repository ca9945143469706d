/* The string lengths json_parse keeps for the strings of a parsed tree. */
#pragma once

#include <stddef.h>

struct cJSON;

/* Walks text (which root was just parsed from) beside root and marks each string value that
 * holds a NUL with its whole length; false when a member's key holds a NUL (a key read as a C
 * string would name another member). */
bool json_strings_mark(const char* text, size_t length, struct cJSON* root);
