/* The memory protection unit. On the host its regions are programmed into the simulated
 * registers with the chip's checks, but they protect nothing: the host's own memory
 * protection stands in for the Null region (an access near address 0 faults anyway). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TizoHalMpuRegionNull = 0,
    TizoHalMpuRegionStack = 1,
} TizoHalMpuRegion;

/* Attributes, the Null region (0 .. 1 MiB, privileged read-only, never execute); logs
 * "Initialization successful". */
void tizo_hal_mpu_init(void);
/* address 32-byte aligned, size a non-zero multiple of 32, else a crash. */
void tizo_hal_mpu_protect_no_access(TizoHalMpuRegion region, uint32_t address, size_t size);
void tizo_hal_mpu_protect_read_only(TizoHalMpuRegion region, uint32_t address, size_t size);
/* Region Stack: 32 read-only bytes at the stack start rounded up to 32. */
void tizo_hal_mpu_set_stack_protection(uint32_t stack);
void tizo_hal_mpu_enable(void);
void tizo_hal_mpu_disable(void);

#ifdef __cplusplus
}
#endif
