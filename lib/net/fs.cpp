#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "mg_fs.h"

namespace {

int p_st(const char* path, size_t* size, time_t* mtime) {
    struct stat s;
    if(stat(path, &s) != 0) return 0;
    if(size != nullptr) *size = (size_t)s.st_size;
    if(mtime != nullptr) *mtime = s.st_mtime;
    return MG_FS_READ | MG_FS_WRITE | (S_ISDIR(s.st_mode) ? MG_FS_DIR : 0);
}

void p_ls(const char* path, void (*fn)(const char*, void*), void* userdata) {
    DIR* d = opendir(path);
    if(d == nullptr) return;
    while(struct dirent* e = readdir(d)) {
        if(strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) fn(e->d_name, userdata);
    }
    closedir(d);
}

void* p_op(const char* path, int flags) {
    if(flags & MG_FS_DIR) return nullptr;
    return fopen(path, (flags & MG_FS_WRITE) ? "ab" : "rb");
}

void p_cl(void* fd) {
    fclose(static_cast<FILE*>(fd));
}

size_t p_rd(void* fd, void* buf, size_t len) {
    return fread(buf, 1, len, static_cast<FILE*>(fd));
}

size_t p_wr(void* fd, const void* buf, size_t len) {
    return fwrite(buf, 1, len, static_cast<FILE*>(fd));
}

size_t p_sk(void* fd, size_t offset) {
    return fseek(static_cast<FILE*>(fd), (long)offset, SEEK_SET) == 0 ? 1 : 0;
}

bool p_mv(const char* from, const char* to) {
    return rename(from, to) == 0;
}

bool p_rm(const char* path) {
    return remove(path) == 0;
}

bool p_mkd(const char* path) {
    return mkdir(path, 0755) == 0;
}

const char* const kMime[][2] = {{"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"}, {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"gif", "image/gif"},
    {"svg", "image/svg+xml"}, {"ico", "image/x-icon"}, {"wasm", "application/wasm"}, {"woff2", "font/woff2"}};

std::string_view mime_of(const char* path, const char* custom) {
    const char* dot = strrchr(path, '.');
    const char* slash = strrchr(path, '/');
    std::string_view ext = dot == nullptr || (slash != nullptr && dot < slash) ? std::string_view() : std::string_view(dot + 1);
    if(custom != nullptr) {
        struct mg_str s = mg_str(custom), item, k, v;
        while(mg_span(s, &item, &s, ',')) {
            mg_span(item, &k, &v, '=');
            std::string_view key(k.buf, k.len);
            if(key == ext || key == "*") return std::string_view(v.buf, v.len);
        }
    }
    for(const auto& m : kMime) {
        if(!ext.empty() && ext == m[0]) return m[1];
    }
    return "application/octet-stream";
}

}  // namespace

struct mg_fs mg_fs_posix = {p_st, p_ls, p_op, p_cl, p_rd, p_wr, p_sk, p_mv, p_rm, p_mkd};

namespace {

// Files up to this size are queued whole; larger ones are streamed.
constexpr size_t kInlineFile = 16384;
// The send buffer a streamed file keeps filled.
constexpr size_t kStreamAhead = 8192;

struct FileStream {
    void* fd;
    struct mg_fs* fs;
    size_t left;
    mg_event_handler_t pfn;  // the protocol handler to give the connection back to
    void* pfn_data;
};

// Queues up to budget bytes of the file. The length is promised in the head: a file that grew
// meanwhile is cut to it, one that shrank ends the connection early so the peer sees a short body
// instead of a wrong one.
void stream_some(struct mg_connection* c, FileStream* s, size_t budget) {
    while(s->left > 0 && budget > 0) {
        char buf[4096];
        size_t want = s->left < sizeof(buf) ? s->left : sizeof(buf);
        if(want > budget) want = budget;
        size_t n = s->fs->rd(s->fd, buf, want);
        if(n == 0) {
            c->is_draining = 1;
            return;
        }
        if(!mg_send(c, buf, n)) {
            c->is_closing = 1;
            return;
        }
        s->left -= n;
        budget -= n;
    }
}

void stream_handler(struct mg_connection* c, int ev, void* ev_data) {
    FileStream* s = static_cast<FileStream*>(c->pfn_data);
    if(ev == MG_EV_CLOSE) {
        s->fs->cl(s->fd);
        mg_free(s);
        c->pfn = nullptr;
        return;
    }
    if(ev != MG_EV_POLL && ev != MG_EV_WRITE) return;
    if(c->send.len < kStreamAhead && !c->is_draining) stream_some(c, s, kStreamAhead - c->send.len);
    if(s->left > 0 && !c->is_draining && !c->is_closing) return;
    s->fs->cl(s->fd);
    c->pfn = s->pfn;
    c->pfn_data = s->pfn_data;
    mg_free(s);
    // Requests that arrived meanwhile: the parser takes them up once the file's last bytes are
    // out when it handed this one over (is_resp), else now.
    if(c->pfn != nullptr && !c->is_resp && c->recv.len > 0) {
        long n = 0;
        c->pfn(c, MG_EV_READ, &n);
    }
    (void)ev_data;
}

}  // namespace

