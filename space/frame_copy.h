#pragma once
// Frames copied and widened from 16 bits for the renderer's reads: inline, for the
// few-kilobyte pieces it asks for at a time.

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>

namespace space {

inline constexpr float kSixteenBitScale = 1.0f / 32768.0f;

// Inline copies for the renderer's few-kilobyte reads rather than a call into the C
// runtime's memcpy (msvcrt) for each.
inline void copyFrames(float* __restrict out, const float* __restrict in, size_t count) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) _mm_storeu_ps(out + i, _mm_loadu_ps(in + i));
  for (; i < count; ++i) out[i] = in[i];
}

inline void widenFrames(float* __restrict out, const int16_t* __restrict in, size_t count) {
  const __m128 scale = _mm_set1_ps(kSixteenBitScale);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(packed, packed), 16);
    const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(packed, packed), 16);
    _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(lo), scale));
    _mm_storeu_ps(out + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(hi), scale));
  }
  for (; i < count; ++i) out[i] = static_cast<float>(in[i]) * kSixteenBitScale;
}

}  // namespace space
