#pragma once
// Whether this build runs under AddressSanitizer. Its shadow memory and quarantine inflate every
// memory figure, and its own checks need free descriptors; tests of either apply to a plain build.

namespace testing_support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace testing_support
