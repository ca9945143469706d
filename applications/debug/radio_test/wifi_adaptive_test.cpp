/* "WiFi Adaptive Test": a stream of UDP datagrams over the connected Wi-Fi network to port 5000 of
 * the neighbour whose address ends in .50, for the radio's adaptive behaviour to be judged with
 * lab equipment. Short Back ends it. */
#include <atomic>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gui.h>
#include <image.h>
#include <label.h>
#include <network.h>
#include <wifi.h>

#include "radio_per_app.h"

// Takes the device's own IPv4 address, derives the target from it and lets a worker thread send
// the same buffer there until told to stop. The application's thread writes the addresses and the
// buffer before the worker starts and leaves them alone afterwards, so only stop_worker changes
// while both threads run. Without a connection the worker is not started, and the screen shows the
// reason until the application ends.
#define TAG "WifiAdaptiveTest"

namespace {

constexpr size_t kDatagramSize = 977;
constexpr uint16_t kPort = 5000;
constexpr uint8_t kNeighbour = 50;
/* Sends back to back; a short pause now and then lets the threads below this one run (the host's
 * socket layer never makes the sender wait). */
constexpr uint32_t kBurst = 32;
enum : uint32_t { WifiAdaptiveEventExit = 1 };

struct WifiAdaptiveTest {
    TizoThread* worker_thread;
    TizoEventLoop* event_loop;
    Gui* gui;
    Label* label;
    uint8_t send_buf[kDatagramSize];
    WifiIpv4 local_addr;
    WifiIpv4 remote_addr;
    std::atomic<bool> stop_worker;
    Image* image_front;
};

int32_t worker(void* context) {
    WifiAdaptiveTest* app = static_cast<WifiAdaptiveTest*>(context);
    TIZO_LOG_I(TAG, "Worker started");
    void* network = tizo_record_open(RECORD_NETWORK);
    // Set-up for this thread, done before the socket is made and undone after it is closed.
    network_init_current_thread(network);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if(fd < 0) {
        TIZO_LOG_E(TAG, "Failed to create socket: %s", strerror(errno));
    } else {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        // The address bytes are copied as they stand, first octet first, which is network order;
        // the port needs htons.
        memcpy(&to.sin_addr, app->remote_addr.addr, 4);
        // Counting starts at 1, so the first pause follows the 32nd datagram. The stop flag is
        // read before each send.
        for(uint32_t n = 1; !app->stop_worker; n++) {
            // A refusal only says that nobody listens on the port, so the stream goes on; any
            // other error ends the worker while the screen stays as it is.
            if(sendto(fd, app->send_buf, sizeof(app->send_buf), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0 &&
               errno != ECONNREFUSED) {
                TIZO_LOG_E(TAG, "UDP tx error: %s", strerror(errno));
                break;
            }
            if(n % kBurst == 0) tizo_delay_ms(1);
        }
        close(fd);
    }
    network_deinit_current_thread(network);
    tizo_record_close(RECORD_NETWORK);
    TIZO_LOG_I(TAG, "Worker stopped");
    return 0;
}

// Only raises the event; the application's thread does the stopping. Other keys are reported as
// not handled.
bool on_key(const InputEvent* event, void* context) {
    tizo_check(event && context);
    if(event->type != InputTypeShort || event->key != InputKeyBack) return false;
    tizo_event_loop_set_custom_event(static_cast<WifiAdaptiveTest*>(context)->event_loop, WifiAdaptiveEventExit);
    return true;
}

void on_event(uint32_t events, void* context) {
    tizo_check(context);
    WifiAdaptiveTest* app = static_cast<WifiAdaptiveTest*>(context);
    if(events & WifiAdaptiveEventExit) {
        app->stop_worker = true;
        tizo_event_loop_stop(app->event_loop);
    }
}

} // namespace

extern "C" int32_t wifi_adaptive_test_app(void* context) {
    UNUSED(context);
    WifiAdaptiveTest* app = new(tizo_malloc(sizeof(WifiAdaptiveTest))) WifiAdaptiveTest();
    app->event_loop = tizo_event_loop_alloc();
    tizo_event_loop_set_custom_event_callback(app->event_loop, on_event, app);
    app->worker_thread = tizo_thread_alloc_ex("WifiAdaptiveTestWorker", 4096, worker, app);
    // Bytes count from 0 to 254 and start again at index 255, so the last one, index 976, is 211.
    for(size_t i = 0; i < kDatagramSize; i++) app->send_buf[i] = (uint8_t)(i % 255);
    app->gui = static_cast<Gui*>(tizo_record_open(RECORD_GUI));
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);

    gui_lock(app->gui);
    gui_layer_add_input_callback(layer, on_key, app);
    app->label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    widget_set_align(label_get_base(app->label), AlignCenter);
    label_set_text(app->label, "Waiting for Wifi ...");
    app->image_front = image_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    widget_set_align(image_get_base(app->image_front), AlignCenter);
    image_set_source(app->image_front, RADIO_PER_FRONT_IMAGE);
    gui_unlock(app->gui);

    Wifi* wifi = static_cast<Wifi*>(tizo_record_open("wifi"));
    WifiInfo info;
    // Asked without the gui lock held, so the screen is not blocked meanwhile. info is read only
    // when the status is Ok.
    const WifiStatus status = wifi_get_info(wifi, &info);
    bool started = false;
    gui_lock(app->gui);
    if(status != WifiStatusOk) {
        label_set_text_fmt(app->label, "Wifi error: %d", (int)status);
    } else if(info.state == WifiStateConnected) {
        app->local_addr = info.ip_config.ip4.address;
        app->remote_addr = app->local_addr;
        // Only the last octet changes: a device ending in .7 sends to .50 behind the same first
        // three octets, whatever the netmask.
        app->remote_addr.addr[3] = kNeighbour;
        const uint8_t* l = app->local_addr.addr;
        const uint8_t* r = app->remote_addr.addr;
        label_set_text_fmt(app->label, "Device address:\n%hhu.%hhu.%hhu.%hhu\n\nTarget address:\n%hhu.%hhu.%hhu.%hhu", l[0], l[1],
            l[2], l[3], r[0], r[1], r[2], r[3]);
        started = true;
    } else {
        label_set_text(app->label, "Please connect to AP\nand restart the app");
    }
    gui_unlock(app->gui);
    // Started once the addresses are in place, since the worker reads them without a lock.
    if(started) tizo_thread_start(app->worker_thread);

    tizo_event_loop_run(app->event_loop);

    // on_event sets this as well; here it covers a loop stopped some other way, where the join
    // would otherwise wait for a worker that keeps sending.
    app->stop_worker = true;
    if(started) tizo_thread_join(app->worker_thread);
    tizo_thread_free(app->worker_thread);
    gui_lock(app->gui);
    // on_key posts to the event loop, so it is removed before that loop is freed.
    gui_layer_remove_input_callback(layer, on_key);
    label_free(app->label);
    image_free(app->image_front);
    gui_unlock(app->gui);
    tizo_event_loop_free(app->event_loop);
    tizo_record_close("wifi");
    tizo_record_close(RECORD_GUI);
    app->~WifiAdaptiveTest();
    tizo_free(app);
    return 0;
}
