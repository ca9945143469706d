/* Private helpers shared by the simulated parts of the board. */
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace host_board {

/* A queue of bytes taken from the front and added at the back that keeps its storage: the
 * steady traffic of a line allocates nothing. */
class ByteQueue {
public:
    size_t size() const { return data_.size() - head_; }
    bool empty() const { return size() == 0; }
    uint8_t front() const { return data_[head_]; }
    const uint8_t* begin() const { return data_.data() + head_; }
    const uint8_t* end() const { return data_.data() + data_.size(); }
    void clear() {
        data_.clear();
        head_ = 0;
    }
    void pop_front() {
        if(++head_ == data_.size()) clear();
    }
    void push_back(uint8_t byte) {
        compact();
        data_.push_back(byte);
    }
    void append(const uint8_t* first, const uint8_t* last) {
        compact();
        data_.insert(data_.end(), first, last);
    }
    /* Bytes put back before the others (taken out and not consumed). */
    void prepend(const uint8_t* first, const uint8_t* last) {
        size_t n = (size_t)(last - first);
        if(n <= head_) {
            head_ -= n;
            std::copy(first, last, data_.begin() + (std::ptrdiff_t)head_);
        } else {
            data_.insert(data_.begin() + (std::ptrdiff_t)head_, first, last);
        }
    }

private:
    /* Consumed bytes are dropped once they are most of the storage. */
    void compact() {
        if(head_ > 0 && head_ >= data_.size() / 2) {
            data_.erase(data_.begin(), data_.begin() + (std::ptrdiff_t)head_);
            head_ = 0;
        }
    }
    std::vector<uint8_t> data_;
    size_t head_ = 0;
};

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
/* The names host_board_fault_known takes, ", " between them. */
std::string fault_names();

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
/* The data folder's lock goes along into the restarted process instead of being let go. */
void data_dir_lock_keep_over_exec();

} // namespace host_board
