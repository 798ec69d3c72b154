#include "capture/screen_encoder.h"

#include <turbojpeg.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace lumedrix {

PixelSize screen_image_size(PixelSize capture)
{
    if (capture.width <= max_screen_image_width)
        return capture;
    // Single precision and truncation, so sizes match what the page has always been sent.
    float const height = (float(max_screen_image_width) / float(capture.width)) * float(capture.height);
    // A strip so flat that it would round to no rows still gets one, instead of an encoder failure.
    return { max_screen_image_width, std::max(1, int(height)) };
}

namespace {

    // ---- Filter weights -------------------------------------------------------------------------

    // For every output position o: count[o] consecutive input positions from start[o], with their
    // weights at weights[o * stride ...]. Only non-zero weights are kept, so no tap is wasted;
    // the slots past count[o] hold zeros, which lets the horizontal pass run four pixels with one
    // trip count.
    struct Kernel {
        int in_size = 0;
        int out_size = 0;
        int stride = 0; // the longest count
        std::vector<int> start;
        std::vector<int> count;
        std::vector<float> weights; // out_size * stride
    };

    double triangle(double x)
    {
        x = std::fabs(x);
        return x < 1.0 ? 1.0 - x : 0.0;
    }

    void build_kernel(Kernel& kernel, int in_size, int out_size)
    {
        if (kernel.in_size == in_size && kernel.out_size == out_size)
            return;
        double const scale = double(in_size) / double(out_size);
        // Widening the radius by the reduction factor makes this an area-aware filter when shrinking.
        double const filter_scale = std::max(scale, 1.0);
        double const support = filter_scale;
        int const window = int(std::ceil(support)) * 2 + 1;

        kernel.in_size = in_size;
        kernel.out_size = out_size;
        kernel.start.assign(std::size_t(out_size), 0);
        kernel.count.assign(std::size_t(out_size), 0);
        auto all = std::vector<std::vector<double>>(std::size_t(out_size));
        int stride = 1;
        for (int o = 0; o < out_size; ++o) {
            double const center = (o + 0.5) * scale;
            int first = std::max(int(center - support + 0.5), 0);
            int last = std::min({ int(center + support + 0.5), in_size, first + window });
            std::vector<double> w;
            double sum = 0.0;
            for (int i = first; i < last; ++i) {
                w.push_back(triangle((i - center + 0.5) / filter_scale));
                sum += w.back();
            }
            // Trim zero weights at both ends (the window's edges touch the triangle's feet).
            std::size_t lo = 0;
            std::size_t hi = w.size();
            while (lo < hi && w[lo] == 0.0)
                ++lo;
            while (hi > lo && w[hi - 1] == 0.0)
                --hi;
            if (lo == hi || sum <= 0.0) { // cannot happen for sizes >= 1; keep a valid 1-tap kernel anyway
                kernel.start[std::size_t(o)] = std::clamp(int(center), 0, in_size - 1);
                kernel.count[std::size_t(o)] = 1;
                all[std::size_t(o)] = { 1.0 };
                continue;
            }
            kernel.start[std::size_t(o)] = first + int(lo);
            kernel.count[std::size_t(o)] = int(hi - lo);
            for (std::size_t i = lo; i < hi; ++i)
                all[std::size_t(o)].push_back(w[i] / sum);
            stride = std::max(stride, int(hi - lo));
        }
        kernel.stride = stride;
        kernel.weights.assign(std::size_t(out_size) * std::size_t(stride), 0.0f);
        for (int o = 0; o < out_size; ++o)
            for (std::size_t i = 0; i < all[std::size_t(o)].size(); ++i)
                kernel.weights[std::size_t(o) * std::size_t(stride) + i] = float(all[std::size_t(o)][i]);
    }

    // What the horizontal pass reads of a kernel.
    struct Taps {
        int const* start;
        int const* count;
        float const* weights;
        std::size_t stride;
    };

    // ---- Vectorised passes ----------------------------------------------------------------------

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

    using VerticalFn = void (*)(std::uint8_t const* const*, float const*, int, std::size_t, float*);
    using HorizontalFn = void (*)(float const*, Taps, int, std::uint8_t*);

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

    struct Passes {
        VerticalFn vertical;
        HorizontalFn horizontal;
    };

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

    // ---- Row pool -------------------------------------------------------------------------------

    // A few persistent threads that split one job's bands between them and the caller. Not
    // reentrant: the encoder runs one job at a time.
    class RowPool {
    public:
        using Task = void (*)(void* context, unsigned band, unsigned slot);

