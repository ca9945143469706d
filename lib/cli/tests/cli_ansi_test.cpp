/*
 * Checks the escape-sequence parser against a table of inputs and expected keys. Each input goes
 * through a fresh parser inside its own test kernel, and the finished keys are collected in order.
 * A row passes only when the number, order, modifiers and codes of the keys all match.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cli.h>
#include <tizo_test.h>

namespace {

struct Key {
    CliModKey modifiers;
    CliKey key;
    bool operator==(const Key& other) const { return modifiers == other.modifiers && key == other.key; }
};

/* Feeds the bytes, with a time-out wherever the text holds '|', and collects the keys. */
std::vector<Key> decode(const std::string& input) {
    std::vector<Key> keys;
    TizoTestResult r = tizo_test_run([&] {
        CliAnsiParser* parser = cli_ansi_parser_alloc();
        for(char c : input) {
            // The bar stands for a time-out and never reaches the parser, so no row can test that
            // character itself.
            CliAnsiParserResult result = c == '|' ? cli_ansi_parser_feed_timeout(parser) : cli_ansi_parser_feed(parser, c);
            // Bytes inside a sequence finish no key: the six bytes of "\033[1;5D" add one entry.
            if(result.is_done) keys.push_back({result.result.modifiers, result.result.key});
        }
        cli_ansi_parser_free(parser);
    });
    EXPECT_TRUE(r.finished);
    return keys;
}

struct Case {
    const char* name;
    std::string input;
    std::vector<Key> keys;
};

} // namespace

TEST(CliAnsiParser, DecodesKeyCombinations) {
    // The number after the semicolon is one more than the sum of the modifier bits: 7 is 1 + 2 +
    // 4, Alt and Ctrl.
    const Case cases[] = {
        {"plain bytes", "a\r", {{CliModKeyNo, (CliKey)'a'}, {CliModKeyNo, CliKeyCR}}},
        {"arrows", "\033[A\033[B\033[C\033[D", {{CliModKeyNo, CliKeyUp}, {CliModKeyNo, CliKeyDown}, {CliModKeyNo, CliKeyRight}, {CliModKeyNo, CliKeyLeft}}},
        {"home end", "\033[H\033[F", {{CliModKeyNo, CliKeyHome}, {CliModKeyNo, CliKeyEnd}}},
        {"ctrl left", "\033[1;5D", {{CliModKeyCtrl, CliKeyLeft}}},
        {"alt right", "\033[1;3C", {{CliModKeyAlt, CliKeyRight}}},
        {"meta up", "\033[1;9A", {{CliModKeyMeta, CliKeyUp}}},
        {"alt ctrl home", "\033[1;7H", {{(CliModKey)(CliModKeyAlt | CliModKeyCtrl), CliKeyHome}}},
        {"lone escape after time-out", "\033|", {{CliModKeyNo, CliKeyEsc}}},
        {"double escape", "\033\033", {{CliModKeyNo, CliKeyEsc}}},
        {"alt x", "\033x", {{CliModKeyAlt, (CliKey)'x'}}},
        {"unknown mnemonic", "\033[Z", {{CliModKeyNo, CliKeyUnrecognized}}},
        {"bad sequence after one", "\033[1x", {{CliModKeyNo, CliKeyUnrecognized}}},
        {"time-out drops a partial sequence", "\033[1|a", {{CliModKeyNo, (CliKey)'a'}}},
        {"time-out with nothing pending", "|", {}},
    };
    for(const Case& c : cases) EXPECT_EQ(decode(c.input), c.keys) << c.name;
}
