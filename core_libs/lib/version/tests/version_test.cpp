/*
 * Checks the build's record and the getters that read it, through version_get() and with a null
 * record. The git-hash test fills records of its own instead, so its results do not depend on the
 * hash or version text of the build that runs it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include <version.h>

#include "version_i.h"

TEST(Version, RecordCarriesTheBuildsIdentity) {
    const Version* v = version_get();
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(std::regex_match(version_get_githash(v), std::regex("[0-9a-f]{8}")));
    EXPECT_TRUE(std::regex_match(version_get_builddate(v), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}")));
    EXPECT_STREQ(version_get_gitbranchnum(v), "0");
    EXPECT_GT(strlen(version_get_gitbranch(v)), 0u);
}

TEST(Version, GettersWithoutARecordAnswerTheBuildsOwnValues) {
    const Version* v = version_get();
    EXPECT_EQ(version_get_target(nullptr), version_get_target(v));
    EXPECT_STREQ(version_get_githash(nullptr), version_get_githash(v));
    // Relies on no installed text having been set earlier in the process: that changes the record,
    // while a null record still answers VERSION_TEXT.
    EXPECT_STREQ(version_get_version(nullptr), version_get_version(v));
    EXPECT_FALSE(version_get_dirty_flag(nullptr));
}

/* A development build's version text is its git hash, which may read as a number: the record
 * says it is the hash, whatever its characters. */
TEST(Version, TheRecordSaysWhenItsVersionIsTheGitHash) {
    const struct {
        const char* hash;
        const char* text;
        bool githash;
    } cases[] = {
        {"12573212", "12573212", true},
        {"a1b2c3d4", "a1b2c3d4", true},
        {"12573212", "", true},
        {"12573212", "3.2.0", false},
        {"12573212", "12573213", false},
        {"a1b2c3d4", "r641", false},
    };
    for(const auto& c : cases) {
        // The values go in by position, so they must follow the field order of struct Version:
        // c.hash lands in git_hash and c.text in version.
        const Version record = {VERSION_MAGIC, 1, 1, c.hash, "main", "2026-01-02", c.text, 40, false, "Tavrik", "local"};
        EXPECT_EQ(version_is_githash(&record), c.githash) << c.hash << " " << c.text;
    }
}
