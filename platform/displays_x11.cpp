#include "platform/displays_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace lumedrix {

namespace {

    static_assert(std::endian::native == std::endian::little, "the pixel conversion assumes little-endian");

    // Xlib's default error handler ends the process, and the handler is process-wide. We install one
    // that records errors raised on our own connections and hands every other connection's errors to
    // whatever handler was there before us.
    struct XErrorRecord {
        unsigned char error_code = 0;
        unsigned char request_code = 0;
    };

    std::mutex g_error_mutex;
    std::vector<Display*> g_our_displays;
    XErrorHandler g_previous_handler = nullptr;
    XIOErrorHandler g_previous_io_handler = nullptr;
    bool g_handler_installed = false;
    // Xlib calls the handler on the thread that reads the reply, which is the thread inside our call.
    thread_local XErrorRecord t_last_error;

    int record_x_error(Display* display, XErrorEvent* event)
    {
        XErrorHandler previous;
        {
            std::lock_guard lock(g_error_mutex);
            if (std::ranges::find(g_our_displays, display) != g_our_displays.end()) {
                t_last_error = { event->error_code, event->request_code };
                return 0;
            }
            previous = g_previous_handler;
        }
        return previous ? previous(display, event) : 0;
    }

    // A lost connection: Xlib's default handler prints and exits. For our connections we return, and
    // the per-display exit handler below marks the connection dead instead.
    int on_io_error(Display* display)
    {
        XIOErrorHandler previous;
        {
            std::lock_guard lock(g_error_mutex);
            if (std::ranges::find(g_our_displays, display) != g_our_displays.end())
                return 0;
            previous = g_previous_io_handler;
        }
        return previous ? previous(display) : 0;
    }

    void register_display(Display* display)
    {
        std::lock_guard lock(g_error_mutex);
        if (!g_handler_installed) {
            g_previous_handler = XSetErrorHandler(record_x_error);
            g_previous_io_handler = XSetIOErrorHandler(on_io_error);
            g_handler_installed = true;
        }
        g_our_displays.push_back(display);
    }

    void unregister_display(Display* display)
    {
        std::lock_guard lock(g_error_mutex);
        std::erase(g_our_displays, display);
    }

    void on_connection_lost(Display*, void* user_data)
    {
        // Returning instead of exiting leaves the Display marked dead; we reconnect on the next call.
        static_cast<std::atomic<bool>*>(user_data)->store(true);
    }

    std::string describe_x_error(Display* display, XErrorRecord record)
    {
        char text[256] = {};
        XGetErrorText(display, record.error_code, text, sizeof text);
        return std::string(text) + " (request " + std::to_string(record.request_code) + ")";
    }

    // Number of the lowest set bit and the width of a channel mask, for visuals that are not 8:8:8.
    struct Channel {
        int shift = 0;
        int bits = 0;
    };

    Channel channel_of(unsigned long mask)
    {
        if (mask == 0)
            return {};
        return { std::countr_zero(mask), std::popcount(mask) };
    }

    std::uint8_t scale_to_8(unsigned long value, Channel channel)
    {
        if (channel.bits == 0)
            return 0;
        unsigned long max = (1ul << channel.bits) - 1;
        return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
    }

