/* Private helpers shared by the simulated parts of the board. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace host_board {

/* Runs callback in interrupt context after delay_ns of kernel time (virtual or real). */
uint32_t schedule(uint64_t delay_ns, void (*callback)(void* context), void* context, int irq = 0);
void cancel(uint32_t id);
uint64_t now_ns();

/* Files in the data folder. Reads fill at most size bytes and return how many; writes replace
 * the file in one step (a new file renamed over the old). */
std::string data_path(const char* name);
size_t read_file(const char* name, void* data, size_t size);
bool write_file(const char* name, const void* data, size_t size);
void remove_file(const char* name);

/* A fault that acts once: true when it is set, and it is cleared. */
bool take_fault(const char* name);

/* Power-on of each part, in board order; called by host_board_power_on. */
void nvic_power_on();
void regs_power_on();
void gpio_power_on();
void dma_power_on();
void serial_power_on();
void i2c_power_on();
void spi_power_on();
void backup_power_on();
void rng_power_on();
void flash_power_on();
void sai_power_on();
void ucpd_power_on();
void usb_power_on();
void bq25798_power_on();
void bh1730_power_on();
void ssd1320_power_on();
void ns4168_power_on();
void control_power_on();

/* The backup domain loses its supply: its files are deleted and its state cleared. */
void backup_lose();
void rng_lose();

/* The world as it was before a reset, carried to the restarted process. */
void world_save_for_reset();

} // namespace host_board
