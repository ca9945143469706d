/* The host's model of the stack's pool buffers and input for the USB interface. */
#include <cstring>

#include <lwip_port.h>

#include "usb_network_i.h"

namespace {

UsbNetifBuffer g_pool[USB_NETIF_POOL_SIZE];

// Runs on the stack thread as the callback of usb_netif_tcpip_input. It owns the chain by then and
// frees it even when there is no interface to count on.
void count_frame(void* context) {
    UsbNetifBuffer* p = static_cast<UsbNetifBuffer*>(context);
    UsbNetwork* network = usb_network_get();
    if(network != nullptr && network->netif != nullptr) network->netif->frames_in++;
    usb_netif_buffer_free(p);
}

} // namespace

UsbNetifBuffer* usb_netif_buffer_alloc(uint16_t length) {
    // Rounds up, and an empty frame still takes one buffer: 1516 bytes need (1516 + 511) / 512 =
    // 3.
    const int needed = length == 0 ? 1 : (length + USB_NETIF_POOL_BUFSIZE - 1) / USB_NETIF_POOL_BUFSIZE;
    UsbNetifBuffer* taken[USB_NETIF_POOL_SIZE];
    int count = 0;
    {
        TizoCriticalSection critical;
        for(UsbNetifBuffer& b : g_pool) {
            if(count == needed) break;
            if(!b.used) taken[count++] = &b;
        }
        if(count < needed) return nullptr;
        // Buffers are marked only once enough were found, in the same critical section, so a short
        // pool needs no undoing and no other thread can take them in between.
        for(int i = 0; i < count; i++) taken[i]->used = true;
    }
    uint16_t left = length;
    for(int i = 0; i < count; i++) {
        UsbNetifBuffer* b = taken[i];
        b->next = i + 1 < count ? taken[i + 1] : nullptr;
        b->payload = b->data;
        // For 1516 bytes the three buffers get len 512, 512, 492 and tot_len 1516, 1004, 492.
        b->len = left < USB_NETIF_POOL_BUFSIZE ? left : USB_NETIF_POOL_BUFSIZE;
        b->tot_len = left;
        left = (uint16_t)(left - b->len);
    }
    return taken[0];
}

void usb_netif_buffer_free(UsbNetifBuffer* p) {
    TizoCriticalSection critical;
    while(p != nullptr) {
        UsbNetifBuffer* next = p->next;
        // Freeing a buffer that is already free fails this check.
        tizo_check(p->used);
        p->used = false;
        p->next = nullptr;
        p = next;
    }
}

int usb_netif_buffers_used(void) {
    TizoCriticalSection critical;
    int n = 0;
    for(const UsbNetifBuffer& b : g_pool) n += b.used ? 1 : 0;
    return n;
}

// Writes from payload on, so a hidden header stays untouched. Data beyond the end of the chain is
// dropped.
void usb_netif_buffer_take(UsbNetifBuffer* p, const void* data, uint16_t length) {
    const uint8_t* src = static_cast<const uint8_t*>(data);
    for(; p != nullptr && length > 0; p = p->next) {
        const uint16_t n = length < p->len ? length : p->len;
        memcpy(p->payload, src, n);
        src += n;
        length = (uint16_t)(length - n);
    }
}

uint16_t usb_netif_buffer_copy_partial(const UsbNetifBuffer* p, void* dst, uint16_t length, uint16_t offset) {
    uint8_t* out = static_cast<uint8_t*>(dst);
    uint16_t copied = 0;
    for(; p != nullptr && copied < length; p = p->next) {
        // Skips whole buffers before the offset: with 512 in the first, offset 600 starts at byte
        // 88 of the second.
        if(offset >= p->len) {
            offset = (uint16_t)(offset - p->len);
            continue;
        }
        uint16_t n = (uint16_t)(p->len - offset);
        if(n > length - copied) n = (uint16_t)(length - copied);
        memcpy(out + copied, p->payload + offset, n);
        copied = (uint16_t)(copied + n);
        offset = 0;
    }
    return copied;
}

bool usb_netif_buffer_remove_header(UsbNetifBuffer* p, uint16_t size) {
    // The header must lie wholly in the first buffer; later buffers are not joined to it.
    if(p == nullptr || size > p->len) return false;
    p->payload += size;
    p->len = (uint16_t)(p->len - size);
    p->tot_len = (uint16_t)(p->tot_len - size);
    return true;
}

bool usb_netif_buffer_add_header(UsbNetifBuffer* p, uint16_t size) {
    // The room in front is what was removed before; a fresh buffer has none.
    if(p == nullptr || p->payload - p->data < size) return false;
    p->payload -= size;
    p->len = (uint16_t)(p->len + size);
    p->tot_len = (uint16_t)(p->tot_len + size);
    return true;
}

int usb_netif_tcpip_input(UsbNetifBuffer* p, UsbNetif* netif) {
    (void)netif;
    // Every failure to queue is reported as ERR_MEM, and the chain then still belongs to the
    // caller.
    return tcpip_callback(count_frame, p) == ERR_OK ? USB_NETIF_ERR_OK : USB_NETIF_ERR_MEM;
}
