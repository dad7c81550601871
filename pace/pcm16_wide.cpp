// The save's conversion four samples at a time in AVX2: the same double-precision steps
// as convertToPcm16 in the same order (widen, times the gain, times 32767, NaN to 0,
// clamp, truncate), so every sample comes out as the plain loop's. Built with -mavx2 for
// this file alone; wav_output.cpp calls it only where the processor runs AVX2.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace pace {

void convertToPcm16Wide(const float* mix, std::size_t floatCount, int gainPerMille, std::int16_t* out) {
  const __m256d scale = _mm256_set1_pd(gainPerMille / 1000.0);
  const __m256d fullScale = _mm256_set1_pd(32767.0);
  const __m256d lowest = _mm256_set1_pd(-32768.0);
  const auto convert = [&](const float* four) {
    __m256d value = _mm256_mul_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(four)), scale), fullScale);
    value = _mm256_and_pd(value, _mm256_cmp_pd(value, value, _CMP_ORD_Q));  // NaN is written as silence
    value = _mm256_min_pd(_mm256_max_pd(value, lowest), fullScale);
    return _mm256_cvttpd_epi32(value);
  };
  std::size_t i = 0;
  for (; i + 8 <= floatCount; i += 8) {
    // Already within 16 bits, so the saturating pack changes nothing.
    const __m128i packed = _mm_packs_epi32(convert(mix + i), convert(mix + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
  }
  const double scalar = gainPerMille / 1000.0;
  for (; i < floatCount; ++i) {
    double value = mix[i] * scalar * 32767.0;
    value = value != value ? 0.0 : value;
    value = value < -32768.0 ? -32768.0 : value;
    value = value > 32767.0 ? 32767.0 : value;
    out[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(value));
  }
}

}  // namespace pace
