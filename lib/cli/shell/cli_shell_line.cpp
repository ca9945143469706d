/*
 * Keeps the input line of a shell session and its history, and answers the keys that edit it by
 * sending terminal escape sequences. Slot 0 of the history array is the line being edited, and
 * higher slots hold earlier commands, newest first. Key handlers are bound in a table at the end,
 * with key_insert beside it for text. Moving through history only changes which slot is shown; the
 * first edit copies that slot into slot 0, so handlers call cli_shell_line_ensure_editing before
 * they change text. Positions are byte offsets into the shown text and become columns only when
 * printed.
 */
#include <cstring>

#include "cli_shell_i.h"

namespace {

constexpr const char* kTrimmed = " \n\r\t";

CliShellLine* line_of(void* context) {
    return static_cast<CliShellLine*>(context);
}

size_t shown_length(CliShellLine* line) {
    return tizo_string_size(cli_shell_line_get_shown(line));
}

const char* shown_from(CliShellLine* line, size_t position) {
    return tizo_string_get_cstr(cli_shell_line_get_shown(line)) + position;
}

/* The line holds UTF-8: the cursor and the columns count characters, not bytes. */
bool is_continuation(char c) {
    return ((uint8_t)c & 0xC0) == 0x80;
}

// Steps back at least one byte, then on over continuation bytes to the lead byte. In C3 84,
// position 2 goes to 1 (84, a continuation) and then to 0 (C3), where it stops. Position 0 stays
// 0.
size_t previous_boundary(const TizoString* text, size_t position) {
    while(position > 0 && is_continuation(tizo_string_get_char(text, --position))) {
    }
    return position;
}

size_t next_boundary(const TizoString* text, size_t position) {
    const size_t length = tizo_string_size(text);
    // Leaves the current lead byte first; the loop then passes its continuation bytes. At the end
    // of the text nothing moves.
    if(position < length) position++;
    while(position < length && is_continuation(tizo_string_get_char(text, position))) position++;
    return position;
}

// Counts the bytes in [from, to) that start a character, so the 11 bytes of "echo Äpfel" give 10.
// Both ends should lie on character boundaries.
size_t characters(const TizoString* text, size_t from, size_t to) {
    size_t count = 0;
    for(size_t i = from; i < to; i++) {
        if(!is_continuation(tizo_string_get_char(text, i))) count++;
    }
    return count;
}

CliCharClass char_class(char c) {
    if((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return CliCharClassWord;
    /* Letters beyond ASCII belong to words too. */
    if((uint8_t)c >= 0x80) return CliCharClassWord;
    if(c == ' ') return CliCharClassSpace;
    return CliCharClassOther;
}

/* The other end of the run of one class next to the cursor. */
size_t skip_run(CliShellLine* line, CliSkipDirection direction) {
    const TizoString* shown = cli_shell_line_get_shown(line);
    const size_t length = tizo_string_size(shown);
    size_t position = line->line_position;
    if(direction == CliSkipDirectionLeft) {
        if(position == 0) return 0;
        // The byte before the cursor picks the class, so blanks and words are separate stops. In
        // "echo abc def", moving left from 12 stops at 9, then at 8 (the space), then at 5. Bytes
        // from 0x80 up are all word class, so a run never ends inside a UTF-8 character.
        const CliCharClass run = char_class(tizo_string_get_char(shown, position - 1));
        while(position > 0 && char_class(tizo_string_get_char(shown, position - 1)) == run) position--;
    } else {
        if(position >= length) return length;
        const CliCharClass run = char_class(tizo_string_get_char(shown, position));
        while(position < length && char_class(tizo_string_get_char(shown, position)) == run) position++;
    }
    return position;
}

void new_prompt(CliShellLine* line) {
    cli_shell_print_prompt(line->shell);
}

/* An empty editing line with the cursor at its start. */
void reset_editing(CliShellLine* line) {
    tizo_string_reset(line->history[0]);
    line->line_position = 0;
    line->told_full = false;
    line->history_position = 0;
}

// The history position is set first because shown_length and shown_from read the slot it selects.
// The line is redrawn from column 1, and the final erase removes what a longer previous text left
// on the right.
void show_history_entry(CliShellLine* line, size_t position) {
    line->history_position = position;
    line->line_position = shown_length(line);
    cli_shell_printf(
        "\033[1G%s%s\033[0K", tizo_string_get_cstr(line->shell->prompt_text), shown_from(line, 0));
}

bool key_discard(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    CliShellLine* line = line_of(context);
    reset_editing(line);
    cli_shell_printf("^C");
    new_prompt(line);
    return true;
}

bool key_end_of_transmission(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    CliShellLine* line = line_of(context);
    cli_shell_printf("^D");
    cli_shell_exit(line->shell);
    return true;
}

/* The executed text becomes the newest history entry, moved there if it was already kept. */
bool key_enter(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    CliShellLine* line = line_of(context);
    // Works on a copy, because the slots are rearranged and slot 0 is cleared before the command
    // runs.
    TizoString* command = tizo_string_alloc_set(cli_shell_line_get_shown(line));
    tizo_string_trim(command, kTrimmed);
    if(tizo_string_empty(command)) {
        tizo_string_free(command);
        /* Blanks alone would otherwise stay, unseen, in front of the next command. */
        reset_editing(line);
        new_prompt(line);
        return true;
    }

    // A command run straight from history already names its slot. Typed text is searched for among
    // the kept entries, which hold no repeats, so the first match is the only one.
    size_t entry = line->history_position;
    if(entry == 0) {
        for(size_t i = 1; i < line->history_entries; i++) {
            if(tizo_string_equal(line->history[i], command)) {
                entry = i;
                break;
            }
        }
    }
    if(entry > 0) {
        TizoString* kept = line->history[entry];
        // Closes the gap and parks the removed string just behind the live entries, where it is
        // picked up as the spare below. No string is lost or held by two slots.
        for(size_t i = entry; i + 1 < line->history_entries; i++) line->history[i] = line->history[i + 1];
        line->history_entries--;
        line->history[line->history_entries] = kept;
    }
    tizo_string_set(line->history[0], command);
    // When the history is full, dropping the count makes the oldest entry's string the spare, so
    // that command is forgotten.
    if(line->history_entries == CLI_SHELL_HISTORY_SIZE) line->history_entries--;
    TizoString* spare = line->history[line->history_entries];
    // Shifts each slot up by one, which turns slot 0 with the command into entry 1; the spare
    // becomes the new editing line. With [edit, B, A] and A run again, A is parked in slot 2, and
    // the result is [empty, A, B].
    for(size_t i = line->history_entries; i > 0; i--) line->history[i] = line->history[i - 1];
    line->history[0] = spare;
    line->history_entries++;
    reset_editing(line);

    cli_shell_printf("\r\n");
    cli_shell_execute_command(line->shell, command);
    tizo_string_free(command);
    // The flag is read after the command has run, so a command that ends the session is not
    // followed by another prompt.
    if(!line->about_to_exit) new_prompt(line);
    return true;
}

bool key_up(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    CliShellLine* line = line_of(context);
    // history_entries counts slot 0 too, so the oldest entry is at history_entries - 1. Beyond it
    // the key does nothing.
    if(line->history_position + 1 < line->history_entries) show_history_entry(line, line->history_position + 1);
    return true;
}

bool key_down(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    CliShellLine* line = line_of(context);
    if(line->history_position > 0) show_history_entry(line, line->history_position - 1);
    return true;
}

bool key_left(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    CliShellLine* line = line_of(context);
    if(line->line_position > 0) {
        line->line_position = previous_boundary(cli_shell_line_get_shown(line), line->line_position);
        cli_shell_printf("\33[1D");
    }
    return true;
}

bool key_right(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    CliShellLine* line = line_of(context);
    if(line->line_position < shown_length(line)) {
        line->line_position = next_boundary(cli_shell_line_get_shown(line), line->line_position);
        cli_shell_printf("\33[1C");
    }
    return true;
}

bool key_home(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    CliShellLine* line = line_of(context);
    line->line_position = 0;
    cli_shell_printf("\033[%zuG", cli_shell_line_column(line, 0));
    return true;
}

bool key_end(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    CliShellLine* line = line_of(context);
    line->line_position = shown_length(line);
    cli_shell_printf("\033[%zuG", cli_shell_line_column(line, line->line_position));
    return true;
}

bool key_backspace(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    CliShellLine* line = line_of(context);
    if(line->line_position == 0) {
        cli_shell_printf("\a");
        return true;
    }
    cli_shell_line_ensure_editing(line);
    const size_t start = previous_boundary(line->history[0], line->line_position);
    tizo_string_replace_at(line->history[0], start, line->line_position - start, "");
    line->line_position = start;
    // Steps back one column, reprints the tail over the deleted character and erases the column
    // left over at the end.
    cli_shell_printf("\033[1D%s\033[0K", shown_from(line, line->line_position));
    const size_t behind = characters(line->history[0], line->line_position, shown_length(line));
    // The check for zero matters: terminals take a count of 0 in this sequence as 1 and would move
    // the cursor one column too far.
    if(behind > 0) cli_shell_printf("\033[%zuD", behind);
    return true;
}

bool key_clear_screen(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    CliShellLine* line = line_of(context);
    cli_shell_printf(
        "\033[2J\033[3J\033[1;1H%s%s\033[%zuG",
        tizo_string_get_cstr(line->shell->prompt_text),
        shown_from(line, 0),
        cli_shell_line_column(line, line->line_position));
    return true;
}

bool skip_word(CliShellLine* line, CliSkipDirection direction) {
    const size_t position = skip_run(line, direction);
    if(position != line->line_position) {
        line->line_position = position;
        cli_shell_printf("\033[%zuG", cli_shell_line_column(line, position));
    }
    return true;
}

bool key_word_left(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    return skip_word(line_of(context), CliSkipDirectionLeft);
}

bool key_word_right(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    return skip_word(line_of(context), CliSkipDirectionRight);
}

bool key_delete_word(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    CliShellLine* line = line_of(context);
    // The run is measured before the copy into slot 0; the offsets stay valid because the copied
    // text is identical.
    const size_t start = skip_run(line, CliSkipDirectionLeft);
    if(start == line->line_position) return true;
    cli_shell_line_ensure_editing(line);
    tizo_string_replace_at(line->history[0], start, line->line_position - start, "");
    line->line_position = start;
    const size_t column = cli_shell_line_column(line, start);
    cli_shell_printf("\033[%zuG%s\033[0K\033[%zuG", column, shown_from(line, start), column);
    return true;
}

/* Inserts one whole character (its bytes) at the cursor. */
void insert_character(CliShellLine* line, const char* text, size_t length) {
    cli_shell_line_ensure_editing(line);
    TizoString* editing = line->history[0];
    // The limit is in bytes and a character is taken whole or refused whole, so a full line never
    // ends in half a character. The bell rings once, and told_full stays set until reset_editing.
    if(tizo_string_size(editing) + length > CLI_SHELL_LINE_LIMIT) {
        if(!line->told_full) cli_shell_printf("\a");
        line->told_full = true;
        return;
    }
    // Room for the longest UTF-8 character, four bytes, plus the terminating zero that the string
    // calls need; length must not exceed 4.
    char character[5] = {};
    memcpy(character, text, length);
    if(line->line_position == tizo_string_size(editing)) {
        tizo_string_cat_str(editing, character);
        cli_shell_printf("%s", character);
    } else {
        tizo_string_replace_at(editing, line->line_position, 0, character);
        // Switches the terminal to insert mode for this one character, so it shifts the rest of
        // the line right itself and no reprint is needed.
        cli_shell_printf("\033[4h%s\033[4l", character);
    }
    line->line_position += length;
}

/* Collects the bytes of a UTF-8 character; a byte that does not fit the sequence is dropped with
 * what came before it. */
void insert_utf8_byte(CliShellLine* line, uint8_t byte) {
    if(is_continuation((char)byte)) {
        if(line->utf8_expected == 0) return;
        line->utf8_pending[line->utf8_length++] = (char)byte;
        if(line->utf8_length < line->utf8_expected) return;
        insert_character(line, line->utf8_pending, line->utf8_length);
        line->utf8_expected = 0;
        line->utf8_length = 0;
        return;
    }
    line->utf8_length = 0;
    // The lead byte gives the sequence length: C3 expects 2 bytes, E2 expects 3. Zero means no
    // character is in progress, so continuation bytes that follow are ignored. C0, C1 and F8
    // upwards cannot start a valid character.
    line->utf8_expected = byte >= 0xF8 ? 0 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
    if(line->utf8_expected) line->utf8_pending[line->utf8_length++] = (char)byte;
}

bool key_insert(CliKeyCombo combo, void* context) {
    CliShellLine* line = line_of(context);
    if(combo.modifiers != CliModKeyNo) return false;
    if(combo.key >= 0x80) {
        insert_utf8_byte(line, (uint8_t)combo.key);
        return true;
    }
    if(combo.key < 0x20 || combo.key > 0x7E) return false;
    // An ASCII character abandons a half-collected one: C3 followed by "!" inserts only "!".
    line->utf8_expected = 0;
    line->utf8_length = 0;
    const char c = (char)combo.key;
    insert_character(line, &c, 1);
    return true;
}

constexpr CliKeyCombo plain(CliKey key) {
    return CliKeyCombo{CliModKeyNo, key};
}

constexpr CliKeyCombo ctrl(CliKey key) {
    return CliKeyCombo{CliModKeyCtrl, key};
}

// Control characters such as ETX (Ctrl+C) or ETB (Ctrl+W) arrive as plain keys with their own
// codes; the Ctrl modifier is used here for arrows only. Backspace and DEL share a handler because
// terminals differ in which one the key sends.
const CliShellKeyComboRecord kLineRecords[] = {
    {plain(CliKeyETX), key_discard},
    {plain(CliKeyEOT), key_end_of_transmission},
    {plain(CliKeyCR), key_enter},
    {plain(CliKeyUp), key_up},
    {plain(CliKeyDown), key_down},
    {plain(CliKeyLeft), key_left},
    {plain(CliKeyRight), key_right},
    {plain(CliKeyHome), key_home},
    {plain(CliKeyEnd), key_end},
    {plain(CliKeyBackspace), key_backspace},
    {plain(CliKeyDEL), key_backspace},
    {plain(CliKeyFF), key_clear_screen},
    {ctrl(CliKeyLeft), key_word_left},
    {ctrl(CliKeyRight), key_word_right},
    {plain(CliKeyETB), key_delete_word},
};

} // namespace

const CliShellKeyComboSet cli_shell_line_key_combo_set = {key_insert, COUNT_OF(kLineRecords), kLineRecords};

CliShellLine* cli_shell_line_alloc(CliShell* shell) {
    CliShellLine* line = static_cast<CliShellLine*>(tizo_malloc(sizeof(CliShellLine)));
    // Every slot gets its own string up front. key_enter only moves these pointers around, which
    // lets cli_shell_line_free release each exactly once.
    for(auto& entry : line->history) entry = tizo_string_alloc();
    line->history_entries = 1;
    line->shell = shell;
    return line;
}

void cli_shell_line_free(CliShellLine* line) {
    tizo_check(line);
    for(auto& entry : line->history) tizo_string_free(entry);
    tizo_free(line);
}

TizoString* cli_shell_line_get_shown(CliShellLine* line) {
    return line->history[line->history_position];
}

// The cursor offset needs no change, since slot 0 receives the same text that was shown.
void cli_shell_line_ensure_editing(CliShellLine* line) {
    if(line->history_position == 0) return;
    tizo_string_set(line->history[0], line->history[line->history_position]);
    line->history_position = 0;
}

// Terminal columns start at 1, and each character counts as one column. With the prompt "dev>: "
// (6 columns), position 4 in "echo" is column 11.
size_t cli_shell_line_column(CliShellLine* line, size_t position) {
    return cli_shell_prompt_length(line->shell) + characters(cli_shell_line_get_shown(line), 0, position) + 1;
}

// Prints from wherever the cursor is, so the caller must have put it at the start of a row.
void cli_shell_line_redraw(CliShellLine* line) {
    cli_shell_printf(
        "%s%s\033[0K\033[%zuG",
        tizo_string_get_cstr(line->shell->prompt_text),
        shown_from(line, 0),
        cli_shell_line_column(line, line->line_position));
}
