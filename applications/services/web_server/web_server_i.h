/* The server's own structures. */
#pragma once

#include "web_server.h"

#define WEB_SRV_TAG "WebSrv"

typedef struct {
    HttpHandlersList root;
    struct mg_mgr mgr;
} WebServer;
