/*
 * Turns a session's bytes, one at a time, into key combinations with a small state machine that
 * remembers how far into an escape sequence it is. Each byte either moves the state forward and
 * reports nothing yet, or completes a result and puts the machine back to its initial state. A
 * lone ESC looks just like the start of a sequence, so the caller must also report when no further
 * byte came in time.
 */
#include "cli.h"

struct CliAnsiParser {
    CliAnsiParserState state;
    CliModKey modifiers;
};

namespace {

CliAnsiParserResult waiting() {
    return CliAnsiParserResult{false, {CliModKeyNo, CliKeyUnrecognized}};
}

// The modifiers come by value, so the caller may pass parser->modifiers although it is cleared
// here before the result is built.
CliAnsiParserResult done(CliAnsiParser* parser, CliModKey modifiers, CliKey key) {
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    return CliAnsiParserResult{true, {modifiers, key}};
}

} // namespace

extern "C" {

CliAnsiParser* cli_ansi_parser_alloc(void) {
    return static_cast<CliAnsiParser*>(tizo_malloc(sizeof(CliAnsiParser)));
}

void cli_ansi_parser_free(CliAnsiParser* parser) {
    tizo_check(parser);
    tizo_free(parser);
}

CliKey cli_ansi_key_from_mnemonic(char c) {
    switch(c) {
    case 'A': return CliKeyUp;
    case 'B': return CliKeyDown;
    case 'C': return CliKeyRight;
    case 'D': return CliKeyLeft;
    case 'F': return CliKeyEnd;
    case 'H': return CliKeyHome;
    default: return CliKeyUnrecognized;
    }
}

CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c) {
    tizo_check(parser);
    const CliKey byte = (CliKey)(uint8_t)c;
    switch(parser->state) {
    case CliAnsiParserStateInitial:
        if(byte == CliKeyEsc) {
            parser->state = CliAnsiParserStateEscape;
            return waiting();
        }
        return done(parser, CliModKeyNo, byte);
    case CliAnsiParserStateEscape:
        if(byte == CliKeyEsc) return done(parser, CliModKeyNo, CliKeyEsc);
        if(c == '[') {
            parser->state = CliAnsiParserStateEscapeBrace;
            return waiting();
        }
        // ESC directly before another byte means Alt: ESC then "b" gives Alt with the key "b".
        return done(parser, CliModKeyAlt, byte);
    case CliAnsiParserStateEscapeBrace:
        if(c == '1') {
            parser->state = CliAnsiParserStateEscapeBraceOne;
            return waiting();
        }
        return done(parser, CliModKeyNo, cli_ansi_key_from_mnemonic(c));
    case CliAnsiParserStateEscapeBraceOne:
        if(c == ';') {
            parser->state = CliAnsiParserStateEscapeBraceOneSemicolon;
            return waiting();
        }
        return done(parser, CliModKeyNo, CliKeyUnrecognized);
    case CliAnsiParserStateEscapeBraceOneSemicolon:
        /* The terminal sends 1 + the modifier bits; clearing the lowest bit leaves the bits. */
        parser->modifiers = (CliModKey)((uint8_t)(c - '0') & ~1u);
        // For ESC [ 1 ; 5 C the "5" leaves 4, CliModKeyCtrl, which is kept until "C" completes
        // Ctrl with Right.
        parser->state = CliAnsiParserStateEscapeBraceOneSemicolonModifiers;
        return waiting();
    case CliAnsiParserStateEscapeBraceOneSemicolonModifiers:
        return done(parser, parser->modifiers, cli_ansi_key_from_mnemonic(c));
    }
    tizo_crash("Invalid CliAnsiParserState value");
}

// Dropping a half-read sequence matters: left in place, it would swallow the next key typed as its
// tail.
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    tizo_check(parser);
    if(parser->state == CliAnsiParserStateEscape) return done(parser, CliModKeyNo, CliKeyEsc);
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    return waiting();
}

} // extern "C"
