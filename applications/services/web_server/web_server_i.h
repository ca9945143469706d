/* The server's own structures. */
#pragma once

#include "web_server.h"

#define WEB_SRV_TAG "WebSrv"

typedef struct {
    HttpHandlersList root;
    struct mg_mgr mgr;
} WebServer;

/* The port tried first (WEB_SRV_PORT unless a test asks for another; 0: any free port). */
extern "C" void web_srv_set_port(uint16_t port);
