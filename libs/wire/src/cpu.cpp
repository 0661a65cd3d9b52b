/*
 * Reports AVX2 and SSSE3 support on x86-64, probing the CPU once per feature and caching it; other
 * targets report neither.
 */
#include "wire/cpu.hpp"

namespace wire {

bool has_avx2() noexcept {
#if defined(__x86_64__)
    static bool const supported = __builtin_cpu_supports("avx2");
    return supported;
#else
    return false;
#endif
}

bool has_ssse3() noexcept {
#if defined(__x86_64__)
    static bool const supported = __builtin_cpu_supports("ssse3");
    return supported;
#else
    return false;
#endif
}

}  // namespace wire
