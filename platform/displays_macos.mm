// macOS backend of the displays.
//
// NOT COMPILED: the Linux build machines cannot build this file, and it has never been compiled or
// run. It is written against the CoreGraphics and ScreenCaptureKit documentation; build it with
// ARC (-fobjc-arc) and try it on a Mac before trusting it.
//
// The monitors come from CoreGraphics (CGGetActiveDisplayList, CGDisplayBounds,
// CGDisplayModelNumber). The capture itself: CGWindowListCreateImage (all on-screen windows, the
// display's bounds) is what older SDKs offer, but it is deprecated in macOS 14 and unavailable
// in the macOS 15 SDK. Its replacement is ScreenCaptureKit: SCShareableContent for the display,
// an SCContentFilter over that display with no windows excluded, and
// SCScreenshotManager captureImageWithFilter:configuration:completionHandler: (macOS 14+),
// which is what this file uses. Both need the Screen Recording permission; without it the
// capture fails and request_screen_permission answers false.
//
// ScreenCaptureKit answers only through completion handlers, and they need the main thread's run
// loop to be running (https://github.com/dotnet/macios/issues/17350: a program whose main thread
// does not run its loop never hears back). Waiting for them on the main thread would freeze the
// window and then time out, so this backend refuses the main thread, and asks through
// needs_free_gui_thread() for the capture commands to run on the worker pool, where a bounded
// wait is harmless.

#include "platform/displays.h"

#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>
#include <dispatch/dispatch.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace lumedrix {

namespace {

    // Each answer of ScreenCaptureKit is waited for at most this long.
    constexpr std::int64_t answer_bound_ns = 5 * std::int64_t(NSEC_PER_SEC);

    std::string cg_error_text(char const* call, CGError error)
    {
        return std::string(call) + " failed with CGError " + std::to_string(int(error));
    }

    std::string ns_error_text(NSError* error)
    {
        if (!error)
            return "no answer";
        char const* text = [[error localizedDescription] UTF8String];
        return text ? std::string(text) : std::string("unknown error");
    }

    bool wait_for(dispatch_semaphore_t answered)
    {
        return dispatch_semaphore_wait(answered, dispatch_time(DISPATCH_TIME_NOW, answer_bound_ns)) == 0;
    }

    // An answer shared by the caller and the completion handler: a handler that runs after the
    // caller stopped waiting still writes into live memory, and what it leaves there is released
    // with the last owner. The content is held as id: ScreenCaptureKit's classes exist only on
    // macOS 12.3 and later.
    struct ContentAnswer {
        dispatch_semaphore_t answered = dispatch_semaphore_create(0);
        id content = nil;
        NSError* error = nil;
    };

    struct ImageAnswer {
        dispatch_semaphore_t answered = dispatch_semaphore_create(0);
        CGImageRef image = nullptr;
        NSError* error = nil;

        ImageAnswer() = default;
        ImageAnswer(ImageAnswer const&) = delete;
        ImageAnswer& operator=(ImageAnswer const&) = delete;
        ~ImageAnswer()
        {
            if (image)
                CGImageRelease(image);
        }
    };

    API_AVAILABLE(macos(14.0))
    std::expected<std::shared_ptr<ContentAnswer>, std::string> list_shareable_content()
    {
        auto const answer = std::make_shared<ContentAnswer>();
        [SCShareableContent getShareableContentWithCompletionHandler:^(SCShareableContent* content, NSError* error) {
            answer->content = content;
            answer->error = error;
            dispatch_semaphore_signal(answer->answered);
        }];
        if (!wait_for(answer->answered))
            return std::unexpected(std::string("listing the shareable displays timed out"));
        if (!answer->content)
            return std::unexpected(ns_error_text(answer->error));
        return answer;
    }

    API_AVAILABLE(macos(14.0))
    std::expected<std::shared_ptr<ImageAnswer>, std::string> screenshot(SCDisplay* display)
    {
        SCContentFilter* filter = [[SCContentFilter alloc] initWithDisplay:display excludingWindows:@[]];
        SCStreamConfiguration* configuration = [[SCStreamConfiguration alloc] init];
        // Full pixel size, as the old API returned it for the display's bounds.
        configuration.width = std::size_t(filter.contentRect.size.width * filter.pointPixelScale);
        configuration.height = std::size_t(filter.contentRect.size.height * filter.pointPixelScale);
        configuration.showsCursor = NO;

        auto const answer = std::make_shared<ImageAnswer>();
        [SCScreenshotManager captureImageWithFilter:filter
                                      configuration:configuration
                                  completionHandler:^(CGImageRef image, NSError* error) {
                                      if (image)
                                          answer->image = CGImageRetain(image);
                                      answer->error = error;
                                      dispatch_semaphore_signal(answer->answered);
                                  }];
        if (!wait_for(answer->answered))
            return std::unexpected(std::string("the screenshot timed out"));
        if (!answer->image)
            return std::unexpected(ns_error_text(answer->error));
        return answer;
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
        // Two enumerations of the SDK: or-ing them unconverted is deprecated in C++20.
        std::uint32_t const layout
            = std::uint32_t(kCGImageAlphaPremultipliedLast) | std::uint32_t(kCGBitmapByteOrder32Big);
        CGContextRef context
            = CGBitmapContextCreate(out.rgba.data(), width, height, 8, width * 4, space, layout);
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
            std::lock_guard lock(m_mutex);
            // Every command lists the monitors first: the captures that follow share one listing
            // of the shareable content, made afresh for each command.
            m_content = nil;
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
            if ([NSThread isMainThread])
                return std::unexpected(std::string("screen capture cannot wait on the main thread"));
            std::lock_guard lock(m_mutex);
            if (@available(macOS 14.0, *)) {
                if (!m_content) {
                    auto listed = list_shareable_content();
                    if (!listed)
                        return std::unexpected(listed.error());
                    m_content = (*listed)->content;
                }
                SCShareableContent* content = m_content;
                SCDisplay* display = nil;
                for (SCDisplay* candidate in content.displays)
                    if (candidate.displayID == monitor.id)
                        display = candidate;
                if (!display)
                    return std::unexpected(std::string("the display is no longer connected"));
                auto shot = screenshot(display);
                if (!shot)
                    return std::unexpected(shot.error());
                return to_rgba((*shot)->image, out);
            }
            return std::unexpected(std::string("screen capture needs macOS 14 or later"));
        }

        bool needs_free_gui_thread() const override { return true; }

    private:
        std::mutex m_mutex;
        // The SCShareableContent of the current command.
        id m_content = nil;
    };

} // namespace

std::unique_ptr<DisplayBackend> create_system_display_backend()
{
    return std::make_unique<CoreGraphicsDisplayBackend>();
}

} // namespace lumedrix
