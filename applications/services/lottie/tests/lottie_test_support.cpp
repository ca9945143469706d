/*
 * Gives tests the task's own canvas pointer, without copying; task must not be null.
 */
#include "lottie_test_support.h"

#include "lottie_service_i.h"

namespace lottie_test {

const uint32_t* task_canvas(const LottieServiceTask* task) {
    return task->canvas_buf;
}

} // namespace lottie_test