        explicit RowPool(unsigned threads)
        {
            for (unsigned slot = 1; slot < threads; ++slot)
                m_workers.emplace_back([this, slot] { work(slot); });
        }

        ~RowPool()
        {
            {
                std::lock_guard lock(m_mutex);
                m_stopping = true;
            }
            m_wake.notify_all();
            for (auto& worker : m_workers)
                worker.join();
        }

        RowPool(RowPool const&) = delete;
        RowPool& operator=(RowPool const&) = delete;

        unsigned threads() const { return unsigned(m_workers.size()) + 1; }

        void run(unsigned bands, Task task, void* context)
        {
            Job job { task, context, bands };
            if (!m_workers.empty() && bands > 1) {
                {
                    std::lock_guard lock(m_mutex);
                    m_job = &job;
                    ++m_generation;
                }
                m_wake.notify_all();
            }
            drain(job, 0);
            if (m_workers.empty() || bands <= 1)
                return;
            std::unique_lock lock(m_mutex);
            m_idle.wait(lock, [&] { return m_busy == 0 && job.done.load() == job.bands; });
            m_job = nullptr; // late wakers find nothing to do
        }

    private:
        struct Job {
            Task task;
            void* context;
            unsigned bands;
            std::atomic<unsigned> next { 0 };
            std::atomic<unsigned> done { 0 };
        };

        void drain(Job& job, unsigned slot)
        {
            for (;;) {
                unsigned const band = job.next.fetch_add(1);
                if (band >= job.bands)
                    return;
                job.task(job.context, band, slot);
                job.done.fetch_add(1);
            }
        }

        void work(unsigned slot)
        {
            std::uint64_t seen = 0;
            std::unique_lock lock(m_mutex);
            for (;;) {
                m_wake.wait(lock, [&] { return m_stopping || m_generation != seen; });
                if (m_stopping)
                    return;
                seen = m_generation;
                Job* job = m_job;
                if (!job)
                    continue;
                ++m_busy;
                lock.unlock();
                drain(*job, slot);
                lock.lock();
                --m_busy;
                if (m_busy == 0)
                    m_idle.notify_one();
            }
        }

        std::mutex m_mutex;
        std::condition_variable m_wake;
        std::condition_variable m_idle;
        Job* m_job = nullptr;
        std::uint64_t m_generation = 0;
        unsigned m_busy = 0;
        bool m_stopping = false;
        std::vector<std::thread> m_workers;
    };

    struct TurboJpegHandle {
        tjhandle handle = nullptr;
        ~TurboJpegHandle()
        {
            if (handle)
                tjDestroy(handle);
        }
    };

} // namespace

struct ScreenEncoder::Impl {
    Impl(unsigned threads, SimdLevel simd)
        : pool(threads)
        , scratch(threads)
        , passes(select_passes(simd))
    {
    }

    struct Job {
        Impl* self;
        RgbaView input;
        PixelSize out;
        std::uint8_t* rgb;
        unsigned rows_per_band;
    };

    static void run_band(void* context, unsigned band, unsigned slot)
    {
        auto& job = *static_cast<Job*>(context);
        Impl& self = *job.self;
        int const first = int(band * job.rows_per_band);
        int const last = std::min(job.out.height, first + int(job.rows_per_band));
        std::size_t const in_stride = std::size_t(job.input.width) * 4;
        Scratch& scratch = self.scratch[slot];
        Kernel const& kx = self.horizontal;
        Kernel const& ky = self.vertical;
        for (int y = first; y < last; ++y) {
            int const top = ky.start[std::size_t(y)];
            int const count = ky.count[std::size_t(y)];
            for (int t = 0; t < count; ++t)
                scratch.tap_rows[std::size_t(t)] = job.input.data + std::size_t(top + t) * in_stride;
            self.passes.vertical(scratch.tap_rows.data(),
                &ky.weights[std::size_t(y) * std::size_t(ky.stride)], count, in_stride, scratch.row.data());
            self.passes.horizontal(scratch.row.data(),
                { kx.start.data(), kx.count.data(), kx.weights.data(), std::size_t(kx.stride) },
                job.out.width, job.rgb + std::size_t(y) * std::size_t(job.out.width) * 3);
        }
    }

