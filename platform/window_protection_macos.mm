// macOS backend of the window protection.
//
// NOT COMPILED: the Linux build machines cannot build this file, and it has never been compiled or
// run. It is written against the AppKit and Foundation documentation; build it with ARC
// (-fobjc-arc) and try it on a Mac before trusting it.
//
// What NSWindowSharingNone is worth, by OS version, and where that comes from:
// - Apple's own reference now calls it "a legacy constant that macOS no longer uses" and says not
//   to use it to hide content from capture:
//   https://developer.apple.com/documentation/appkit/nswindow/sharingtype-swift.enum/none
// - macOS 15 and later: ScreenCaptureKit, which screen sharing and recording apps use, captures
//   the window anyway. Reported against AppKit windows in
//   https://github.com/electron/electron/issues/48258 and
//   https://github.com/tauri-apps/tauri/issues/14200 (both citing Apple's developer forums).
// - macOS 10.15: the window stays out of screenshots but not out of the system's own screen
//   recording (Feedback FB7640838, https://github.com/feedback-assistant/reports/issues/96).
// - macOS 12.3 to 14: ScreenCaptureKit (new in 12.3) leaves the window out (same two reports), and
//   so does CGWindowListCreateImage (https://stackoverflow.com/questions/27695742).
// - macOS 11 to 12.2: nothing says the 10.15 recording fault was fixed.
// So the window is claimed protected on 12.3 to 14 only. Elsewhere the sharing type is still set,
// since it keeps out whatever capture path still honours it, but nothing may claim protection.

#include "platform/window_protection.h"

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

namespace lumedrix {

namespace {

    bool sharing_type_keeps_capture_out()
    {
        NSProcessInfo* info = [NSProcessInfo processInfo];
        NSOperatingSystemVersion const first = { 12, 3, 0 };
        NSOperatingSystemVersion const ignored_from = { 15, 0, 0 };
        return [info isOperatingSystemAtLeastVersion:first] && ![info isOperatingSystemAtLeastVersion:ignored_from];
    }

    void apply(NSView* view, bool on)
    {
        NSWindow* window = [view window];
        if (window == nil)
            return;
        [window setSharingType:on ? NSWindowSharingNone : NSWindowSharingReadOnly];
    }

    class SharingTypeWindowProtection final : public WindowProtection {
    public:
        bool supported() const override { return m_keeps_capture_out; }

        std::expected<void, std::string> set_protected(NativeWindowHandle handle, bool on) override
        {
            // The handle is QWidget::winId(): the NSView* of the top-level window.
            if (handle == 0)
                return std::unexpected(std::string("the window has no native view"));
            NSView* view = (__bridge NSView*)reinterpret_cast<void*>(handle);
            if ([NSThread isMainThread]) {
                apply(view, on);
                return {};
            }
            // AppKit windows may only be changed on the main thread: queue it and do not wait. The
            // block holds a strong reference to the view, so a window closed meanwhile is a no-op.
            dispatch_async(dispatch_get_main_queue(), ^{
                apply(view, on);
            });
            return {};
        }

    private:
        bool const m_keeps_capture_out = sharing_type_keeps_capture_out();
    };

} // namespace

std::shared_ptr<WindowProtection> system_window_protection()
{
    static auto const protection = std::make_shared<SharingTypeWindowProtection>();
    return protection;
}

} // namespace lumedrix
