#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include <version.h>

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
    EXPECT_STREQ(version_get_version(nullptr), version_get_version(v));
    EXPECT_FALSE(version_get_dirty_flag(nullptr));
}