    void convert_to_rgba(XImage const& image, RgbaImage& out)
    {
        int const width = image.width;
        int const height = image.height;
        out.width = width;
        out.height = height;
        std::size_t const needed = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
        out.rgba.resize(needed); // shrinking keeps the capacity for the next, larger capture

        bool const xrgb8888 = image.bits_per_pixel == 32 && image.byte_order == LSBFirst
            && image.red_mask == 0xff0000 && image.green_mask == 0xff00 && image.blue_mask == 0xff;
        if (xrgb8888) {
            for (int y = 0; y < height; ++y) {
                auto const* src = reinterpret_cast<std::uint8_t const*>(image.data)
                    + std::size_t(y) * image.bytes_per_line;
                std::uint8_t* dst = out.rgba.data() + std::size_t(y) * width * 4;
                // Memory order B,G,R,X becomes R,G,B,A. Explicit vectors: at -O2 the compiler
                // leaves the plain loop scalar, and this pass touches every captured byte.
                using V4u32 = std::uint32_t __attribute__((vector_size(16)));
                int x = 0;
                for (; x + 4 <= width; x += 4) {
                    V4u32 p;
                    std::memcpy(&p, src + x * 4, sizeof p);
                    V4u32 const q = ((p >> 16) & 0xffu) | (p & 0xff00u) | ((p & 0xffu) << 16) | 0xff000000u;
                    std::memcpy(dst + x * 4, &q, sizeof q);
                }
                for (; x < width; ++x) {
                    std::uint32_t p;
                    std::memcpy(&p, src + x * 4, 4);
                    std::uint32_t q = ((p >> 16) & 0xffu) | (p & 0xff00u) | ((p & 0xffu) << 16) | 0xff000000u;
                    std::memcpy(dst + x * 4, &q, 4);
                }
            }
            return;
        }

        // Any other TrueColor layout (16-bit, 30-bit, swapped byte order): slow but exact.
        Channel const red = channel_of(image.red_mask);
        Channel const green = channel_of(image.green_mask);
        Channel const blue = channel_of(image.blue_mask);
        auto* mutable_image = const_cast<XImage*>(&image); // XGetPixel takes a non-const image
        for (int y = 0; y < height; ++y) {
            std::uint8_t* dst = out.rgba.data() + std::size_t(y) * width * 4;
            for (int x = 0; x < width; ++x) {
                unsigned long p = XGetPixel(mutable_image, x, y);
                dst[x * 4 + 0] = scale_to_8((p & image.red_mask) >> red.shift, red);
                dst[x * 4 + 1] = scale_to_8((p & image.green_mask) >> green.shift, green);
                dst[x * 4 + 2] = scale_to_8((p & image.blue_mask) >> blue.shift, blue);
                dst[x * 4 + 3] = 255;
            }
        }
    }

    // The EDID product code (bytes 10 and 11, little-endian) of the monitor's first output, which is
    // what CoreGraphics reports as the model number. Empty when the output has no valid EDID.
    std::optional<unsigned> edid_model_number(Display* display, Atom edid_atom, XRRMonitorInfo const& info)
    {
        if (edid_atom == None || info.noutput < 1 || info.outputs[0] == None)
            return std::nullopt;
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        int status = XRRGetOutputProperty(display, info.outputs[0], edid_atom, 0, 32, False, False,
            AnyPropertyType, &type, &format, &items, &remaining, &data);
        std::optional<unsigned> model;
        static constexpr unsigned char header[8] = { 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00 };
        if (status == Success && data && format == 8 && items >= 12 && std::memcmp(data, header, 8) == 0)
            model = unsigned(data[10]) | (unsigned(data[11]) << 8);
        if (data)
            XFree(data);
        return model;
    }

    class X11DisplayBackend final : public DisplayBackend {
    public:
        explicit X11DisplayBackend(X11Transfer transfer)
            : m_use_shm(transfer == X11Transfer::SharedMemory)
        {
        }

        ~X11DisplayBackend() override
        {
            std::lock_guard lock(m_mutex);
            disconnect();
        }

        X11DisplayBackend(X11DisplayBackend const&) = delete;
        X11DisplayBackend& operator=(X11DisplayBackend const&) = delete;

        std::expected<std::vector<Monitor>, std::string> list_monitors() override
        {
            std::lock_guard lock(m_mutex);
            if (auto connected = ensure_connected(); !connected)
                return std::unexpected(connected.error());

            t_last_error = {};
            int count = 0;
            XRRMonitorInfo* infos = XRRGetMonitors(m_display, m_root, True, &count);
            if (m_lost)
                return std::unexpected(std::string("lost the connection to the X server"));
            if (!infos) {
                if (t_last_error.error_code)
                    return std::unexpected(
                        "XRRGetMonitors failed: " + describe_x_error(m_display, t_last_error));
                return std::unexpected(std::string("XRRGetMonitors failed"));
            }

            Atom const edid_atom = XInternAtom(m_display, "EDID", True);
            std::vector<Monitor> monitors;
            for (int i = 0; i < count && monitors.size() < max_monitors; ++i) {
                XRRMonitorInfo const& info = infos[i];
                Monitor monitor;
                // The monitor's name atom identifies it for as long as the server runs.
                monitor.id = static_cast<std::uint32_t>(info.name);
                monitor.x = info.x;
                monitor.y = info.y;
                monitor.width = info.width;
                monitor.height = info.height;
                // EDID model number when the output has one (real panels); virtual and user-defined
                // monitors have none, and get their 1-based place in the list, which is stable while
                // the layout is.
                auto model = edid_model_number(m_display, edid_atom, info);
                monitor.name = "Display #" + std::to_string(model ? *model : unsigned(monitors.size() + 1));
                monitors.push_back(std::move(monitor));
            }
            XRRFreeMonitors(infos);
            return monitors;
        }

