/* Streaming a request body into a file. */
#include <cstring>
#include <new>
#include <string>

#include <mongoose_glue.h>
#include <storage.h>
#include <tizo.h>

#include "http_api_upload.h"

namespace {

/* Per streaming connection: what is still expected, the open temporary file and the names. */
struct UploadClientCtx {
    size_t len_remain;
    void* fd;
    std::string target;
    std::string temp;
    /* temp, kept from the leftover removal and target held for this upload (every other writer of
     * it refused) until the move or the end of the connection */
    TizoString* claim;
    const HttpUploadKind* kind;
};

std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

/* Ends the hold of the target: the next writer may have it at once, before this connection's
 * close. */
void release(UploadClientCtx* ctx) {
    if(ctx->claim == nullptr) return;
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    storage_temporary_free(storage, ctx->claim);
    tizo_record_close(RECORD_STORAGE);
    ctx->claim = nullptr;
}

void finish(struct mg_connection* c, UploadClientCtx* ctx, int status, const char* error) {
    struct mg_fs* fs = http_fs_get();
    if(ctx->fd != nullptr) {
        /* The close writes the tail of the data and the size out: a failure there is a failed
         * upload as much as a failed write. */
        const bool closed = http_fs_close(ctx->fd);
        ctx->fd = nullptr;
        if(!closed && status == 200) {
            TIZO_LOG_E(ctx->kind->tag, "Failed to write file chunk");
            status = 500;
            error = "Failed to write file chunk";
        }
    }
    if(status == 200) {
        /* Only a complete body replaces the old file, in one rename. A file someone holds open is
         * refused at once rather than waited for. */
        Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
        FS_Error result = storage_common_rename(storage, ctx->temp.c_str(), ctx->target.c_str());
        tizo_record_close(RECORD_STORAGE);
        if(result == FSE_ALREADY_OPEN) {
            status = 409;
            error = "File is in use";
        } else if(result != FSE_OK) {
            TIZO_LOG_E(ctx->kind->tag, "Cannot rename %s: %s", ctx->temp.c_str(), storage_error_get_desc(result));
            status = 500;
            error = "Failed to write file chunk";
        }
    }
    if(status != 200) fs->rm(ctx->temp.c_str());
    release(ctx);
    if(status == 200) http_reply_ok(c);
    else http_reply_error(c, status, error);
    c->is_draining = 1;
}

void on_data(struct mg_connection* c, struct mg_iobuf* recv) {
    UploadClientCtx* ctx = static_cast<UploadClientCtx*>(http_connection_context(c)->context);
    if(ctx == nullptr || c->is_draining) {
        recv->len = 0;
        return;
    }
    size_t n = recv->len < ctx->len_remain ? recv->len : ctx->len_remain;
    if(ctx->fd == nullptr) {
        /* Refused before its body: the body is read and dropped, and the connection closes after
         * it. Closed at once, the rest of the body would meet a reset, and a client still sending
         * it would see the reset and not the refusal. */
        ctx->len_remain -= n;
        recv->len = 0;
        if(ctx->len_remain == 0) c->is_draining = 1;
        return;
    }
    if(n > 0) {
        size_t written = http_fs_get()->wr(ctx->fd, recv->buf, n);
        if(written != n) {
            TIZO_LOG_E(ctx->kind->tag, "Failed to write file chunk");
            recv->len = 0;
            finish(c, ctx, 500, "Failed to write file chunk");
            return;
        }
        ctx->len_remain -= n;
        TIZO_LOG_T(ctx->kind->tag, "Wrote %zu bytes to file, remaining %zu bytes", n, ctx->len_remain);
    }
    recv->len = 0;
    if(ctx->len_remain == 0) {
        TIZO_LOG_I(ctx->kind->tag, "%s", ctx->kind->done_log);
        finish(c, ctx, 200, nullptr);
    }
}

void on_close(struct mg_connection* c) {
    ConnectionContext* hooks = http_connection_context(c);
    UploadClientCtx* ctx = static_cast<UploadClientCtx*>(hooks->context);
    if(ctx != nullptr) {
        if(ctx->fd != nullptr) {
            struct mg_fs* fs = http_fs_get();
            fs->cl(ctx->fd);
            fs->rm(ctx->temp.c_str());
        }
        release(ctx);
        ctx->~UploadClientCtx();
        tizo_free(ctx);
    }
    hooks->on_data = nullptr;
    hooks->on_close = nullptr;
    hooks->context = nullptr;
}

size_t content_length(struct mg_http_message* hm) {
    struct mg_str* header = mg_http_get_header(hm, "Content-Length");
    uint64_t value = 0;
    if(header == nullptr || !mg_str_to_num(*header, 10, &value, sizeof(value))) return 0;
    return (size_t)value;
}

/* The refusal now, and the rest of the request's body read and dropped before the close. */
void refuse_before_body(struct mg_connection* c, struct mg_http_message* hm, int status, const char* error) {
    http_reply_error(c, status, error);
    http_take_over(c, hm);
    on_data(c, &c->recv);
}

} // namespace

void http_upload_start(
    struct mg_connection* c, struct mg_http_message* hm, const char* target, const HttpUploadKind* kind) {
    size_t length = content_length(hm);
    TIZO_LOG_I(kind->tag, kind->start_log, (unsigned)length, target);
    /* Each upload its own temporary file, and the target its own until the move: a second writer
     * of it (another upload, a copy, an append) is refused at once, the web server's thread never
     * waits for one. */
    UploadClientCtx* ctx = new(tizo_malloc(sizeof(UploadClientCtx))) UploadClientCtx();
    ctx->len_remain = length;
    ctx->target = target;
    ctx->kind = kind;
    ConnectionContext* hooks = http_connection_context(c);
    hooks->on_data = on_data;
    hooks->on_close = on_close;
    hooks->context = ctx;
    Storage* storage = static_cast<Storage*>(tizo_record_open(RECORD_STORAGE));
    ctx->claim = storage_temporary_try_alloc(storage, target);
    tizo_record_close(RECORD_STORAGE);
    if(ctx->claim == nullptr) {
        refuse_before_body(c, hm, 409, "File is in use");
        return;
    }
    ctx->temp = tizo_string_get_cstr(ctx->claim);

    struct mg_fs* fs = http_fs_get();
    /* The folders on the way, one level at a time ("/ext" itself exists). */
    std::string parent = parent_of(ctx->target);
    for(size_t slash = parent.find('/', 5); ; slash = parent.find('/', slash + 1)) {
        fs->mkd(parent.substr(0, slash).c_str());
        if(slash == std::string::npos) break;
    }
    fs->rm(ctx->temp.c_str());
    ctx->fd = fs->op(ctx->temp.c_str(), MG_FS_WRITE);
    if(ctx->fd == nullptr) {
        release(ctx);
        refuse_before_body(c, hm, 500, "Failed to open file for writing");
        return;
    }
    http_take_over(c, hm);
    on_data(c, &c->recv);
}
