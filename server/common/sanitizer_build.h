// Whether a sanitizer's runtime runs this program, once for the whole server: such a build (never
// shipped) has shadow memory of terabytes counted as data memory, a leak checker that stops the
// process's threads with ptrace at exit, and runs several times slower.
#ifndef AIENGINE_SANITIZER_BUILD_H
#define AIENGINE_SANITIZER_BUILD_H

#if defined(__SANITIZE_ADDRESS__)
#define AIENGINE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AIENGINE_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define AIENGINE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AIENGINE_THREAD_SANITIZER 1
#endif
#endif

namespace aiengine {

#ifdef AIENGINE_ADDRESS_SANITIZER
constexpr bool ADDRESS_SANITIZED = true;
#else
constexpr bool ADDRESS_SANITIZED = false;
#endif
#ifdef AIENGINE_THREAD_SANITIZER
constexpr bool THREAD_SANITIZED = true;
#else
constexpr bool THREAD_SANITIZED = false;
#endif
// Either: malloc is the sanitizer's, and a data limit would refuse its shadow memory at once.
constexpr bool SANITIZED = ADDRESS_SANITIZED || THREAD_SANITIZED;

}  // namespace aiengine

#endif
