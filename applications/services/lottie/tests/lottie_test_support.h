/* What tests of the service's users read of a task beyond lottie_service.h. */
#pragma once

#include <cstdint>

#include <lottie_service.h>

namespace lottie_test {

/* The frame the task rendered last (ARGB8888, premultiplied, canvas_buf_size bytes); owned by the
 * task. Read it on the service thread, or while the service renders nothing. */
const uint32_t* task_canvas(const LottieServiceTask* task);

} // namespace lottie_test
