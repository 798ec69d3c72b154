#include "capture/resample_passes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>

namespace lumedrix {

namespace {

    using V8f = float __attribute__((vector_size(32)));
    using V8u8 = std::uint8_t __attribute__((vector_size(8)));
    using V4f = float __attribute__((vector_size(16)));
    using V4i = std::int32_t __attribute__((vector_size(16)));

    // One output row of the vertical pass: out[j] = sum over t of weights[t] * rows[t][j], for the
    // row's RGBA bytes as floats. Alpha goes along because contiguous lanes are cheaper than
    // skipping it. Starts at byte `offset`, so the x86 paths can hand over the tail of a row.
    [[gnu::always_inline]] inline void vertical_body(std::uint8_t const* const* rows, float const* weights,
        int taps, std::size_t count, float* out, std::size_t offset)
    {
        std::size_t j = 0;
        for (; j + 16 <= count; j += 16) {
            V8f a = {};
            V8f b = {};
            for (int t = 0; t < taps; ++t) {
                V8u8 pa;
                V8u8 pb;
                std::memcpy(&pa, rows[t] + offset + j, sizeof pa);
                std::memcpy(&pb, rows[t] + offset + j + 8, sizeof pb);
                float const w = weights[t];
                a += w * __builtin_convertvector(pa, V8f);
                b += w * __builtin_convertvector(pb, V8f);
            }
            std::memcpy(out + j, &a, sizeof a);
            std::memcpy(out + j + 8, &b, sizeof b);
        }
        for (; j < count; ++j) {
            float s = 0.0f;
            for (int t = 0; t < taps; ++t)
                s += weights[t] * float(rows[t][offset + j]);
            out[j] = s;
        }
    }

