#pragma once

#include <cstddef>
#include <vector>

namespace lumedrix {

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

// Fills `kernel` with a triangle filter from in_size to out_size positions, widened by the reduction
// factor so that every input position contributes when shrinking. Keeps the kernel when the sizes
// are the ones it was built for.
void build_kernel(Kernel& kernel, int in_size, int out_size);

// What the horizontal pass reads of a kernel.
struct Taps {
    int const* start;
    int const* count;
    float const* weights;
    std::size_t stride;
};

} // namespace lumedrix