void mg_http_serve_file(struct mg_connection* c, struct mg_http_message* hm, const char* path,
    const struct mg_http_serve_opts* opts) {
    struct mg_fs* fs = opts->fs == nullptr ? &mg_fs_posix : opts->fs;
    const char* extra = opts->extra_headers == nullptr ? "" : opts->extra_headers;
    bool head = mg_strcasecmp(hm->method, mg_str("HEAD")) == 0;
    if(!head && mg_strcasecmp(hm->method, mg_str("GET")) != 0) {
        mg_http_reply_error(c, 405, extra, "Method Not Allowed");
        return;
    }
    size_t size = 0;
    int flags = fs->st(path, &size, nullptr);
    void* fd = (flags == 0 || (flags & MG_FS_DIR)) ? nullptr : fs->op(path, MG_FS_READ);
    if(fd == nullptr) {
        mg_http_reply_error(c, 404, extra, "Not Found");
        return;
    }
    std::string_view mime = mime_of(path, opts->mime_types);
    mg_printf(c, "HTTP/1.1 200 OK\r\nContent-Type: %.*s\r\n%sContent-Length: %lu\r\n\r\n", (int)mime.size(),
        mime.data(), extra, (unsigned long)size);
    mg_http_replied(c);
    if(head) {
        fs->cl(fd);
        return;
    }
    if(size <= kInlineFile) {
        FileStream inline_stream = {fd, fs, size, nullptr, nullptr};
        stream_some(c, &inline_stream, size);
        fs->cl(fd);
        if(inline_stream.left > 0) c->is_draining = 1;
        return;
    }
    // A larger file goes out as the peer takes it, so the send buffer stays small: the stream
    // stands in for the protocol handler until the file is sent, then hands the connection back.
    FileStream* stream = static_cast<FileStream*>(mg_calloc(1, sizeof(FileStream)));
    if(stream == nullptr) {
        fs->cl(fd);
        c->is_draining = 1;
        return;
    }
    *stream = {fd, fs, size, c->pfn, c->pfn_data};
    mg_iobuf_del(&c->recv, 0, hm->message.len);
    c->pfn = stream_handler;
    c->pfn_data = stream;
}

void mg_http_serve_dir(struct mg_connection* c, struct mg_http_message* hm, const struct mg_http_serve_opts* opts) {
    const char* extra = opts->extra_headers == nullptr ? "" : opts->extra_headers;
    struct mg_fs* fs = opts->fs == nullptr ? &mg_fs_posix : opts->fs;
    char uri[512];
    int n = mg_url_decode(hm->uri.buf, hm->uri.len, uri, sizeof(uri), 0);
    bool bad = n <= 0 || uri[0] != '/' || strlen(uri) != (size_t)n;
    // Whole path components: "..", and also "." and empty ones are refused or skipped.
    for(const char* p = uri; !bad && *p != '\0';) {
        while(*p == '/') p++;
        const char* e = p;
        while(*e != '\0' && *e != '/') e++;
        if(e - p == 2 && p[0] == '.' && p[1] == '.') bad = true;
        if(memchr(p, '\\', (size_t)(e - p)) != nullptr) bad = true;
        p = e;
    }
    if(bad) {
        mg_http_reply_error(c, 400, extra, "Bad Request");
        return;
    }
    std::string path = opts->root_dir == nullptr ? "." : opts->root_dir;
    while(!path.empty() && path.back() == '/') path.pop_back();
    path += uri;
    if(fs->st(path.c_str(), nullptr, nullptr) & MG_FS_DIR) {
        if(path.back() != '/') path += '/';
        path += "index.html";
    }
    mg_http_serve_file(c, hm, path.c_str(), opts);
}
