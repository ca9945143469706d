/* The test harness (tizo_test_run) and the test fixtures a bench borrows report what they find as
 * GoogleTest failures: a run that left blocks on the firmware heap, a fixture's check. A bench
 * runs no test that such a failure could fail, so it asks at its end. */
#pragma once

#include <cstdio>

#include <gtest/gtest.h>

/* The bench's exit status: 1 when a check failed during the bench (its report is above), else 0. */
inline int bench_checks_status() {
    if(!::testing::UnitTest::GetInstance()->Failed()) return 0;
    fprintf(stderr, "a check failed during the bench: see its report above\n");
    return 1;
}
