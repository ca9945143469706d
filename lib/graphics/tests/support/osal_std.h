// What the tests' operating-system layer was asked to create.
#pragma once

#include "lvgl.h"

#include <string>
#include <vector>

struct CreatedThread {
    std::string name;
    lv_thread_prio_t prio;
    size_t stack_size;
};

std::vector<CreatedThread>& test_osal_threads();
