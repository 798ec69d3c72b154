#include "capture/screen_encoder.h"

#include "capture/filter_weights.h"
#include "capture/jpeg_encoder.h"
#include "capture/row_pool.h"

#include <algorithm>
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
        PixelSize const out = screen_image_size({ capture.width, capture.height });
        if (out.width == capture.width) {
            // Narrow captures go in as they are; the encoder ignores the fourth byte.
            return jpeg.encode(capture.data, out.width, out.height, capture.width * 4, JpegEncoder::Layout::Rgbx,
                screen_jpeg_quality);
        }
        resample(capture, out, rgb);
        return jpeg.encode(rgb.data(), out.width, out.height, out.width * 3, JpegEncoder::Layout::Rgb,
            screen_jpeg_quality);
    }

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
    JpegEncoder jpeg;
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
