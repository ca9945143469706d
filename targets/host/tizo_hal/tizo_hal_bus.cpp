/*
 * Switches peripherals on and off through the simulated clock-enable and reset registers. Each bus
 * id selects a table row naming its two registers and its bits, and the functions change those
 * bits in a fixed order inside a critical section. APB rows are checked strictly: a peripheral
 * must be fully stopped to be enabled and fully running to be reset or disabled, otherwise the
 * firmware crashes. tizo_hal_bus_init_early creates the stopped state those checks expect, so it
 * must run before the first APB enable.
 */
#include "tizo_hal_bus.h"

#include <core/check.h>
#include <host_board_regs.h>

namespace {

// One row per TizoHalBus value. The table is indexed directly by the enum, so its rows must stay
// in the enum's order, and a new id needs its row at the same position.
struct BusBits {
    HostReg enable;
    HostReg reset;
    // Bits shared by both registers, so one mask serves for clock and reset. Zero marks an id with
    // nothing to switch: enable, reset and disable return without effect. All ones, as in
    // APB1_GRP1, addresses the whole register.
    uint32_t mask;
    // Turns on the state checks in enable, reset and disable. Rows with false are switched without
    // looking at their current state.
    bool apb;
};

/* Bit positions of the chip's reference manual in the enable and reset registers. */
const BusBits tizo_hal_bus[TizoHalBusMAX] = {
    {HostRegRccAHB1ENR, HostRegRccAHB1RSTR, 0, false}, /* AHB1_GRP1 */
    {HostRegRccAHB1ENR, HostRegRccAHB1RSTR, 1u << 0, false}, /* GPDMA1 */
    {HostRegRccAHB1ENR, HostRegRccAHB1RSTR, 1u << 1, false}, /* CORDIC */
    {HostRegRccAHB1ENR, HostRegRccAHB1RSTR, 1u << 2, false}, /* FMAC */
    {HostRegRccAHB1ENR, HostRegRccAHB1RSTR, 1u << 3, false}, /* MDF1 */
    {HostRegRccAHB1ENR, HostRegRccAHB1RSTR, 1u << 8, false}, /* FLASH */
    {HostRegRccAHB1ENR, HostRegRccAHB1RSTR, 1u << 12, false}, /* CRC */
    {HostRegRccAHB1ENR, HostRegRccAHB1RSTR, 1u << 15, false}, /* JPEG */
    {HostRegRccAHB1ENR, HostRegRccAHB1RSTR, 1u << 16, false}, /* TSC */
    {HostRegRccAHB1ENR, HostRegRccAHB1RSTR, 1u << 17, false}, /* RAMCFG */
    {HostRegRccAHB1ENR, HostRegRccAHB1RSTR, 1u << 18, false}, /* DMA2D */
    {HostRegRccAHB1ENR, HostRegRccAHB1RSTR, 1u << 19, false}, /* GFXMMU */
    {HostRegRccAHB1ENR, HostRegRccAHB1RSTR, 1u << 20, false}, /* GPU2D */
    {HostRegRccAHB1ENR, HostRegRccAHB1RSTR, 1u << 21, false}, /* DCACHE2 */
    {HostRegRccAHB1ENR, HostRegRccAHB1RSTR, 1u << 24, false}, /* GTZC1 */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 0, false}, /* AHB2_GRP1 */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 0, false}, /* GPIOA */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 1, false}, /* GPIOB */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 2, false}, /* GPIOC */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 3, false}, /* GPIOD */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 4, false}, /* GPIOE */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 5, false}, /* GPIOF */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 6, false}, /* GPIOG */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 7, false}, /* GPIOH */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 8, false}, /* GPIOI */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 9, false}, /* GPIOJ */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 10, false}, /* ADC12 */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 12, false}, /* DCMI_PSSI */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 14, false}, /* OTG */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 15, false}, /* OTGHSPHY */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 16, false}, /* AES */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 17, false}, /* HASH */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 18, false}, /* RNG */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 0, false}, /* PKA */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 20, false}, /* SAES */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 21, false}, /* OCTOSPIM */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 0, false}, /* OTFDEC1 */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 24, false}, /* OTFDEC2 */
    {HostRegRccAHB2ENR1, HostRegRccAHB2RSTR1, 1u << 27, false}, /* SDMMC1 */
    {HostRegRccAHB3ENR, HostRegRccAHB3RSTR, 0, false}, /* AHB3_GRP1 */
    {HostRegRccAHB3ENR, HostRegRccAHB3RSTR, 1u << 0, false}, /* LPGPIO1 */
    {HostRegRccAHB3ENR, HostRegRccAHB3RSTR, 1u << 2, false}, /* PWR */
    {HostRegRccAHB3ENR, HostRegRccAHB3RSTR, 1u << 5, false}, /* ADC4 */
    {HostRegRccAHB3ENR, HostRegRccAHB3RSTR, 1u << 6, false}, /* DAC1 */
    {HostRegRccAHB3ENR, HostRegRccAHB3RSTR, 1u << 9, false}, /* LPDMA1 */
    {HostRegRccAHB3ENR, HostRegRccAHB3RSTR, 1u << 10, false}, /* ADF1 */
    {HostRegRccAHB3ENR, HostRegRccAHB3RSTR, 1u << 12, false}, /* GTZC2 */
    {HostRegRccAHB3ENR, HostRegRccAHB3RSTR, 1u << 31, false}, /* SRAM4 */
    {HostRegRccAHB2ENR2, HostRegRccAHB2RSTR2, 0, false}, /* AHB2_GRP2 */
    {HostRegRccAHB2ENR2, HostRegRccAHB2RSTR2, 1u << 0, false}, /* FSMC */
    {HostRegRccAHB2ENR2, HostRegRccAHB2RSTR2, 1u << 4, false}, /* OCTOSPI1 */
    {HostRegRccAHB2ENR2, HostRegRccAHB2RSTR2, 1u << 8, false}, /* OCTOSPI2 */
    {HostRegRccAHB2ENR2, HostRegRccAHB2RSTR2, 1u << 12, false}, /* HSPI1 */
    {HostRegRccAHB2ENR2, HostRegRccAHB2RSTR2, 1u << 31, false}, /* SRAM5 */
    {HostRegRccAPB1ENR1, HostRegRccAPB1RSTR1, 0xFFFFFFFFu, true}, /* APB1_GRP1 */
    {HostRegRccAPB1ENR1, HostRegRccAPB1RSTR1, 1u << 0, true}, /* TIM2 */
    {HostRegRccAPB1ENR1, HostRegRccAPB1RSTR1, 1u << 1, true}, /* TIM3 */
    {HostRegRccAPB1ENR1, HostRegRccAPB1RSTR1, 1u << 2, true}, /* TIM4 */
    {HostRegRccAPB1ENR1, HostRegRccAPB1RSTR1, 1u << 3, true}, /* TIM5 */
    {HostRegRccAPB1ENR1, HostRegRccAPB1RSTR1, 1u << 4, true}, /* TIM6 */
    {HostRegRccAPB1ENR1, HostRegRccAPB1RSTR1, 1u << 5, true}, /* TIM7 */
    {HostRegRccAPB1ENR1, HostRegRccAPB1RSTR1, 1u << 11, true}, /* WWDG */
    {HostRegRccAPB1ENR1, HostRegRccAPB1RSTR1, 1u << 14, true}, /* SPI2 */
    {HostRegRccAPB1ENR1, HostRegRccAPB1RSTR1, 1u << 17, true}, /* USART2 */
    {HostRegRccAPB1ENR1, HostRegRccAPB1RSTR1, 1u << 18, true}, /* USART3 */
    {HostRegRccAPB1ENR1, HostRegRccAPB1RSTR1, 1u << 19, true}, /* UART4 */
    {HostRegRccAPB1ENR1, HostRegRccAPB1RSTR1, 1u << 20, true}, /* UART5 */
    {HostRegRccAPB1ENR1, HostRegRccAPB1RSTR1, 1u << 21, true}, /* I2C1 */
    {HostRegRccAPB1ENR1, HostRegRccAPB1RSTR1, 1u << 22, true}, /* I2C2 */
    {HostRegRccAPB1ENR1, HostRegRccAPB1RSTR1, 1u << 24, true}, /* CRS */
    {HostRegRccAPB1ENR1, HostRegRccAPB1RSTR1, 1u << 25, true}, /* USART6 */
    {HostRegRccAPB1ENR2, HostRegRccAPB1RSTR2, 0xFFFFFFFFu, true}, /* APB1_GRP2 */
    {HostRegRccAPB1ENR2, HostRegRccAPB1RSTR2, 1u << 1, true}, /* I2C4 */
    {HostRegRccAPB1ENR2, HostRegRccAPB1RSTR2, 1u << 5, true}, /* LPTIM2 */
    {HostRegRccAPB1ENR2, HostRegRccAPB1RSTR2, 1u << 6, true}, /* I2C5 */
    {HostRegRccAPB1ENR2, HostRegRccAPB1RSTR2, 1u << 7, true}, /* I2C6 */
    {HostRegRccAPB1ENR2, HostRegRccAPB1RSTR2, 1u << 9, true}, /* FDCAN1 */
    {HostRegRccAPB1ENR2, HostRegRccAPB1RSTR2, 1u << 23, true}, /* UCPD1 */
    {HostRegRccAPB2ENR, HostRegRccAPB2RSTR, 0, true}, /* APB2_GRP1 */
    {HostRegRccAPB2ENR, HostRegRccAPB2RSTR, 1u << 11, true}, /* TIM1 */
    {HostRegRccAPB2ENR, HostRegRccAPB2RSTR, 1u << 12, true}, /* SPI1 */
    {HostRegRccAPB2ENR, HostRegRccAPB2RSTR, 1u << 13, true}, /* TIM8 */
    {HostRegRccAPB2ENR, HostRegRccAPB2RSTR, 1u << 14, true}, /* USART1 */
    {HostRegRccAPB2ENR, HostRegRccAPB2RSTR, 1u << 16, true}, /* TIM15 */
    {HostRegRccAPB2ENR, HostRegRccAPB2RSTR, 1u << 17, true}, /* TIM16 */
    {HostRegRccAPB2ENR, HostRegRccAPB2RSTR, 1u << 18, true}, /* TIM17 */
    {HostRegRccAPB2ENR, HostRegRccAPB2RSTR, 1u << 21, true}, /* SAI1 */
    {HostRegRccAPB2ENR, HostRegRccAPB2RSTR, 1u << 22, true}, /* SAI2 */
    {HostRegRccAPB3ENR, HostRegRccAPB3RSTR, 0xFFFFFFFFu, true}, /* APB3_GRP1 */
    {HostRegRccAPB3ENR, HostRegRccAPB3RSTR, 1u << 1, true}, /* SYSCFG */
    {HostRegRccAPB3ENR, HostRegRccAPB3RSTR, 1u << 5, true}, /* SPI3 */
    {HostRegRccAPB3ENR, HostRegRccAPB3RSTR, 1u << 6, true}, /* LPUART1 */
    {HostRegRccAPB3ENR, HostRegRccAPB3RSTR, 1u << 7, true}, /* I2C3 */
    {HostRegRccAPB3ENR, HostRegRccAPB3RSTR, 1u << 11, true}, /* LPTIM1 */
    {HostRegRccAPB3ENR, HostRegRccAPB3RSTR, 1u << 12, true}, /* LPTIM3 */
    {HostRegRccAPB3ENR, HostRegRccAPB3RSTR, 1u << 13, true}, /* LPTIM4 */
    {HostRegRccAPB3ENR, HostRegRccAPB3RSTR, 1u << 14, true}, /* OPAMP */
    {HostRegRccAPB3ENR, HostRegRccAPB3RSTR, 1u << 15, true}, /* COMP */
    {HostRegRccAPB3ENR, HostRegRccAPB3RSTR, 1u << 20, true}, /* VREF */
    {HostRegRccAPB3ENR, HostRegRccAPB3RSTR, 1u << 21, true}, /* RTCAPB */
};

