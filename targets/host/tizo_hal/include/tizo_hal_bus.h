/* Peripheral clock and reset control: every peripheral of the chip by its clock register group
 * (ids 0..14 AHB1, 15..38 AHB2 group 1, 39..47 AHB3, 48..53 AHB2 group 2, 54..70 APB1 group 1,
 * 71..77 APB1 group 2, 78..87 APB2, 88..99 APB3; each group starts with the group's own id).
 * APB peripherals are checked: enable needs the peripheral off and held in reset, reset and
 * disable need it on and out of reset; a broken rule or an id above 99 is a crash. Ids with no
 * bits (the absent PKA and OTFDEC1, the AHB and APB2 group ids) do nothing. Any thread; each
 * operation runs in a critical section. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TizoHalBusAHB1_GRP1 = 0,
    TizoHalBusGPDMA1 = 1,
    TizoHalBusCORDIC = 2,
    TizoHalBusFMAC = 3,
    TizoHalBusMDF1 = 4,
    TizoHalBusFLASH = 5,
    TizoHalBusCRC = 6,
    TizoHalBusJPEG = 7,
    TizoHalBusTSC = 8,
    TizoHalBusRAMCFG = 9,
    TizoHalBusDMA2D = 10,
    TizoHalBusGFXMMU = 11,
    TizoHalBusGPU2D = 12,
    TizoHalBusDCACHE2 = 13,
    TizoHalBusGTZC1 = 14,
    TizoHalBusAHB2_GRP1 = 15,
    TizoHalBusGPIOA = 16,
    TizoHalBusGPIOB = 17,
    TizoHalBusGPIOC = 18,
    TizoHalBusGPIOD = 19,
    TizoHalBusGPIOE = 20,
    TizoHalBusGPIOF = 21,
    TizoHalBusGPIOG = 22,
    TizoHalBusGPIOH = 23,
    TizoHalBusGPIOI = 24,
    TizoHalBusGPIOJ = 25,
    TizoHalBusADC12 = 26,
    TizoHalBusDCMI_PSSI = 27,
    TizoHalBusOTG = 28,
    TizoHalBusOTGHSPHY = 29,
    TizoHalBusAES = 30,
    TizoHalBusHASH = 31,
    TizoHalBusRNG = 32,
    TizoHalBusPKA = 33,
    TizoHalBusSAES = 34,
    TizoHalBusOCTOSPIM = 35,
    TizoHalBusOTFDEC1 = 36,
    TizoHalBusOTFDEC2 = 37,
    TizoHalBusSDMMC1 = 38,
    TizoHalBusAHB3_GRP1 = 39,
    TizoHalBusLPGPIO1 = 40,
    TizoHalBusPWR = 41,
    TizoHalBusADC4 = 42,
    TizoHalBusDAC1 = 43,
    TizoHalBusLPDMA1 = 44,
    TizoHalBusADF1 = 45,
    TizoHalBusGTZC2 = 46,
    TizoHalBusSRAM4 = 47,
    TizoHalBusAHB2_GRP2 = 48,
    TizoHalBusFSMC = 49,
    TizoHalBusOCTOSPI1 = 50,
    TizoHalBusOCTOSPI2 = 51,
    TizoHalBusHSPI1 = 52,
    TizoHalBusSRAM5 = 53,
    TizoHalBusAPB1_GRP1 = 54,
    TizoHalBusTIM2 = 55,
    TizoHalBusTIM3 = 56,
    TizoHalBusTIM4 = 57,
    TizoHalBusTIM5 = 58,
    TizoHalBusTIM6 = 59,
    TizoHalBusTIM7 = 60,
    TizoHalBusWWDG = 61,
    TizoHalBusSPI2 = 62,
    TizoHalBusUSART2 = 63,
    TizoHalBusUSART3 = 64,
    TizoHalBusUART4 = 65,
    TizoHalBusUART5 = 66,
    TizoHalBusI2C1 = 67,
    TizoHalBusI2C2 = 68,
    TizoHalBusCRS = 69,
    TizoHalBusUSART6 = 70,
    TizoHalBusAPB1_GRP2 = 71,
    TizoHalBusI2C4 = 72,
    TizoHalBusLPTIM2 = 73,
    TizoHalBusI2C5 = 74,
    TizoHalBusI2C6 = 75,
    TizoHalBusFDCAN1 = 76,
    TizoHalBusUCPD1 = 77,
    TizoHalBusAPB2_GRP1 = 78,
    TizoHalBusTIM1 = 79,
    TizoHalBusSPI1 = 80,
    TizoHalBusTIM8 = 81,
    TizoHalBusUSART1 = 82,
    TizoHalBusTIM15 = 83,
    TizoHalBusTIM16 = 84,
    TizoHalBusTIM17 = 85,
    TizoHalBusSAI1 = 86,
    TizoHalBusSAI2 = 87,
    TizoHalBusAPB3_GRP1 = 88,
    TizoHalBusSYSCFG = 89,
    TizoHalBusSPI3 = 90,
    TizoHalBusLPUART1 = 91,
    TizoHalBusI2C3 = 92,
    TizoHalBusLPTIM1 = 93,
    TizoHalBusLPTIM3 = 94,
    TizoHalBusLPTIM4 = 95,
    TizoHalBusOPAMP = 96,
    TizoHalBusCOMP = 97,
    TizoHalBusVREF = 98,
    TizoHalBusRTCAPB = 99,
    TizoHalBusMAX = 100,
} TizoHalBus;

void tizo_hal_bus_enable(TizoHalBus bus);
void tizo_hal_bus_reset(TizoHalBus bus);
void tizo_hal_bus_disable(TizoHalBus bus);
/* Early bring-up: every APB peripheral held in reset with its clock off. */
void tizo_hal_bus_init_early(void);
/* Before jumping to another image: every APB peripheral clocked and out of reset. */
void tizo_hal_bus_deinit_early(void);
bool tizo_hal_bus_is_enabled(TizoHalBus bus);

#ifdef __cplusplus
}
#endif
