/*
 * Lets a command take its argument text apart from the left: a reader looks at the front of the
 * string, stores what it found, then cuts that part off and trims the rest, so successive calls
 * walk through the arguments. A reader that returns false leaves the text as it was, so the
 * command can try another form. The remaining helpers let a running command notice Ctrl+C or a
 * lost session, and print its usage line.
 */
#include <climits>
#include <cstdio>

#include "cli.h"

namespace {

constexpr const char* kTrimmed = " \n\r\t";

bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/* Decimal reading by the toolbox's string-to-integer rules: blanks and one sign may lead; a "0x"
 * or "0b" prefix and a leading "0" are skipped (they only choose the base when none is given);
 * digits are taken while they are decimal, with overflow refused before each one. */
bool read_int32(const char* text, int32_t* value) {
    const char* p = text;
    while(is_blank(*p)) p++;
    bool negative = false;
    if(*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
        if(*p == '+' || *p == '-') return false;
    }
    bool octal_zero = false;
    if(p[0] == '0' && (p[1] == 'x' || p[1] == 'X' || p[1] == 'b' || p[1] == 'B')) {
        p += 2;
    } else if(p[0] == '0') {
        p += 1;
        // The skipped zero may be the whole number: "0" has no digit left for the loop yet must
        // read as 0, while a bare "0x" is refused.
        octal_zero = true;
    }
    // INT32_MIN has a magnitude one above INT32_MAX, so "-2147483648" is accepted and "2147483648"
    // is not.
    const uint64_t limit = negative ? (uint64_t)INT32_MAX + 1 : (uint64_t)INT32_MAX;
    uint64_t magnitude = 0;
    bool any_digit = false;
    while(*p >= '0' && *p <= '9') {
        uint64_t next = magnitude * 10 + (uint64_t)(*p - '0');
        if(next > limit) return false;
        magnitude = next;
        any_digit = true;
        p++;
    }
    if(!any_digit && !octal_zero) return false;
    *value = negative ? (int32_t)(-(int64_t)magnitude) : (int32_t)magnitude;
    return true;
}

void remove_first_word_and_trim(TizoString* args) {
    size_t length = args_get_first_word_length(args);
    tizo_string_right(args, length);
    tizo_string_trim(args, kTrimmed);
}

} // namespace

extern "C" {

size_t args_get_first_word_length(TizoString* args) {
    tizo_check(args);
    size_t space = tizo_string_search_char(args, ' ', 0);
    return space == TIZO_STRING_FAILURE ? tizo_string_size(args) : space;
}

bool args_read_string_and_trim(TizoString* args, TizoString* word) {
    tizo_check(args);
    tizo_check(word);
    size_t length = args_get_first_word_length(args);
    if(length == 0) return false;
    tizo_string_set_n(word, args, 0, length);
    tizo_string_right(args, length);
    tizo_string_trim(args, kTrimmed);
    return true;
}

bool args_read_probably_quoted_string_and_trim(TizoString* args, TizoString* word) {
    tizo_check(args);
    tizo_check(word);
    if(tizo_string_size(args) >= 2 && tizo_string_get_char(args, 0) == '"') {
        size_t closing = tizo_string_search_char(args, '"', 1);
        if(closing == TIZO_STRING_FAILURE) return false;
        // With "a b" c the closing quote is at index 4: three characters from index 1 form the
        // word, and the cut at 5 leaves c. An empty pair of quotes succeeds with an empty word.
        tizo_string_set_n(word, args, 1, closing - 1);
        tizo_string_right(args, closing + 1);
        tizo_string_trim(args, kTrimmed);
        return true;
    }
    return args_read_string_and_trim(args, word);
}

// The whole first word goes even if only its start is a number: "12ab x" stores 12 and leaves "x".
// A negative number keeps its bits, so "-1" is stored as 4294967295.
bool args_read_int_and_trim(TizoString* args, uint32_t* value) {
    tizo_check(args);
    tizo_check(value);
    if(args_get_first_word_length(args) == 0) return false;
    int32_t number = 0;
    if(!read_int32(tizo_string_get_cstr(args), &number)) return false;
    *value = (uint32_t)number;
    remove_first_word_and_trim(args);
    return true;
}

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe) {
    tizo_check(pipe);
    if(pipe_state(pipe) == PipeStateBroken) return true;
    if(pipe_bytes_available(pipe) == 0) return false;
    char c = 0;
    // The read may give nothing although a byte was waiting, because the session's reader drops a
    // line end that belongs to the last Enter. Only a broken pipe then counts as a stop.
    if(tizo_thread_stdin_read(&c, 1, 0) != 1) return pipe_state(pipe) == PipeStateBroken;
    return c == CliKeyETX;
}

void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
    tizo_check(cmd);
    tizo_check(usage);
    tizo_check(arg);
    printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
}

} // extern "C"