    // One output row of the horizontal pass, from the vertical pass's RGBA floats to RGB bytes.
    // Four pixels at a time: one pixel's sum is a chain of dependent multiply-adds, and four
    // independent chains keep the FMA units busy instead of waiting on each other. `row` has
    // zero-weight slack after its last pixel, so the group's longest count may run past it.
    [[gnu::always_inline]] inline void horizontal_body(
        float const* row, Taps taps, int out_width, std::uint8_t* rgb)
    {
        V4f const zero = {};
        V4f const top = { 255.0f, 255.0f, 255.0f, 255.0f };
        V4f const half = { 0.5f, 0.5f, 0.5f, 0.5f };
        auto store = [&](int x, V4f acc) __attribute__((always_inline))
        {
            acc += half;
            acc = acc < zero ? zero : acc;
            acc = acc > top ? top : acc;
            V4i const v = __builtin_convertvector(acc, V4i);
            rgb[x * 3 + 0] = std::uint8_t(v[0]);
            rgb[x * 3 + 1] = std::uint8_t(v[1]);
            rgb[x * 3 + 2] = std::uint8_t(v[2]);
        };
        std::size_t const stride = taps.stride;
        int x = 0;
        for (; x + 4 <= out_width; x += 4) {
            float const* s0 = row + std::size_t(taps.start[x]) * 4;
            float const* s1 = row + std::size_t(taps.start[x + 1]) * 4;
            float const* s2 = row + std::size_t(taps.start[x + 2]) * 4;
            float const* s3 = row + std::size_t(taps.start[x + 3]) * 4;
            float const* w = taps.weights + std::size_t(x) * stride;
            int const n = std::max(
                std::max(taps.count[x], taps.count[x + 1]), std::max(taps.count[x + 2], taps.count[x + 3]));
            V4f a0 = {};
            V4f a1 = {};
            V4f a2 = {};
            V4f a3 = {};
            for (int t = 0; t < n; ++t) {
                V4f p0;
                V4f p1;
                V4f p2;
                V4f p3;
                std::memcpy(&p0, s0 + t * 4, sizeof p0);
                std::memcpy(&p1, s1 + t * 4, sizeof p1);
                std::memcpy(&p2, s2 + t * 4, sizeof p2);
                std::memcpy(&p3, s3 + t * 4, sizeof p3);
                a0 += w[t] * p0;
                a1 += w[stride + std::size_t(t)] * p1;
                a2 += w[2 * stride + std::size_t(t)] * p2;
                a3 += w[3 * stride + std::size_t(t)] * p3;
            }
            store(x, a0);
            store(x + 1, a1);
            store(x + 2, a2);
            store(x + 3, a3);
        }
        for (; x < out_width; ++x) {
            float const* src = row + std::size_t(taps.start[x]) * 4;
            float const* w = taps.weights + std::size_t(x) * stride;
            V4f acc = {};
            for (int t = 0; t < taps.count[x]; ++t) {
                V4f p;
                std::memcpy(&p, src + t * 4, sizeof p);
                acc += w[t] * p;
            }
            store(x, acc);
        }
    }

#if defined(__x86_64__)
    // Compilers turn a generic byte-to-float vector conversion into scalar code, so the x86 paths
    // widen explicitly: bytes -> 32-bit integers -> floats.
    void vertical_baseline(
        std::uint8_t const* const* rows, float const* weights, int taps, std::size_t count, float* out)
    {
        __m128i const zero = _mm_setzero_si128();
        std::size_t j = 0;
        for (; j + 16 <= count; j += 16) {
            __m128 a0 = _mm_setzero_ps();
            __m128 a1 = _mm_setzero_ps();
            __m128 a2 = _mm_setzero_ps();
            __m128 a3 = _mm_setzero_ps();
            for (int t = 0; t < taps; ++t) {
                __m128 const w = _mm_set1_ps(weights[t]);
                __m128i const bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(rows[t] + j));
                __m128i const lo = _mm_unpacklo_epi8(bytes, zero);
                __m128i const hi = _mm_unpackhi_epi8(bytes, zero);
                a0 = _mm_add_ps(a0, _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero))));
                a1 = _mm_add_ps(a1, _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero))));
                a2 = _mm_add_ps(a2, _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero))));
                a3 = _mm_add_ps(a3, _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero))));
            }
            _mm_storeu_ps(out + j, a0);
            _mm_storeu_ps(out + j + 4, a1);
            _mm_storeu_ps(out + j + 8, a2);
            _mm_storeu_ps(out + j + 12, a3);
        }
        vertical_body(rows, weights, taps, count - j, out + j, j);
    }

    [[gnu::target("avx2,fma")]] void vertical_avx2(
        std::uint8_t const* const* rows, float const* weights, int taps, std::size_t count, float* out)
    {
        std::size_t j = 0;
        for (; j + 32 <= count; j += 32) {
            __m256 a0 = _mm256_setzero_ps();
            __m256 a1 = _mm256_setzero_ps();
            __m256 a2 = _mm256_setzero_ps();
            __m256 a3 = _mm256_setzero_ps();
            for (int t = 0; t < taps; ++t) {
                __m256 const w = _mm256_broadcast_ss(weights + t);
                std::uint8_t const* r = rows[t] + j;
                // Written out rather than in a helper: a helper would not inherit this function's target.
                __m256i const b0 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(r)));
                __m256i const b1
                    = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(r + 8)));
                __m256i const b2
                    = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(r + 16)));
                __m256i const b3
                    = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(r + 24)));
                a0 = _mm256_fmadd_ps(w, _mm256_cvtepi32_ps(b0), a0);
                a1 = _mm256_fmadd_ps(w, _mm256_cvtepi32_ps(b1), a1);
                a2 = _mm256_fmadd_ps(w, _mm256_cvtepi32_ps(b2), a2);
                a3 = _mm256_fmadd_ps(w, _mm256_cvtepi32_ps(b3), a3);
            }
            _mm256_storeu_ps(out + j, a0);
            _mm256_storeu_ps(out + j + 8, a1);
            _mm256_storeu_ps(out + j + 16, a2);
            _mm256_storeu_ps(out + j + 24, a3);
        }
        vertical_body(rows, weights, taps, count - j, out + j, j);
    }

    // Same arithmetic as horizontal_body (so every path gives the same bytes), with the four
    // pixels packed to bytes and compacted RGBA -> RGB in registers.
    [[gnu::target("avx2,fma")]] void horizontal_avx2(
        float const* row, Taps taps, int out_width, std::uint8_t* rgb)
    {
        __m128 const zero = _mm_setzero_ps();
        __m128 const top = _mm_set1_ps(255.0f);
        __m128 const half = _mm_set1_ps(0.5f);
        __m128i const rgb_of_rgba = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
        std::size_t const stride = taps.stride;
        int x = 0;
        for (; x + 4 <= out_width; x += 4) {
            float const* s0 = row + std::size_t(taps.start[x]) * 4;
            float const* s1 = row + std::size_t(taps.start[x + 1]) * 4;
            float const* s2 = row + std::size_t(taps.start[x + 2]) * 4;
            float const* s3 = row + std::size_t(taps.start[x + 3]) * 4;
            float const* w = taps.weights + std::size_t(x) * stride;
            int const n = std::max(
                std::max(taps.count[x], taps.count[x + 1]), std::max(taps.count[x + 2], taps.count[x + 3]));
            __m128 a0 = _mm_setzero_ps();
            __m128 a1 = _mm_setzero_ps();
            __m128 a2 = _mm_setzero_ps();
            __m128 a3 = _mm_setzero_ps();
            for (int t = 0; t < n; ++t) {
                a0 = _mm_fmadd_ps(_mm_broadcast_ss(w + t), _mm_loadu_ps(s0 + t * 4), a0);
                a1 = _mm_fmadd_ps(
                    _mm_broadcast_ss(w + stride + std::size_t(t)), _mm_loadu_ps(s1 + t * 4), a1);
                a2 = _mm_fmadd_ps(
                    _mm_broadcast_ss(w + 2 * stride + std::size_t(t)), _mm_loadu_ps(s2 + t * 4), a2);
                a3 = _mm_fmadd_ps(
                    _mm_broadcast_ss(w + 3 * stride + std::size_t(t)), _mm_loadu_ps(s3 + t * 4), a3);
            }
            __m128i const i0 = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(_mm_add_ps(a0, half), zero), top));
            __m128i const i1 = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(_mm_add_ps(a1, half), zero), top));
            __m128i const i2 = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(_mm_add_ps(a2, half), zero), top));
            __m128i const i3 = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(_mm_add_ps(a3, half), zero), top));
            __m128i const bytes = _mm_packus_epi16(_mm_packs_epi32(i0, i1), _mm_packs_epi32(i2, i3));
            __m128i const packed = _mm_shuffle_epi8(bytes, rgb_of_rgba);
            // 12 bytes exactly: the next bytes may belong to a row another thread is writing.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(rgb + x * 3), packed);
            std::uint32_t const last = std::uint32_t(_mm_extract_epi32(packed, 2));
            std::memcpy(rgb + x * 3 + 8, &last, 4);
        }
        horizontal_body(row,
            { taps.start + x, taps.count + x, taps.weights + std::size_t(x) * stride, stride }, out_width - x,
            rgb + x * 3);
    }
#else
    void vertical_baseline(
        std::uint8_t const* const* rows, float const* weights, int taps, std::size_t count, float* out)
    {
        vertical_body(rows, weights, taps, count, out, 0);
    }
#endif

    void horizontal_baseline(float const* row, Taps taps, int out_width, std::uint8_t* rgb)
    {
        horizontal_body(row, taps, out_width, rgb);
    }

} // namespace

// Baseline x86-64 (SSE2) everywhere; AVX2 + FMA where the CPU has them.
Passes select_passes(SimdLevel simd)
{
    if (simd == SimdLevel::Baseline)
        return { vertical_baseline, horizontal_baseline };
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return { vertical_avx2, horizontal_avx2 };
#endif
    return { vertical_baseline, horizontal_baseline };
}

} // namespace lumedrix