// The two arrays are paired by index: entry i of each belongs to the same APB group. Both loops
// below run over exactly these four pairs, so an added group also needs the loop bound changed.
const HostReg kApbEnable[] = {HostRegRccAPB1ENR1, HostRegRccAPB1ENR2, HostRegRccAPB2ENR, HostRegRccAPB3ENR};
const HostReg kApbReset[] = {HostRegRccAPB1RSTR1, HostRegRccAPB1RSTR2, HostRegRccAPB2RSTR, HostRegRccAPB3RSTR};

// The cast to unsigned turns a negative id into a large number, so one comparison rejects both
// ends of the range before the table is read.
const BusBits& bits(TizoHalBus bus) {
    if((unsigned)bus >= TizoHalBusMAX) tizo_crash("TizoHalBus: invalid id");
    return tizo_hal_bus[bus];
}

// True when all bits of the mask are set in the enable register and none are set in the reset
// register. A peripheral that is clocked but still held in reset does not count, and neither does
// a group with only some of its bits on.
bool clocked_out_of_reset(const BusBits& b) {
    return (host_reg_read(b.enable) & b.mask) == b.mask && (host_reg_read(b.reset) & b.mask) == 0;
}

} // namespace

extern "C" {

// Takes a peripheral from stopped to running. For SPI1, mask 0x1000, the enable bit must be 0 and
// the reset bit 1 beforehand; afterwards they are 1 and 0. A second enable of the same APB
// peripheral therefore crashes, and callers that cannot know the state ask tizo_hal_bus_is_enabled
// first, as the clock setup does for SYSCFG.
void tizo_hal_bus_enable(TizoHalBus bus) {
    const BusBits& b = bits(bus);
    if(!b.mask) return;
    // Keeps the state check and the register changes together, since many peripherals share each
    // of these registers.
    TizoCriticalSection guard;
    // Both conditions must hold, so a half-switched peripheral, clocked but in reset or the
    // reverse, is refused as well. For a whole-group mask, one running member is enough to crash.
    if(b.apb && !((host_reg_read(b.enable) & b.mask) == 0 && (host_reg_read(b.reset) & b.mask) == b.mask)) {
        tizo_crash("TizoHalBus: enable of a running peripheral");
    }
    // The clock comes on while the peripheral is still in reset, and the reset is released last.
    // The read-back in between follows the usual hardware practice of letting the clock enable
    // take effect first.
    host_reg_modify(b.enable, 0, b.mask);
    (void)host_reg_read(b.enable);
    host_reg_modify(b.reset, b.mask, 0);
}

// Pulses the reset bits and leaves the clock on, so the peripheral ends up running as before, with
// its reset released. An APB peripheral has to be running already.
void tizo_hal_bus_reset(TizoHalBus bus) {
    const BusBits& b = bits(bus);
    if(!b.mask) return;
    TizoCriticalSection guard;
    if(b.apb && !clocked_out_of_reset(b)) tizo_crash("TizoHalBus: reset of a stopped peripheral");
    host_reg_modify(b.reset, 0, b.mask);
    host_reg_modify(b.reset, b.mask, 0);
}

// Undoes tizo_hal_bus_enable in the opposite order: reset is asserted first, then the clock stops.
// The result, enable bit 0 and reset bit 1, is exactly what the next enable of an APB peripheral
// requires.
void tizo_hal_bus_disable(TizoHalBus bus) {
    const BusBits& b = bits(bus);
    if(!b.mask) return;
    TizoCriticalSection guard;
    if(b.apb && !clocked_out_of_reset(b)) tizo_crash("TizoHalBus: disable of a stopped peripheral");
    host_reg_modify(b.reset, 0, b.mask);
    host_reg_modify(b.enable, b.mask, 0);
}

bool tizo_hal_bus_is_enabled(TizoHalBus bus) {
    const BusBits& b = bits(bus);
    // The mask test is needed because a zero mask would satisfy both comparisons (0 == 0) and
    // report an id without bits as enabled.
    return b.mask && clocked_out_of_reset(b);
}

// Puts the four APB groups into the state tizo_hal_bus_enable demands, all resets asserted and all
// clocks off. The AHB registers are left alone, as their rows carry no state check.
void tizo_hal_bus_init_early(void) {
    TizoCriticalSection guard;
    for(int i = 0; i < 4; i++) {
        host_reg_write(kApbReset[i], 0xFFFFFFFFu);
        host_reg_write(kApbEnable[i], 0);
    }
}

// Mirror of the early init: clocks come on first, then the resets are released, leaving the APB
// peripherals running. After this an APB enable fails its check until the early init has run
// again.
void tizo_hal_bus_deinit_early(void) {
    TizoCriticalSection guard;
    for(int i = 0; i < 4; i++) {
        host_reg_write(kApbEnable[i], 0xFFFFFFFFu);
        host_reg_write(kApbReset[i], 0);
    }
}

} // extern "C"
