/* The control word "coproc-flash" of the host firmware (see the source). */
#pragma once

void coproc_flash_control_register(void);
