/* The server's own structures. */
#pragma once

#include "web_server.h"

#define WEB_SRV_TAG "WebSrv"

typedef struct {
    HttpHandlersList root;
    struct mg_mgr mgr;
} WebServer;

/* The caps of one kind of thing peers hold (connections, streams). */
typedef struct {
    unsigned total;
    unsigned per_peer; /* for a peer of another network */
    unsigned kept; /* slots only the local host and the USB computer take */
} WebSrvCaps;

/* Whether one more is admitted when open are held in all and peer_open by this peer. */
bool web_srv_caps_admit(const WebSrvCaps* caps, unsigned open, unsigned peer_open, bool trusted);

/* The port tried first (WEB_SRV_PORT unless a test asks for another; 0: any free port). */
extern "C" void web_srv_set_port(uint16_t port);