        std::expected<void, std::string> capture(Monitor const& monitor, RgbaImage& out) override
        {
            std::lock_guard lock(m_mutex);
            if (auto connected = ensure_connected(); !connected)
                return std::unexpected(connected.error());

            // The root grows and shrinks with RandR, so ask for its size now rather than at connect time.
            Window root_return = None;
            int root_x = 0;
            int root_y = 0;
            unsigned root_width = 0;
            unsigned root_height = 0;
            unsigned border = 0;
            unsigned depth = 0;
            if (!XGetGeometry(m_display, m_root, &root_return, &root_x, &root_y, &root_width, &root_height,
                    &border, &depth)
                || m_lost)
                return std::unexpected(std::string("cannot read the size of the root window"));

            // Only the part of the monitor that lies on the root window can be read.
            int const x0 = std::max(monitor.x, 0);
            int const y0 = std::max(monitor.y, 0);
            int const x1 = std::min(monitor.x + monitor.width, int(root_width));
            int const y1 = std::min(monitor.y + monitor.height, int(root_height));
            if (x1 <= x0 || y1 <= y0)
                return std::unexpected("the monitor's area " + std::to_string(monitor.width) + "x"
                    + std::to_string(monitor.height) + "+" + std::to_string(monitor.x) + "+"
                    + std::to_string(monitor.y) + " is not on the screen");
            unsigned const width = unsigned(x1 - x0);
            unsigned const height = unsigned(y1 - y0);

            if (m_use_shm) {
                auto shm = capture_shm(x0, y0, width, height, out);
                if (shm)
                    return {};
                if (!shm.error().server_cannot_share)
                    return std::unexpected(std::move(shm.error().text));
                // From now on through the socket: this server cannot attach our segment.
                m_use_shm = false;
            }
            return capture_plain(x0, y0, width, height, out);
        }

    private:
        std::expected<void, std::string> ensure_connected()
        {
            if (m_display && m_lost)
                disconnect();
            if (m_display)
                return {};
            char const* name = std::getenv("DISPLAY");
            if (!name || !*name) {
                if (char const* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland)
                    return std::unexpected(std::string(
                        "no X display: this is a Wayland session without XWayland (DISPLAY is not set)"));
                return std::unexpected(std::string("no X display: DISPLAY is not set"));
            }
            Display* display = XOpenDisplay(name);
            if (!display)
                return std::unexpected("cannot open X display " + std::string(name));
            int event_base = 0;
            int error_base = 0;
            if (!XRRQueryExtension(display, &event_base, &error_base)) {
                XCloseDisplay(display);
                return std::unexpected("X display " + std::string(name) + " has no RandR extension");
            }
            int major = 0;
            int minor = 0;
            if (!XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
                XCloseDisplay(display);
                return std::unexpected("X display " + std::string(name) + " has RandR "
                    + std::to_string(major) + "." + std::to_string(minor) + "; monitors need 1.5");
            }
            m_lost = false;
            XSetIOErrorExitHandler(display, on_connection_lost, &m_lost);
            register_display(display);
            m_display = display;
            int const screen = DefaultScreen(display);
            m_root = RootWindow(display, screen);
            m_visual = DefaultVisual(display, screen);
            m_depth = DefaultDepth(display, screen);
            m_shm_supported = m_use_shm && XShmQueryExtension(display);
            return {};
        }

        void disconnect()
        {
            if (!m_display)
                return;
            release_segment();
            // Still ours while closing: closing a dead connection raises the I/O error once more.
            XCloseDisplay(m_display);
            unregister_display(m_display);
            m_display = nullptr;
            m_lost = false;
        }

        void release_segment()
        {
            if (m_shm_attached && !m_lost) {
                XShmDetach(m_display, &m_shm);
                XSync(m_display, False);
            }
            if (m_shm.shmaddr && m_shm.shmaddr != reinterpret_cast<char*>(-1))
                shmdt(m_shm.shmaddr);
            m_shm = {};
            m_shm_attached = false;
            m_shm_capacity = 0;
        }

