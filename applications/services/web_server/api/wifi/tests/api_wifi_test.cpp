// The connect body as a client writes it: the errors in their order, and what reaches the
// Wi-Fi service when it passes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <tizo_test.h>

#include <api_wifi.h>

namespace {

// Feeds JSON connect bodies to api_wifi_parse_connect and checks the outcome as plain text. The
// helper folds the result into one string, "ok" or the error the parser wrote, so a table row and
// a single assertion need just one comparison. A caller that wants the parsed structs passes
// pointers; otherwise locals are filled and dropped. Both tests run inside tizo_test_run and then
// require that the run finished.
std::string parse(const std::string& body, WifiCredentials* credentials = nullptr, WifiIpConfig* ip = nullptr) {
    WifiCredentials c;
    WifiIpConfig i;
    char error[96] = "";
    bool ok = api_wifi_parse_connect(body.data(), body.size(), credentials ? credentials : &c, ip ? ip : &i, error, sizeof(error));
    return ok ? "ok" : error;
}

const std::string kStatic = R"("ip_config":{"ip_method":"static","ip_type":"ipv4","address":"192.168.1.9","mask":"255.255.255.0","gateway":"192.168.1.1"})";

} // namespace

// Replies are compared character for character, so rewording a message in the parser fails here.
// Mode names are case-sensitive: "WPA2" passes and "wpa2" does not. An empty password is accepted
// with "Open".
TEST(ApiWifi, ConnectBodyErrorsInTheirOrder) {
    TizoTestResult r = tizo_test_run([] {
        // Rows that lack several keys pin which error comes first: a body with only ssid and
        // security lacks both password and ip_config, and must name password. The lengths 33 and
        // 64 are one more than the longest values the second test gets through.
        const struct {
            std::string body;
            const char* reply;
        } cases[] = {
            {R"({"password":"x","security":"WPA2","ip_config":{"ip_method":"dhcp"}})", "Key ssid is missing"},
            {R"({"ssid":"","password":"x"})", "ssid must not be empty"},
            {R"({"ssid":")" + std::string(33, 's') + R"(","password":"x"})", "ssid is too long"},
            {R"({"ssid":"home","security":"WPA2"})", "Key password is missing"},
            {R"({"ssid":"home","password":")" + std::string(64, 'p') + R"("})", "password is too long"},
            {R"({"ssid":"home","password":"x"})", "Key security is missing"},
            {R"({"ssid":"home","password":"x","security":"Unsupported"})", "Unsupported is not valid security mode"},
            {R"({"ssid":"home","password":"x","security":"wpa2"})", "wpa2 is not valid security mode"},
            {R"({"ssid":"home","password":"x","security":"WPA2"})", "ip_config is missing"},
            {R"({"ssid":"home","password":"x","security":"WPA2","ip_config":{}})", "Key ip_method is missing"},
            {R"({"ssid":"home","password":"x","security":"WPA2","ip_config":{"ip_method":"auto"}})", "auto is not valid ip_method"},
            {R"({"ssid":"home","password":"x","security":"WPA2","ip_config":{"ip_method":"static"}})", "Key ip_type is missing"},
            {R"({"ssid":"home","password":"x","security":"WPA2","ip_config":{"ip_method":"static","ip_type":"ipv4"}})", "Key address is missing"},
            {R"({"ssid":"home","password":"x","security":"WPA2","ip_config":{"ip_method":"static","ip_type":"ipv4","address":"1.2.3"}})", "Unable to parse address as a valid ip"},
            {R"({"ssid":"home","password":"x","security":"WPA2","ip_config":{"ip_method":"static","ip_type":"ipv4","address":"1.2.3.4","mask":"fe80::1"}})", "Address mask is not IPv4"},
            {R"({"ssid":"home","password":"x","security":"WPA2","ip_config":{"ip_method":"static","ip_type":"ipv4","address":"1.2.3.4","mask":"255.0.0.0"}})", "Key gateway is missing"},
            {"not json", "Bad Request"},
            {"[1]", "Bad Request"},
            {R"({"ssid":"home","password":"x","security":"WPA2","ip_config":{"ip_method":"dhcp"}})", "ok"},
            {R"({"ssid":"home","password":"","security":"Open",)" + kStatic + "}", "ok"},
        };
        // All rows share this one expectation, so the body is printed to tell which row failed;
        // EXPECT lets the rows after it still run.
        for(const auto& c : cases) EXPECT_EQ(parse(c.body), c.reply) << c.body;
    });
    EXPECT_TRUE(r.finished) << r.log;
}

TEST(ApiWifi, WhatPassesReachesTheServiceTerminated) {
    TizoTestResult r = tizo_test_run([] {
        WifiCredentials credentials;
        WifiIpConfig ip;
        // The longest values accepted. The std::string comparisons below read up to the
        // terminator, so one missing after a completely filled field would show.
        std::string ssid(32, 's'), password(63, 'p');
        // ASSERT leaves the lambda on failure, since the checks below mean nothing unless the
        // structs were filled.
        ASSERT_EQ(parse(R"({"ssid":")" + ssid + R"(","password":")" + password + R"(","security":"WPA2/WPA3",)" + kStatic + "}",
                      &credentials, &ip),
            "ok");
        EXPECT_EQ(std::string(credentials.ssid), ssid);
        EXPECT_EQ(std::string(credentials.passphrase), password);
        EXPECT_EQ(credentials.security_mode, WifiSecurityModeWpa3Transition);
        EXPECT_EQ(ip.mgmt, WifiIpManagementStatic);
        EXPECT_EQ(ip.type, WifiIpTypeV4);
        const uint8_t gateway[4] = {192, 168, 1, 1};
        EXPECT_EQ(memcmp(ip.ip4.gateway.addr, gateway, 4), 0);
        // The same structs are reused while they still hold the static setup, so the checks prove
        // that a later parse replaces the old method and mode. The body asks for "ipv6" together
        // with dhcp, yet the type expected is IPv4.
        ASSERT_EQ(parse(R"({"ssid":"cafe","password":"x","security":"WPA/WPA2","ip_config":{"ip_method":"dhcp","ip_type":"ipv6"}})",
                      &credentials, &ip),
            "ok");
        EXPECT_EQ(ip.mgmt, WifiIpManagementDynamic);
        EXPECT_EQ(ip.type, WifiIpTypeV4);
        EXPECT_EQ(credentials.security_mode, WifiSecurityModeWpaWpa2Mixed);
    });
    EXPECT_TRUE(r.finished) << r.log;
}
