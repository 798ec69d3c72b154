#include "capture/filter_weights.h"

#include <algorithm>
#include <cmath>

namespace lumedrix {

namespace {

    double triangle(double x)
    {
        x = std::fabs(x);
        return x < 1.0 ? 1.0 - x : 0.0;
    }

} // namespace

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

} // namespace lumedrix