        // Grows the shared segment when needed; the segment is kept for the next capture.
        std::expected<void, std::string> reserve_segment(std::size_t bytes)
        {
            if (m_shm_attached && m_shm_capacity >= bytes)
                return {};
            release_segment();
            int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
            if (id < 0)
                return std::unexpected("shmget failed: " + std::string(std::strerror(errno)));
            void* address = shmat(id, nullptr, 0);
            if (address == reinterpret_cast<void*>(-1)) {
                int error = errno;
                shmctl(id, IPC_RMID, nullptr);
                return std::unexpected("shmat failed: " + std::string(std::strerror(error)));
            }
            m_shm.shmid = id;
            m_shm.shmaddr = static_cast<char*>(address);
            m_shm.readOnly = False;
            t_last_error = {};
            XShmAttach(m_display, &m_shm);
            XSync(m_display, False);
            // Once both sides are attached the id can go: the segment then disappears with us, even on a
            // crash.
            shmctl(id, IPC_RMID, nullptr);
            if (t_last_error.error_code || m_lost) {
                shmdt(m_shm.shmaddr);
                m_shm = {};
                return std::unexpected("XShmAttach failed: " + describe_x_error(m_display, t_last_error));
            }
            m_shm_attached = true;
            m_shm_capacity = bytes;
            return {};
        }

        // Why a shared-memory capture failed. When the server cannot share memory with us at all (no
        // MIT-SHM, a remote display, another IPC namespace), plain reads must take over.
        struct ShmFailure {
            std::string text;
            bool server_cannot_share = false;
        };

        std::expected<void, ShmFailure> capture_shm(int x, int y, unsigned width, unsigned height, RgbaImage& out)
        {
            if (!m_shm_supported)
                return std::unexpected(ShmFailure { "no MIT-SHM", true });
            XShmSegmentInfo header_info = m_shm;
            XImage* image = XShmCreateImage(
                m_display, m_visual, unsigned(m_depth), ZPixmap, nullptr, &header_info, width, height);
            if (!image)
                return std::unexpected(ShmFailure { "XShmCreateImage failed", true });
            std::size_t const bytes = std::size_t(image->bytes_per_line) * height;
            if (auto reserved = reserve_segment(bytes); !reserved) {
                XDestroyImage(image);
                if (m_lost)
                    return std::unexpected(ShmFailure { "lost the connection to the X server" });
                return std::unexpected(ShmFailure { std::move(reserved.error()), true });
            }
            image->obdata = reinterpret_cast<char*>(&m_shm);
            image->data = m_shm.shmaddr;
            t_last_error = {};
            Bool ok = XShmGetImage(m_display, m_root, image, x, y, AllPlanes);
            if (!ok || t_last_error.error_code || m_lost) {
                // The shared-memory image's destroy hook frees only the header, never the segment.
                XDestroyImage(image);
                if (m_lost)
                    return std::unexpected(ShmFailure { "lost the connection to the X server" });
                return std::unexpected(ShmFailure { "XShmGetImage failed: "
                    + (t_last_error.error_code ? describe_x_error(m_display, t_last_error)
                                               : std::string("no image")) });
            }
            convert_to_rgba(*image, out);
            XDestroyImage(image);
            return {};
        }

        std::expected<void, std::string> capture_plain(
            int x, int y, unsigned width, unsigned height, RgbaImage& out)
        {
            t_last_error = {};
            XImage* image = XGetImage(m_display, m_root, x, y, width, height, AllPlanes, ZPixmap);
            if (!image || m_lost) {
                if (image)
                    XDestroyImage(image);
                if (m_lost)
                    return std::unexpected(std::string("lost the connection to the X server"));
                return std::unexpected("XGetImage failed: "
                    + (t_last_error.error_code ? describe_x_error(m_display, t_last_error)
                                               : std::string("no image")));
            }
            convert_to_rgba(*image, out);
            XDestroyImage(image);
            return {};
        }

        std::mutex m_mutex;
        bool m_use_shm;
        Display* m_display = nullptr;
        std::atomic<bool> m_lost { false };
        Window m_root = None;
        Visual* m_visual = nullptr;
        int m_depth = 0;
        bool m_shm_supported = false;
        XShmSegmentInfo m_shm {};
        bool m_shm_attached = false;
        std::size_t m_shm_capacity = 0;
    };

} // namespace

std::unique_ptr<DisplayBackend> create_x11_display_backend(X11Transfer transfer)
{
    return std::make_unique<X11DisplayBackend>(transfer);
}

std::unique_ptr<DisplayBackend> create_system_display_backend()
{
    return create_x11_display_backend(X11Transfer::SharedMemory);
}

} // namespace lumedrix
