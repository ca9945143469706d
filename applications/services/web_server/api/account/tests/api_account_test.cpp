#include <gtest/gtest.h>

#include <string>

#include <api_account.h>
#include <tizo_test.h>

namespace {

/* The query value picks the first name of "prod", "dev", "local", "custom" it begins; an empty
 * value or one longer than every name picks none. */
TEST(ApiAccount, ProfileFromItsName) {
    struct Case {
        const char* value;
        bool ok;
        MqttProfileId profile;
    };
    const Case cases[] = {
        {"prod", true, MqttProfileIdProduction},
        {"p", true, MqttProfileIdProduction},
        {"dev", true, MqttProfileIdDevelopment},
        {"d", true, MqttProfileIdDevelopment},
        {"local", true, MqttProfileIdLocal},
        {"c", true, MqttProfileIdCustom},
        {"custom", true, MqttProfileIdCustom},
        {"", false, MqttProfileIdDevelopment},
        {"production", false, MqttProfileIdDevelopment},
        {"customs", false, MqttProfileIdDevelopment},
        {"x", false, MqttProfileIdDevelopment},
    };
    TizoTestResult r = tizo_test_run([&] {
        for(const Case& c : cases) {
            MqttProfileId profile = MqttProfileIdDevelopment;
            EXPECT_EQ(api_account_profile_from_name(c.value, &profile), c.ok) << c.value;
            EXPECT_EQ(profile, c.profile) << c.value;
        }
        EXPECT_STREQ(api_account_profile_name(MqttProfileIdDevelopment), "dev");
        EXPECT_STREQ(api_account_profile_name(MqttProfileIdCustom), "custom");
    });
    EXPECT_TRUE(r.finished);
}

} // namespace
