/* Kernel configuration of the host target. */
#pragma once

#define configMAX_PRIORITIES 32
#define configMAX_TASK_NAME_LEN 32
#define configTICK_RATE_HZ 1000
#define configMINIMAL_STACK_SIZE 128
#define configTASK_NOTIFICATION_ARRAY_ENTRIES 3
#define configNUM_THREAD_LOCAL_STORAGE_POINTERS 3
#define configTIMER_TASK_PRIORITY 2
#define configTIMER_QUEUE_LENGTH 16
#define configTIMER_TASK_STACK_DEPTH 256 /* words: 1024 bytes */
#define configIDLE_TASK_STACK_DEPTH 128  /* words: 512 bytes */
#define configSUPPORT_STATIC_ALLOCATION 1
#define configUSE_16_BIT_TICKS 0

#ifdef __cplusplus
extern "C" {
#endif
/* Called by configASSERT; the firmware replaces the default (which aborts) with its crash report. */
void host_kernel_assert_failed(const char* file, int line);
#ifdef __cplusplus
}
#endif
#define configASSERT(x) \
    do { \
        if(!(x)) host_kernel_assert_failed(__FILE__, __LINE__); \
    } while(0)
