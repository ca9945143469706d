/*
 * Programs memory protection regions through the MPU registers. The protect functions choose the
 * access bits and go through one helper, which checks the range, turns the MPU off, writes the
 * region and turns it on again. Init sets the memory attributes first, then covers the first
 * megabyte from address zero.
 */
#include "tizo_hal_mpu.h"

#include <atomic>

#include <core/check.h>
#include <core/log.h>
#include <host_board_regs.h>

#define TAG "MPU"

namespace {

constexpr uint32_t kCtrlEnable = 1u << 0;
constexpr uint32_t kCtrlPrivDefEna = 1u << 2;
constexpr uint32_t kApPrivilegedReadOnly = 2u << 1;
constexpr uint32_t kApReadOnly = 3u << 1;
constexpr uint32_t kExecuteNever = 1u << 0;
constexpr uint32_t kLimitEnable = 1u << 0;

// Address and size must be multiples of 32 and size must not be zero, or this crashes. RNR selects
// the region that the next two writes change, so it goes first.
void program(TizoHalMpuRegion region, uint32_t address, size_t size, uint32_t access) {
    if(address % 32 || size == 0 || size % 32) tizo_crash("MPU: bad region");
    tizo_hal_mpu_disable();
    host_reg_write(HostRegMpuRNR, region);
    host_reg_write(HostRegMpuRBAR, (address & ~31u) | access);
    // The limit names the last 32-byte block inclusively: address 0x20000000 with size 64 gives
    // 0x20000020 before the enable bit.
    host_reg_write(HostRegMpuRLAR, ((address + (uint32_t)size - 1) & ~31u) | (0u << 1) | kLimitEnable);
    tizo_hal_mpu_enable();
}

} // namespace

extern "C" {

void tizo_hal_mpu_init(void) {
    host_reg_write(HostRegMpuMAIR0, 0x00u | (0x02u << 8));
    tizo_hal_mpu_protect_no_access(TizoHalMpuRegionNull, 0x00000000u, 0x00100000u);
    TIZO_LOG_I(TAG, "Initialization successful");
}

void tizo_hal_mpu_protect_no_access(TizoHalMpuRegion region, uint32_t address, size_t size) {
    program(region, address, size, kApPrivilegedReadOnly | kExecuteNever);
}

void tizo_hal_mpu_protect_read_only(TizoHalMpuRegion region, uint32_t address, size_t size) {
    program(region, address, size, kApReadOnly);
}

void tizo_hal_mpu_set_stack_protection(uint32_t stack) {
    // Rounds up to the next 32-byte boundary, so 0x20000004 guards 0x20000020 to 0x2000003F.
    tizo_hal_mpu_protect_read_only(TizoHalMpuRegionStack, (stack + 31u) & ~31u, 32);
}

void tizo_hal_mpu_enable(void) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // PRIVDEFENA keeps the default memory map for privileged code outside the programmed regions.
    host_reg_write(HostRegMpuCTRL, kCtrlEnable | kCtrlPrivDefEna);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void tizo_hal_mpu_disable(void) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    host_reg_write(HostRegMpuCTRL, 0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

} // extern "C"
