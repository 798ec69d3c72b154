/* libvips doing the screen-image pipeline on the benchmark's raw RGBA fixtures.
 *
 * Usage: vips_peer REPETITIONS FILE.rgba...   (file names end in _WxH.rgba; VIPS_CONCURRENCY
 * sets the thread count). Prints one JSON object per file, like pillow_peer.py.
 * Times raw RGBA in memory -> drop alpha -> vips_resize(kernel linear, gap 0) ->
 * JPEG Q75 without chroma subsampling -> Base64. The operation cache is off so every
 * repetition does the work. */
#include <vips/vips.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

static int compare(const void* a, const void* b)
{
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv)
{
    if (VIPS_INIT(argv[0]) || argc < 3) {
        fprintf(stderr, "usage: vips_peer REPETITIONS FILE.rgba...\n");
        return 1;
    }
    vips_cache_set_max(0);
    int repetitions = atoi(argv[1]);
    double* times = calloc((size_t)repetitions, sizeof *times);
    for (int f = 2; f < argc; ++f) {
        int width = 0, height = 0;
        const char* size = strrchr(argv[f], '_');
        if (!size || sscanf(size, "_%dx%d.rgba", &width, &height) != 2) {
            fprintf(stderr, "cannot read the size from %s\n", argv[f]);
            return 1;
        }
        size_t bytes = (size_t)width * height * 4;
        unsigned char* data = malloc(bytes);
        FILE* in = fopen(argv[f], "rb");
        if (!in || fread(data, 1, bytes, in) != bytes) {
            fprintf(stderr, "cannot read %s\n", argv[f]);
            return 1;
        }
        fclose(in);
        int out_width = width, out_height = height;
        if (width > 960) {
            out_width = 960;
            out_height = (int)((960.0f / (float)width) * (float)height);
        }
        int got_width = 0, got_height = 0;
        for (int r = 0; r < repetitions; ++r) {
            double start = now_ms();
            VipsImage* image = vips_image_new_from_memory(data, bytes, width, height, 4, VIPS_FORMAT_UCHAR);
            VipsImage* rgb = NULL;
            VipsImage* scaled = NULL;
            void* jpeg = NULL;
            size_t jpeg_size = 0;
            if (!image || vips_extract_band(image, &rgb, 0, "n", 3, NULL))
                vips_error_exit("extract");
            if (out_width != width) {
                if (vips_resize(rgb, &scaled, (double)out_width / width, "vscale", (double)out_height / height,
                        "kernel", VIPS_KERNEL_LINEAR, "gap", 0.0, NULL))
                    vips_error_exit("resize");
            } else {
                scaled = rgb;
                g_object_ref(scaled);
            }
            if (vips_jpegsave_buffer(scaled, &jpeg, &jpeg_size, "Q", 75, "subsample_mode",
                    VIPS_FOREIGN_SUBSAMPLE_OFF, NULL))
                vips_error_exit("jpegsave");
            gchar* text = g_base64_encode(jpeg, jpeg_size);
            times[r] = now_ms() - start;
            got_width = vips_image_get_width(scaled);
            got_height = vips_image_get_height(scaled);
            g_free(text);
            g_free(jpeg);
            g_object_unref(scaled);
            g_object_unref(rgb);
            g_object_unref(image);
        }
        qsort(times, (size_t)repetitions, sizeof *times, compare);
        printf("{\"peer\": \"libvips\", \"threads\": %d, \"width\": %d, \"height\": %d, \"out\": [%d, %d], "
               "\"median_ms\": %.3f, \"min_ms\": %.3f}\n",
            vips_concurrency_get(), width, height, got_width, got_height, times[repetitions / 2], times[0]);
        free(data);
    }
    free(times);
    vips_shutdown();
    return 0;
}