    void resample(RgbaView input, PixelSize out, std::vector<std::uint8_t>& target)
    {
        if (!input.data || input.width <= 0 || input.height <= 0 || out.width <= 0 || out.height <= 0) {
            target.clear();
            return;
        }
        build_kernel(horizontal, input.width, out.width);
        build_kernel(vertical, input.height, out.height);
        target.resize(std::size_t(out.width) * std::size_t(out.height) * 3);
        for (auto& slot : scratch) {
            // Slack after the row for the horizontal pass's shared trip count; it only ever holds
            // finite values, which meet zero weights.
            slot.row.resize((std::size_t(input.width) + std::size_t(horizontal.stride)) * 4);
            slot.tap_rows.resize(std::size_t(vertical.stride));
        }
        // A few bands per thread even out the load when one thread is descheduled.
        unsigned const bands = std::min(unsigned(out.height), pool.threads() * 8);
        unsigned const rows_per_band = (unsigned(out.height) + bands - 1) / bands;
        Job job { this, input, out, target.data(), rows_per_band };
        unsigned const used = (unsigned(out.height) + rows_per_band - 1) / rows_per_band;
        pool.run(used, run_band, &job);
    }

    std::expected<std::vector<std::uint8_t>, std::string> encode(RgbaView capture)
    {
        if (!capture.data || capture.width <= 0 || capture.height <= 0)
            return std::unexpected(std::string("JPEG encode failed: the image is empty"));
        if (!jpeg.handle) {
            jpeg.handle = tjInitCompress();
            if (!jpeg.handle)
                return std::unexpected("JPEG encode failed: " + std::string(tjGetErrorStr2(nullptr)));
        }
        PixelSize const out = screen_image_size({ capture.width, capture.height });
        std::uint8_t const* pixels = capture.data;
        int format = TJPF_RGBX; // narrow captures go in as they are; the encoder ignores the fourth byte
        int pitch = capture.width * 4;
        if (out.width != capture.width) {
            resample(capture, out, rgb);
            pixels = rgb.data();
            format = TJPF_RGB;
            pitch = out.width * 3;
        }
        unsigned long const bound = tjBufSize(out.width, out.height, TJSAMP_444);
        if (bound == static_cast<unsigned long>(-1))
            return std::unexpected("JPEG encode failed: " + std::string(tjGetErrorStr2(jpeg.handle)));
        if (output_capacity < bound) {
            tjFree(output);
            output = tjAlloc(int(bound));
            output_capacity = output ? bound : 0;
            if (!output)
                return std::unexpected(std::string("JPEG encode failed: out of memory"));
        }
        unsigned long size = output_capacity;
        if (tjCompress2(jpeg.handle, pixels, out.width, pitch, out.height, format, &output, &size, TJSAMP_444,
                screen_jpeg_quality, TJFLAG_NOREALLOC)
            != 0)
            return std::unexpected("JPEG encode failed: " + std::string(tjGetErrorStr2(jpeg.handle)));
        return std::vector<std::uint8_t>(output, output + size);
    }

    ~Impl() { tjFree(output); }
    Impl(Impl const&) = delete;
    Impl& operator=(Impl const&) = delete;

    std::mutex mutex; // one encode at a time: the scratch buffers and the pool are shared
    RowPool pool;
    struct Scratch {
        std::vector<float> row; // the vertical pass's output, RGBA floats
        std::vector<std::uint8_t const*> tap_rows;
    };
    std::vector<Scratch> scratch; // one per thread slot
    Passes passes;
    Kernel horizontal;
    Kernel vertical;
    std::vector<std::uint8_t> rgb; // the scaled image, kept for the next call's size
    TurboJpegHandle jpeg;
    unsigned char* output = nullptr;
    unsigned long output_capacity = 0;
};

ScreenEncoder::ScreenEncoder(unsigned threads, SimdLevel simd)
    : m_impl(std::make_unique<Impl>(threads ? threads : default_thread_count(), simd))
{
}

ScreenEncoder::~ScreenEncoder() = default;

unsigned ScreenEncoder::default_thread_count()
{
    // Beyond four threads the resampler waits on memory, and the JPEG encode is serial anyway.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

unsigned ScreenEncoder::thread_count() const
{
    return m_impl->pool.threads();
}

std::expected<std::vector<std::uint8_t>, std::string> ScreenEncoder::encode_screen_as_jpeg(RgbaView capture)
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->encode(capture);
}

void ScreenEncoder::resample(RgbaView input, PixelSize out, std::vector<std::uint8_t>& rgb)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->resample(input, out, rgb);
}

} // namespace lumedrix
