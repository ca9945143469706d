/*
 * Brings up the high-speed USB controller and its PHY, and lets the USB stack install its
 * interrupt handler. Init sets clocks, pins, supply and PHY in that order, then forces the VBUS
 * state; it installs no handler itself.
 */
#include "tizo_hal_usb.h"

#include <host_board_regs.h>

#include "tizo_hal_bus.h"
#include "tizo_hal_gpio.h"

namespace {

constexpr uint32_t kOtgHsSelMask = 3u << 30;
constexpr uint32_t kPhyClkSelMask = 0xFu << 2;
constexpr uint32_t kPhyClkSel16MHz = 3u << 2;
constexpr uint32_t kPhyEnable = 1u << 0;
constexpr uint32_t kPwrUsv = 1u << 28;
constexpr uint32_t kVbusDetect = 1u << 21;
constexpr uint32_t kVbusValidOverrideEnable = 1u << 23;
constexpr uint32_t kVbusValidOverride = 1u << 24;

} // namespace

extern "C" {

void tizo_hal_usb_init(void) {
    host_reg_modify(HostRegRccCCIPR2, kOtgHsSelMask, 0);
    // SYSCFG needs its clock before the PHY register below can be written. The PHY's reference
    // clock is chosen while the PHY is still off.
    if(!tizo_hal_bus_is_enabled(TizoHalBusSYSCFG)) tizo_hal_bus_enable(TizoHalBusSYSCFG);
    host_reg_modify(HostRegSyscfgOTGHSPHYCR, kPhyClkSelMask, kPhyClkSel16MHz);
    tizo_hal_gpio_init_ex(&gpio_usb_dm, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn10OTG_HS);
    tizo_hal_gpio_init_ex(&gpio_usb_dp, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn10OTG_HS);
    tizo_hal_bus_enable(TizoHalBusOTG);
    tizo_hal_bus_enable(TizoHalBusOTGHSPHY);
    host_reg_modify(HostRegPwrSVMCR, 0, kPwrUsv);
    host_reg_modify(HostRegPwrVOSR, 0, HOST_PWR_VOSR_USBPWREN | HOST_PWR_VOSR_USBBOOSTEN);
    host_reg_modify(HostRegSyscfgOTGHSPHYCR, 0, kPhyEnable);
    // Turns VBUS sensing off and overrides the result to valid, so the controller acts as if the
    // supply were present, whatever the pin shows.
    host_reg_modify(HostRegUsbGCCFG, kVbusDetect, kVbusValidOverrideEnable | kVbusValidOverride);
}

void tizo_hal_usb_set_irq(TizoHalInterruptISR isr, void* context) {
    tizo_hal_interrupt_set_isr_ex(TizoHalInterruptIdUSBHS, TizoHalInterruptPriorityNormal, isr, context);
}

} // extern "C"
