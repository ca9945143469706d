/* The contracts through which an event loop asks a kernel object for its link and its level. */
#pragma once

#include "event_loop.h"

extern const TizoEventLoopContract tizo_message_queue_contract;
extern const TizoEventLoopContract tizo_stream_buffer_contract;
extern const TizoEventLoopContract tizo_semaphore_contract;
extern const TizoEventLoopContract tizo_event_flag_contract;
