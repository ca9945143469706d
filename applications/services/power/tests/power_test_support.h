/* Shared by the power service's tests: the service on a fresh simulated board, its events, the
 * world around the board. */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <hal_testing.h>
#include <host_board.h>
#include <tizo.h>

#include "power_i.h"

/* Inside a run: the board up, then setup (the world, the persistent record), storage's shut-down
 * recorded, "PowerSrv" started; returns the instance once its record exists. */
Power* power_test_start(std::function<void()> setup = {});
/* How many times the service shut storage down. */
int power_test_storage_shutdowns();

/* Records the events the service publishes (on "PowerSrv"). */
/* Collects the power service's events while in scope (inside a test body). */
struct PowerEvents {
    std::vector<PowerEventType> types;
    Power* power = nullptr;
    TizoPubSubSubscription* subscription = nullptr;
    ~PowerEvents();
    void subscribe(Power* power);
    int count(PowerEventType type) const;
    /* Only the battery-state events (Normal, Low and Critical starts and stops). */
    std::vector<PowerEventType> states() const;
};

void power_test_world(std::function<void(HostBoardWorld&)> change);
