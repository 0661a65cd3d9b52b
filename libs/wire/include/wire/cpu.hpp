#pragma once

namespace wire {

/// Whether this CPU has AVX2; asked once.
[[nodiscard]] bool has_avx2() noexcept;
/// Whether this CPU has SSSE3; asked once.
[[nodiscard]] bool has_ssse3() noexcept;

}  // namespace wire
