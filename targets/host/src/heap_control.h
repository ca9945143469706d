/* The control word "heap" of the host firmware (see the source). */
#pragma once

void heap_control_register(void);
