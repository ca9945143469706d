/* Which sanitizers the host build runs under, for the host parts that behave differently under
 * them. GCC says so with __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang only through
 * __has_feature. Each macro is 1 or 0. */
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define HOST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef HOST_ADDRESS_SANITIZER
#define HOST_ADDRESS_SANITIZER 0
#endif

/* Any sanitizer that replaces the C library's allocator. */
#if defined(__SANITIZE_THREAD__) || HOST_ADDRESS_SANITIZER
#define HOST_SANITIZED_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define HOST_SANITIZED_MALLOC 1
#endif
#endif
#ifndef HOST_SANITIZED_MALLOC
#define HOST_SANITIZED_MALLOC 0
#endif
