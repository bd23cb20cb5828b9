// ZELBOR_SANITIZER_ALLOCATOR is defined where AddressSanitizer or ThreadSanitizer replaces
// malloc: its allocator keeps what is freed and has no per-thread caches, so code that tunes or
// works around glibc's allocator steps aside there. GCC says so with __SANITIZE_*__, clang with
// __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELBOR_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELBOR_SANITIZER_ALLOCATOR 1
#endif
#endif
