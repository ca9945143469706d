/*
 * Tab completion of command names in the shell's input line, with a menu drawn below that line.
 * Tab gathers the names from both registries that begin with the text before the cursor; a single
 * match goes straight into the line, otherwise the menu opens. Key handlers turn keys into actions
 * for cli_shell_completions_render, which opens, moves, inserts or closes. The match list,
 * selected index and display flag are shared by these steps. Drawing uses relative terminal moves
 * and ends with the cursor back at its place in the input line.
 */
#include "cli_shell_i.h"

namespace {

CliShellCompletions* completions_of(void* context) {
    return static_cast<CliShellCompletions*>(context);
}

/* The command word from its first non-blank character up to the cursor; a space after it means
 * the cursor is in the arguments, where nothing is completed. */
CliShellCompletionSegment get_segment(CliShellCompletions* completions) {
    CliShellLine* line = completions->line;
    const TizoString* shown = cli_shell_line_get_shown(line);
    // An arguments result keeps start and length at 0, so callers must check the type before using
    // them.
    CliShellCompletionSegment segment = {CliShellCompletionSegmentTypeCommand, 0, 0};
    size_t start = 0;
    while(start < line->line_position && tizo_string_get_char(shown, start) == ' ') start++;
    for(size_t i = start; i < line->line_position; i++) {
        if(tizo_string_get_char(shown, i) == ' ') {
            segment.type = CliShellCompletionSegmentTypeArguments;
            return segment;
        }
    }
    // With "  he" and the cursor at 4, start is 2 and length is 2. Text behind the cursor is never
    // part of the segment.
    segment.start = start;
    segment.length = line->line_position - start;
    return segment;
}

// The list owns its strings, so they are freed before the vector is emptied. The index goes back
// to 0 to suit the next list.
void clear_variants(CliShellCompletions* completions) {
    for(TizoString* variant : completions->variants) tizo_string_free(variant);
    completions->variants.clear();
    completions->selected = 0;
}

// Carries the list and the prefix through the registry callback's single context pointer.
struct Collector {
    CliShellCompletions* completions;
    TizoString* prefix;
};

bool collect(const char* name, const CliRegistryCommand* command, void* context) {
    UNUSED(command);
    Collector* collector = static_cast<Collector*>(context);
    TizoString* candidate = tizo_string_alloc_set_str(name);
    bool wanted = tizo_string_start_with(candidate, collector->prefix);
    // Both registries feed the same list, so a name present in both is kept once.
    for(TizoString* known : collector->completions->variants) {
        if(tizo_string_equal(known, candidate)) wanted = false;
    }
    if(wanted) {
        // The list takes over the string here; a rejected candidate is freed at once below.
        collector->completions->variants.push_back(candidate);
    } else {
        tizo_string_free(candidate);
    }
    return true;
}

size_t cursor_column(CliShellCompletions* completions) {
    return cli_shell_line_column(completions->line, completions->line->line_position);
}

size_t row_count(CliShellCompletions* completions) {
    const size_t count = completions->variants.size();
    // Rounds up: 7 names in 3 columns give (7 + 2) / 3 = 3 rows. An empty list still counts one
    // row, for the "no completions" message.
    return count == 0 ? 1 : (count + CLI_SHELL_COLUMNS - 1) / CLI_SHELL_COLUMNS;
}

void print_cell(CliShellCompletions* completions, size_t index) {
    const char* name = tizo_string_get_cstr(completions->variants[index]);
    // The selected cell is in reverse video. Padding to the column width makes the highlight fill
    // the cell and puts the next one at a fixed column.
    if(index == completions->selected) {
        cli_shell_printf("\033[7m%-*s\033[0m", CLI_SHELL_COLUMN_WIDTH, name);
    } else {
        cli_shell_printf("%-*s", CLI_SHELL_COLUMN_WIDTH, name);
    }
}

void draw_menu(CliShellCompletions* completions) {
    cli_shell_printf("\n\r");
    if(completions->variants.empty()) {
        cli_shell_printf("\033[31mno completions\033[0m");
    }
    for(size_t i = 0; i < completions->variants.size(); i++) {
        if(i > 0 && i % CLI_SHELL_COLUMNS == 0) cli_shell_printf("\r\n");
        print_cell(completions, i);
    }
    // Erases whatever is left below the last cell, then climbs back. The opening line break and
    // those between rows add up to row_count: 7 names go down 1 + 2 lines, so 3 up reaches the
    // input line.
    cli_shell_printf("\033[0J\033[%zuA\033[%zuG", row_count(completions), cursor_column(completions));
    completions->is_displaying = true;
}

/* Goes down to the cell's row and column, reprints it, and comes back to the input line. */
void redraw_cell(CliShellCompletions* completions, size_t index) {
    // Rows count from the input line and terminal columns from 1: index 4 is 2 rows down at column
    // 31. Only the row is restored afterwards; the caller must set the column.
    const size_t row = index / CLI_SHELL_COLUMNS + 1;
    const size_t column = (index % CLI_SHELL_COLUMNS) * CLI_SHELL_COLUMN_WIDTH + 1;
    cli_shell_printf("\033[%zuB\033[%zuG", row, column);
    print_cell(completions, index);
    cli_shell_printf("\033[%zuA", row);
}

void move_selection(CliShellCompletions* completions, CliShellCompletionsAction action) {
    const size_t count = completions->variants.size();
    if(count == 0) return;
    // With fewer names than columns, wrapping must stay within the cells that exist.
    const size_t columns = count < CLI_SHELL_COLUMNS ? count : CLI_SHELL_COLUMNS;
    const size_t old = completions->selected;
    size_t next = old;
    switch(action) {
    // Adding count before subtracting keeps the unsigned value from going below zero: with 7
    // names, 0 moves to 6.
    case CliShellCompletionsActionLeft: next = (old + count - 1) % count; break;
    case CliShellCompletionsActionRight: next = (old + 1) % count; break;
    case CliShellCompletionsActionDown:
        if(old + CLI_SHELL_COLUMNS < count) {
            next = old + CLI_SHELL_COLUMNS;
        } else {
            // Below the last cell of a column, the selection goes to the top of the next one: with
            // 7 names, 4 moves to 2, and 5 wraps to 0.
            next = (old % CLI_SHELL_COLUMNS + 1) % columns;
        }
        break;
    case CliShellCompletionsActionUp:
        if(old >= CLI_SHELL_COLUMNS) {
            next = old - CLI_SHELL_COLUMNS;
        } else {
            // From the top row, the selection goes to the lowest cell of the column to the left.
            // With 7 names, 0 gives column 2 and 2 + 3 * (4 / 3) = 5; 1 gives column 0 and 6.
            const size_t column = (old + columns - 1) % columns;
            next = column + CLI_SHELL_COLUMNS * ((count - 1 - column) / CLI_SHELL_COLUMNS);
        }
        break;
    default: tizo_crash("Invalid CliShellCompletionsAction value");
    }
    if(next == old) return;
    // Set before the redraws, because print_cell compares with it: the old cell loses its
    // highlight and the new one gains it.
    completions->selected = next;
    redraw_cell(completions, old);
    redraw_cell(completions, next);
    cli_shell_printf("\033[%zuG", cursor_column(completions));
}

void insert_selection(CliShellCompletions* completions) {
    if(completions->variants.empty()) return;
    CliShellLine* line = completions->line;
    const CliShellCompletionSegment segment = get_segment(completions);
    if(segment.type != CliShellCompletionSegmentTypeCommand) return;
    // The edit below goes into history[0], so a history entry being shown must become the editing
    // line first.
    cli_shell_line_ensure_editing(line);
    const TizoString* name = completions->variants[completions->selected];
    tizo_string_replace_at(line->history[0], segment.start, segment.length, tizo_string_get_cstr(name));
    // Reprints from the start of the word, as the text behind it may have shifted, and erases any
    // leftover to the right.
    cli_shell_printf(
        "\033[%zuG%s\033[0K",
        cli_shell_line_column(line, segment.start),
        tizo_string_get_cstr(line->history[0]) + segment.start);
    // Moves the cursor to the end of the inserted name: "he" replaced by "help" gives 2 + 4 - 2 =
    // 4. Adding first avoids unsigned underflow.
    line->line_position = line->line_position + tizo_string_size(name) - segment.length;
    // Printing left the terminal cursor at the end of the line, so it needs moving only when text
    // follows the name.
    if(line->line_position != tizo_string_size(line->history[0])) {
        cli_shell_printf("\033[%zuG", cursor_column(completions));
    }
}

void close_menu(CliShellCompletions* completions) {
    CliShellLine* line = completions->line;
    // Erasing starts just past the end of the input line, so the menu goes and the typed text
    // stays.
    cli_shell_printf(
        "\033[%zuG\033[0J\033[%zuG",
        cli_shell_line_column(line, tizo_string_size(cli_shell_line_get_shown(line))),
        cursor_column(completions));
    completions->is_displaying = false;
    clear_variants(completions);
}

void open_menu(CliShellCompletions* completions) {
    const CliShellCompletionSegment segment = get_segment(completions);
    if(segment.type != CliShellCompletionSegmentTypeCommand) return;
    clear_variants(completions);
    Collector collector = {completions, tizo_string_alloc()};
    tizo_string_set_n(collector.prefix, cli_shell_line_get_shown(completions->line), segment.start, segment.length);
    // Each registry is locked only while its own names are gathered; the two locks are never held
    // together here.
    for(CliRegistry* registry : completions->registries) {
        cli_registry_lock(registry);
        cli_registry_get_commands(registry, collect, &collector);
        cli_registry_unlock(registry);
    }
    tizo_string_free(collector.prefix);
    // A single match is inserted without a menu, so is_displaying stays unset. With no match the
    // menu still opens, to show its message, and takes keys until it is closed.
    if(completions->variants.size() == 1) {
        insert_selection(completions);
        clear_variants(completions);
        return;
    }
    draw_menu(completions);
}

/* The menu's keys act only while it is shown; otherwise they go on to the line editor. */
bool render_if_displaying(void* context, CliShellCompletionsAction action) {
    CliShellCompletions* completions = completions_of(context);
    if(!completions->is_displaying) return false;
    cli_shell_completions_render(completions, action);
    return true;
}

bool key_enter(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    return render_if_displaying(context, CliShellCompletionsActionSelect);
}

bool key_up(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    return render_if_displaying(context, CliShellCompletionsActionUp);
}

bool key_down(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    return render_if_displaying(context, CliShellCompletionsActionDown);
}

bool key_left(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    return render_if_displaying(context, CliShellCompletionsActionLeft);
}

bool key_right(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    return render_if_displaying(context, CliShellCompletionsActionRight);
}

// The first Tab opens the menu and later ones step right through it. Tab counts as handled even
// when the cursor is in the arguments and nothing opens.
bool key_tab(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    CliShellCompletions* completions = completions_of(context);
    cli_shell_completions_render(
        completions, completions->is_displaying ? CliShellCompletionsActionRight : CliShellCompletionsActionOpen);
    return true;
}

bool key_escape(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    return render_if_displaying(context, CliShellCompletionsActionClose);
}

/* Any other key closes the menu and goes on to the line editor. */
bool fallback(CliKeyCombo combo, void* context) {
    UNUSED(combo);
    CliShellCompletions* completions = completions_of(context);
    if(completions->is_displaying) cli_shell_completions_render(completions, CliShellCompletionsActionClose);
    return false;
}

constexpr CliKeyCombo plain(CliKey key) {
    return CliKeyCombo{CliModKeyNo, key};
}

const CliShellKeyComboRecord kCompletionRecords[] = {
    {plain(CliKeyCR), key_enter},
    {plain(CliKeyUp), key_up},
    {plain(CliKeyDown), key_down},
    {plain(CliKeyLeft), key_left},
    {plain(CliKeyRight), key_right},
    {plain(CliKeyTab), key_tab},
    {plain(CliKeyEsc), key_escape},
};

} // namespace

