/*
 * Checks the serving of a folder over HTTP, with curl as the client, and then the slots of the
 * POSIX file table, called directly. The first test builds a folder tree in /tmp, listens on a
 * free loopback port and compares status, content type and body for good, missing, malformed and
 * climbing paths. The manager is polled beside the test thread while curl runs, so the poller has
 * to stop before the manager is freed. Both tests remove their temporary folder at the end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "net_test_support.h"

namespace {

void put(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

void serve(struct mg_connection* c, int ev, void* ev_data) {
    if(ev != MG_EV_HTTP_MSG) return;
    // fn_data is the pointer given to mg_http_listen, so the test's root string has to outlive the
    // manager.
    const std::string* root = static_cast<const std::string*>(c->fn_data);
    struct mg_http_serve_opts opts = {};
    opts.root_dir = root->c_str();
    opts.extra_headers = "Access-Control-Allow-Origin: *\r\n";
    opts.mime_types = "anim=application/x-anim";
    mg_http_serve_dir(c, static_cast<struct mg_http_message*>(ev_data), &opts);
}

TEST(NetFs, ServeDirAnswersCurl) {
    net_test_clock_real();
    char tmpl[] = "/tmp/net-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string top = tmpl, root = top + "/www";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/sub").c_str(), 0755);
    // Lies beside the served folder: its text in a reply would mean that a path had climbed out of
    // the root.
    put(top + "/secret.txt", "SECRET");
    put(root + "/index.html", "<p>index</p>");
    put(root + "/a.css", "body{}");
    put(root + "/x y.anim", "ANIM");
    put(root + "/sub/index.html", "sub index");
    std::string big(200000, 'b');
    put(root + "/big.bin", big);

    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    struct mg_connection* lsn = mg_http_listen(&mgr, "http://127.0.0.1:0", serve, &root);
    ASSERT_NE(lsn, nullptr);
    std::string base = "http://127.0.0.1:" + std::to_string(net_port_of(lsn));
    PollThread poller(&mgr);
    struct Case {
        std::string args;
        std::string want;  // "code type|body"
    };
    // Each args is a path, with further curl arguments after the first space: '/a.css -X PATCH'
    // splits into the quoted path '/a.css' and the rest ' -X PATCH'. A blank inside a path is
    // therefore written %20.
    const Case cases[] = {
        {"/", "200 text/html; charset=utf-8|<p>index</p>"},
        {"/a.css", "200 text/css; charset=utf-8|body{}"},
        {"/x%20y.anim", "200 application/x-anim|ANIM"},
        {"/sub", "200 text/html; charset=utf-8|sub index"},
        {"/sub/", "200 text/html; charset=utf-8|sub index"},
        {"/nosuch", "404 application/json|{\"error\":\"Not Found\"}\n"},
        {"/../secret.txt", "400 application/json|{\"error\":\"Bad Request\"}\n"},
        {"/%2e%2e/secret.txt", "400 application/json|{\"error\":\"Bad Request\"}\n"},
        {"/sub/%2E%2E/../secret.txt", "400 application/json|{\"error\":\"Bad Request\"}\n"},
        {"/a%00.css", "400 application/json|{\"error\":\"Bad Request\"}\n"},
        {"/a%zz", "400 application/json|{\"error\":\"Bad Request\"}\n"},
        {"/a.css -X PATCH", "405 application/json|{\"error\":\"Method Not Allowed\"}\n"},
    };
    for(const Case& k : cases) {
        SCOPED_TRACE(k.args);
        std::string url = k.args.substr(0, k.args.find(' '));
        std::string rest = k.args.find(' ') == std::string::npos ? "" : k.args.substr(k.args.find(' '));
        // --path-as-is stops curl from resolving '..' itself before sending. The body goes to a
        // file so that -w can print status and type first; printf and cat then add '|' and the
        // body. $$ is the id of the one shell running the whole line, so its uses name the same
        // file.
        std::string out = run("curl -s --path-as-is -o /tmp/net-fs-body.$$ -w '%{http_code} %{content_type}' '" + base +
            url + "'" + rest + " ; printf '|'; cat /tmp/net-fs-body.$$; rm -f /tmp/net-fs-body.$$");
        EXPECT_EQ(out, k.want);
    }
    std::string head = run("curl -s -I '" + base + "/a.css'");
    EXPECT_NE(head.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: 6\r\n"), std::string::npos) << head;
    EXPECT_EQ(run("curl -s '" + base + "/big.bin'"), big);
    poller.stop();
    mg_mgr_free(&mgr);
    run("rm -rf '" + top + "'");
}

TEST(NetFs, PosixTableSlots) {
    char tmpl[] = "/tmp/net-fsp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string d = tmpl;
    struct mg_fs* fs = &mg_fs_posix;
    EXPECT_EQ(fs->st(d.c_str(), nullptr, nullptr), MG_FS_READ | MG_FS_WRITE | MG_FS_DIR);
    EXPECT_EQ(fs->st((d + "/none").c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(fs->op((d + "/none").c_str(), MG_FS_READ), nullptr);
    EXPECT_EQ(fs->op(d.c_str(), MG_FS_DIR), nullptr);
    void* f = fs->op((d + "/f").c_str(), MG_FS_WRITE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fs->wr(f, "abc", 3), 3u);
    fs->cl(f);
    f = fs->op((d + "/f").c_str(), MG_FS_WRITE);  // appends
    fs->wr(f, "de", 2);
    fs->cl(f);
    size_t size = 0;
    EXPECT_EQ(fs->st((d + "/f").c_str(), &size, nullptr), MG_FS_READ | MG_FS_WRITE);
    EXPECT_EQ(size, 5u);
    f = fs->op((d + "/f").c_str(), MG_FS_READ);
    // Skipping 'abc' leaves 2 bytes, and the zeroed buffer ends them as a string.
    EXPECT_EQ(fs->sk(f, 3), 1u);
    char buf[8] = {};
    EXPECT_EQ(fs->rd(f, buf, sizeof(buf)), 2u);
    EXPECT_STREQ(buf, "de");
    fs->cl(f);
    EXPECT_TRUE(fs->mkd((d + "/sub").c_str()));
    EXPECT_TRUE(fs->mv((d + "/f").c_str(), (d + "/sub/g").c_str()));
    std::string names;
    // Names are joined without a separator, so a reported '.' or '..' would show up beside 'g'.
    fs->ls((d + "/sub").c_str(), [](const char* n, void* u) { *static_cast<std::string*>(u) += n; }, &names);
    EXPECT_EQ(names, "g");
    // Children go before their folder, since a POSIX directory has to be empty to be removed.
    EXPECT_TRUE(fs->rm((d + "/sub/g").c_str()));
    EXPECT_TRUE(fs->rm((d + "/sub").c_str()));
    EXPECT_TRUE(fs->rm(d.c_str()));
}

}  // namespace
