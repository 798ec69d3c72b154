// NOT BUILT HERE: this file is compiled only on macOS, and it has not been compiled or run yet.
// Review it on a Mac before trusting it.
//
// The monitors come from CoreGraphics (CGGetActiveDisplayList, CGDisplayBounds,
// CGDisplayModelNumber). The capture itself: CGWindowListCreateImage (all on-screen windows, the
// display's bounds) is what older SDKs offer, but it is deprecated in macOS 14 and unavailable
// in the macOS 15 SDK. Its replacement is ScreenCaptureKit: SCShareableContent for the display,
// an SCContentFilter over that display with no windows excluded, and
// SCScreenshotManager captureImageWithFilter:configuration:completionHandler: (macOS 14+),
// which is what this file uses. Both need the Screen Recording permission; without it the
// capture fails and request_screen_permission answers false.

#include "platform/displays.h"

#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>
#include <dispatch/dispatch.h>

#include <mutex>

namespace lumedrix {

namespace {

    std::string cg_error_text(char const* call, CGError error)
    {
        return std::string(call) + " failed with CGError " + std::to_string(int(error));
    }

    std::string ns_error_text(NSError* error)
    {
        if (!error)
            return "no image";
        return std::string([[error localizedDescription] UTF8String] ?: "unknown error");
    }

    // Draws the image into packed RGBA8 (alpha last, no row padding).
    std::expected<void, std::string> to_rgba(CGImageRef image, RgbaImage& out)
    {
        std::size_t const width = CGImageGetWidth(image);
        std::size_t const height = CGImageGetHeight(image);
        if (width == 0 || height == 0)
            return std::unexpected(std::string("the display returned an empty image"));
        out.width = int(width);
        out.height = int(height);
        out.rgba.resize(width * height * 4);
        CGColorSpaceRef space = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
        CGContextRef context = CGBitmapContextCreate(out.rgba.data(), width, height, 8, width * 4, space,
            kCGImageAlphaPremultipliedLast | kCGBitmapByteOrder32Big);
        CGColorSpaceRelease(space);
        if (!context)
            return std::unexpected(std::string("CGBitmapContextCreate failed"));
        CGContextSetBlendMode(context, kCGBlendModeCopy);
        CGContextDrawImage(context, CGRectMake(0, 0, CGFloat(width), CGFloat(height)), image);
        CGContextRelease(context);
        return {};
    }

    class CoreGraphicsDisplayBackend final : public DisplayBackend {
    public:
        std::expected<std::vector<Monitor>, std::string> list_monitors() override
        {
            CGDirectDisplayID ids[max_monitors] = {};
            std::uint32_t count = 0;
            CGError error = CGGetActiveDisplayList(std::uint32_t(max_monitors), ids, &count);
            if (error != kCGErrorSuccess)
                return std::unexpected(cg_error_text("CGGetActiveDisplayList", error));
            std::vector<Monitor> monitors;
            for (std::uint32_t i = 0; i < count; ++i) {
                CGRect const bounds = CGDisplayBounds(ids[i]);
                Monitor monitor;
                monitor.id = ids[i];
                monitor.x = int(bounds.origin.x);
                monitor.y = int(bounds.origin.y);
                monitor.width = int(bounds.size.width);
                monitor.height = int(bounds.size.height);
                // CoreGraphics always answers a model number (the EDID product code, 0 for some
                // built-in and virtual displays), so macOS never needs the index fallback.
                monitor.name = "Display #" + std::to_string(CGDisplayModelNumber(ids[i]));
                monitors.push_back(std::move(monitor));
            }
            return monitors;
        }

        std::expected<void, std::string> capture(Monitor const& monitor, RgbaImage& out) override
        {
            std::lock_guard lock(m_mutex);
            if (@available(macOS 14.0, *)) {
                __block SCShareableContent* content = nil;
                __block NSError* content_error = nil;
                dispatch_semaphore_t listed = dispatch_semaphore_create(0);
                [SCShareableContent
                    getShareableContentWithCompletionHandler:^(SCShareableContent* c, NSError* e) {
                        content = c;
                        content_error = e;
                        dispatch_semaphore_signal(listed);
                    }];
                // A bounded wait: a capture that never completes must not hang the GUI thread. The
                // blocks own their __block variables, so a late completion is safe (it leaks that one image).
                if (dispatch_semaphore_wait(listed, dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_SEC)) != 0)
                    return std::unexpected(std::string("listing the shareable displays timed out"));
                if (!content)
                    return std::unexpected(ns_error_text(content_error));

                SCDisplay* display = nil;
                for (SCDisplay* candidate in content.displays)
                    if (candidate.displayID == monitor.id)
                        display = candidate;
                if (!display)
                    return std::unexpected(std::string("the display is no longer connected"));

                SCContentFilter* filter = [[SCContentFilter alloc] initWithDisplay:display
                                                                  excludingWindows:@[]];
                SCStreamConfiguration* configuration = [[SCStreamConfiguration alloc] init];
                // Full pixel size, as the old API returned it for the display's bounds.
                configuration.width = std::size_t(filter.contentRect.size.width * filter.pointPixelScale);
                configuration.height = std::size_t(filter.contentRect.size.height * filter.pointPixelScale);
                configuration.showsCursor = NO;

                __block CGImageRef image = nullptr;
                __block NSError* capture_error = nil;
                dispatch_semaphore_t captured = dispatch_semaphore_create(0);
                [SCScreenshotManager captureImageWithFilter:filter
                                              configuration:configuration
                                          completionHandler:^(CGImageRef i, NSError* e) {
                                              if (i)
                                                  image = CGImageRetain(i);
                                              capture_error = e;
                                              dispatch_semaphore_signal(captured);
                                          }];
                if (dispatch_semaphore_wait(captured, dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_SEC))
                    != 0)
                    return std::unexpected(std::string("the screenshot timed out"));
                if (!image)
                    return std::unexpected(ns_error_text(capture_error));
                auto converted = to_rgba(image, out);
                CGImageRelease(image);
                return converted;
            }
            return std::unexpected(std::string("screen capture needs macOS 14 or later"));
        }

    private:
        std::mutex m_mutex;
    };

} // namespace

std::unique_ptr<DisplayBackend> create_system_display_backend()
{
    return std::make_unique<CoreGraphicsDisplayBackend>();
}

} // namespace lumedrix
