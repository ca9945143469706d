/*
 * Starts the power service on a simulated board and observes it through a storage shut-down
 * counter and a list of published events.
 */
#include "power_test_support.h"

namespace {

int g_storage_shutdowns = 0;

void storage_shutdown() {
    g_storage_shutdowns++;
}

} // namespace

// Setup runs after the board is up but before the thread starts, so the service's first reading
// sees it. The counter is cleared on each start and keeps its value after the run for the test to
// read.
Power* power_test_start(std::function<void()> setup) {
    hal_test_board_up();
    if(setup) setup();
    g_storage_shutdowns = 0;
    power_set_storage_shutdown(storage_shutdown);
    TizoThread* thread = tizo_thread_alloc_ex("PowerSrv", 2048, power_srv_app, nullptr);
    tizo_thread_start(thread);
    Power* opened = static_cast<Power*>(tizo_record_open(RECORD_POWER));
    tizo_test_heap_mark();
    return opened;
}

int power_test_storage_shutdowns() {
    return g_storage_shutdowns;
}

PowerEvents::~PowerEvents() {
    if(subscription != nullptr) tizo_pubsub_unsubscribe(power_get_pubsub(power), subscription);
}

// The subscription keeps this object's address, so it must not be moved or copied while
// subscribed.
void PowerEvents::subscribe(Power* power) {
    this->power = power;
    subscription = tizo_pubsub_subscribe(
        power_get_pubsub(power),
        [](const void* message, void* context) {
            static_cast<PowerEvents*>(context)->types.push_back(
                (PowerEventType) static_cast<const PowerEvent*>(message)->type);
        },
        this);
}

int PowerEvents::count(PowerEventType type) const {
    int n = 0;
    for(PowerEventType t : types) n += t == type;
    return n;
}

std::vector<PowerEventType> PowerEvents::states() const {
    std::vector<PowerEventType> result;
    for(PowerEventType t : types) {
        // Relies on the battery-state events coming first in the enumeration.
        if(t <= PowerEventBatteryCriticalStop) result.push_back(t);
    }
    return result;
}

void power_test_world(std::function<void(HostBoardWorld&)> change) {
    // Changes a copy and hands it over whole, so untouched fields keep their values.
    HostBoardWorld w = host_board_world();
    change(w);
    host_board_set_world(&w);
}
