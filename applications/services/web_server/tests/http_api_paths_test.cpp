/* Remote paths: the canonical form, whole-component prefixes and the places never reached. */
#include <gtest/gtest.h>

#include <string>

#include <http_api_paths.h>

namespace {

// Each row checks both the verdict and the text written. One trailing slash is dropped, so
// "/ext/a/" gives "/ext/a", but a second leaves an empty component and refuses "/ext/a//". A
// component may start with dots, as ".hidden" does, but not be "." or ".." or end in a dot or
// space.
TEST(HttpApiPaths, CanonicalFormRefusesEscapesAndOddComponents) {
    struct Case {
        const char* path;
        const char* canonical; /* nullptr: refused */
    };
    const Case cases[] = {
        {"/ext", "/ext"},
        {"/ext/", "/ext"},
        {"/ext/a/b.txt", "/ext/a/b.txt"},
        {"/ext/a/", "/ext/a"},
        {"/ext/with space/x", "/ext/with space/x"},
        {"/extX", nullptr},
        {"/extX/a", nullptr},
        {"/ex", nullptr},
        {"/bkp/a", nullptr},
        {"/EXT/a", nullptr},
        {"ext/a", nullptr},
        {"", nullptr},
        {"/ext/..", nullptr},
        {"/ext/../bkp", nullptr},
        {"/ext/a/../../bkp", nullptr},
        {"/ext/./a", nullptr},
        {"/ext//a", nullptr},
        {"/ext/a//", nullptr},
        {"/ext/a.", nullptr},
        {"/ext/a ", nullptr},
        {"/ext/a\\..\\b", nullptr},
        {"/ext/a\r\nX: y", nullptr},
        {"/ext/a\x7f", nullptr},
        {"/ext/.hidden", "/ext/.hidden"},
        {"/ext/...x", "/ext/...x"},
    };
    for(const Case& c : cases) {
        // Filled anew for each row, so a call that returns true without writing fails the
        // comparison below.
        char out[64] = "untouched";
        bool ok = http_api_path_canonical(c.path, out, sizeof(out));
        EXPECT_EQ(ok, c.canonical != nullptr) << c.path;
        // A failed EXPECT_EQ does not end the test, so a row with the wrong verdict gets here too
        // and has no pair of texts to compare.
        if(ok && c.canonical) {
            EXPECT_STREQ(out, c.canonical) << c.path;
        }
    }
    // The path is well formed and needs 12 bytes with its terminator, so only the 8-byte buffer
    // can refuse it: a result that does not fit is an error, not cut short.
    char small[8];
    EXPECT_FALSE(http_api_path_canonical("/ext/abcdef", small, sizeof(small)));
}

TEST(HttpApiPaths, WithinComparesWholeComponentsWithoutLetterCase) {
    EXPECT_TRUE(http_api_path_within("/ext/apps_data", "/ext/apps_data"));
    EXPECT_TRUE(http_api_path_within("/ext/apps_data/x", "/ext/apps_data"));
    EXPECT_TRUE(http_api_path_within("/ext/APPS_DATA/x", "/ext/apps_data"));
    // The folder's text is a prefix here, but the next character is "X" rather than a slash or the
    // end.
    EXPECT_FALSE(http_api_path_within("/ext/apps_dataX", "/ext/apps_data"));
    EXPECT_FALSE(http_api_path_within("/ext/apps", "/ext/apps_data"));
}

// The verdict depends on the use as well as the path: cacert.pem may be read but not written,
// device.key neither. Removing a folder above a protected file is refused too, as it would take
// the file along.
TEST(HttpApiPaths, SecretsTheCaBundleAndTheVolumeRootAreNeverReached) {
    struct Case {
        const char* path;
        HttpPathUse use;
        bool allowed;
    };
    const Case cases[] = {
        {"/ext", HttpPathList, true},
        {"/ext", HttpPathRemove, false},
        {"/ext", HttpPathWrite, false},
        {"/ext/notes.txt", HttpPathRead, true},
        {"/ext/notes.txt", HttpPathWrite, true},
        {"/ext/notes.txt", HttpPathRemove, true},
        {"/ext/apps_data", HttpPathList, true},
        {"/ext/apps_data/web_server/access.json", HttpPathRead, false},
        {"/ext/Apps_Data/web_server/access.json", HttpPathRead, false},
        {"/ext/apps_data/wifi/settings.json", HttpPathWrite, false},
        {"/ext/apps_data", HttpPathRemove, false},
        {"/ext/apps_dataX/a", HttpPathRead, true},
        {"/ext/apps_assets/mqtt/device.key", HttpPathRead, false},
        {"/ext/apps_assets/mqtt/DEVICE.KEY", HttpPathWrite, false},
        {"/ext/apps_assets/mqtt/device.crt", HttpPathRead, true},
        {"/ext/apps_assets/ca/cacert.pem", HttpPathRead, true},
        {"/ext/apps_assets/ca/cacert.pem", HttpPathWrite, false},
        {"/ext/apps_assets/ca/CACERT.PEM", HttpPathRemove, false},
        {"/ext/apps_assets/ca", HttpPathRemove, false},
        {"/ext/apps_assets", HttpPathRemove, false},
        {"/ext/apps_assets/ca/other.pem", HttpPathWrite, true},
        {"/ext/apps_assets/cat", HttpPathRemove, true},
    };
    // The use is printed because "/ext" alone stands in three rows with differing verdicts.
    for(const Case& c : cases) EXPECT_EQ(http_api_path_allowed(c.path, c.use), c.allowed) << c.path << " " << c.use;
}

} // namespace