// The count comes from the array, so a new key needs only a new record.
const CliShellKeyComboSet cli_shell_completions_key_combo_set = {
    fallback, COUNT_OF(kCompletionRecords), kCompletionRecords};

CliShellCompletions* cli_shell_completions_alloc(CliRegistry* registries[2], CliShell* shell, CliShellLine* line) {
    // The struct holds a std::vector, so raw memory is not enough: its constructor must run. The
    // empty parentheses also zero the index and the display flag.
    CliShellCompletions* completions = new(tizo_malloc(sizeof(CliShellCompletions))) CliShellCompletions();
    completions->registries[0] = registries[0];
    completions->registries[1] = registries[1];
    completions->shell = shell;
    completions->line = line;
    return completions;
}

void cli_shell_completions_free(CliShellCompletions* completions) {
    tizo_check(completions);
    // The vector's destructor would drop only the pointers, so the strings go first. The
    // destructor is called by hand to match the placement new; the registries, shell and line are
    // left alone.
    clear_variants(completions);
    completions->~CliShellCompletions();
    tizo_free(completions);
}

void cli_shell_completions_render(CliShellCompletions* completions, CliShellCompletionsAction action) {
    switch(action) {
    case CliShellCompletionsActionOpen: open_menu(completions); break;
    case CliShellCompletionsActionClose: close_menu(completions); break;
    case CliShellCompletionsActionUp:
    case CliShellCompletionsActionDown:
    case CliShellCompletionsActionLeft:
    case CliShellCompletionsActionRight: move_selection(completions, action); break;
    case CliShellCompletionsActionSelect:
        // Insertion comes first, since closing clears the list and places the cursor by the
        // updated line.
        insert_selection(completions);
        close_menu(completions);
        break;
    case CliShellCompletionsActionSelectNoClose: insert_selection(completions); break;
    case CliShellCompletionsActionFullRerender:
        // Draws the current list again with its selection kept, without asking the registries.
        if(completions->is_displaying) draw_menu(completions);
        break;
    }
}
