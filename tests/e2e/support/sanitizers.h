// Whether the tests, and so the server built beside them, run under a sanitizer: memory bounds
// have to allow for its shadow memory, and some limits cannot be set under its runtime.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZELBOR_ADDRESS_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__)
#define ZELBOR_THREAD_SANITIZER 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELBOR_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer)
#define ZELBOR_THREAD_SANITIZER 1
#endif
#endif

namespace zelbor::e2e {

#if defined(ZELBOR_ADDRESS_SANITIZER) || defined(ZELBOR_THREAD_SANITIZER)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

#ifdef ZELBOR_THREAD_SANITIZER
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

#ifdef ZELBOR_THREAD_SANITIZER
// ThreadSanitizer keeps several bytes of shadow memory for every byte the server touches.
inline constexpr long kResidentScale = 6;
#else
inline constexpr long kResidentScale = 1;
#endif

} // namespace zelbor::e2e
