#pragma once

// A private Xvfb server for the capture tests and the capture benchmark. It picks its own free
// display number (-displayfd), and the destructor stops it.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xlib's macros would clash with GoogleTest's own None type and Bool() generator.
#undef None
#undef Bool

extern char** environ;

namespace lumedrix::test {

// Runs a program to completion with the current environment; answers its exit status.
inline int run_program(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // xrandr reports what it did on standard output; the tests check its exit status instead.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int const spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class XvfbServer {
public:
    // `display` asks for that number; otherwise Xvfb takes the lowest free one.
    XvfbServer(int width, int height, std::optional<int> display = std::nullopt)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        std::string const screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        std::string const fd = std::to_string(fds[1]);
        std::vector<std::string> args
            = { "Xvfb", "-displayfd", fd, "-screen", "0", screen, "-noreset", "-nolisten", "tcp" };
        if (display)
            args.insert(args.begin() + 1, ":" + std::to_string(*display));
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // Quiet: Xvfb's start-up chatter would only bury the test output.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);

        // Xvfb writes the display number once it accepts connections.
        std::string number;
        pollfd p { fds[0], POLLIN, 0 };
        while (m_pid > 0 && poll(&p, 1, 10000) == 1) {
            char c = 0;
            if (read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number.push_back(c);
        }
        close(fds[0]);
        if (!number.empty())
            m_display = ":" + number;
    }

    ~XvfbServer() { stop(); }
    XvfbServer(XvfbServer const&) = delete;
    XvfbServer& operator=(XvfbServer const&) = delete;

    bool running() const { return m_display.has_value(); }
    std::string const& display() const { return *m_display; }

    void stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    std::optional<std::string> m_display;
};

// Sets DISPLAY for this process (and the xrandr children) and puts the old value back.
class ScopedDisplayEnv {
public:
    explicit ScopedDisplayEnv(std::optional<std::string> value)
    {
        if (char const* old = std::getenv("DISPLAY"))
            m_old = old;
        if (value)
            setenv("DISPLAY", value->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
    ~ScopedDisplayEnv()
    {
        if (m_old)
            setenv("DISPLAY", m_old->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
    ScopedDisplayEnv(ScopedDisplayEnv const&) = delete;
    ScopedDisplayEnv& operator=(ScopedDisplayEnv const&) = delete;

private:
    std::optional<std::string> m_old;
};

// Solid override-redirect windows drawn by the server itself: what the screen shows is known exactly.
class Painter {
public:
    explicit Painter(std::string const& display)
        : m_display(XOpenDisplay(display.c_str()))
    {
    }
    ~Painter()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    Painter(Painter const&) = delete;
    Painter& operator=(Painter const&) = delete;

    bool ok() const { return m_display != nullptr; }

    void fill(int x, int y, int width, int height, unsigned long rgb)
    {
        XSetWindowAttributes attributes {};
        attributes.override_redirect = True;
        attributes.background_pixel = rgb; // 24-bit TrueColor: the pixel is 0xRRGGBB
        Window window = XCreateWindow(m_display, DefaultRootWindow(m_display), x, y, unsigned(width),
            unsigned(height), 0, CopyFromParent, InputOutput, CopyFromParent,
            CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(m_display, window);
        XSync(m_display, False);
    }

    // Puts packed RGBA pixels on the root window, as if an application had drawn them.
    void put_rgba(int width, int height, unsigned char const* rgba)
    {
        std::vector<char> bgrx(std::size_t(width) * std::size_t(height) * 4);
        for (std::size_t i = 0; i < bgrx.size(); i += 4) {
            bgrx[i] = char(rgba[i + 2]);
            bgrx[i + 1] = char(rgba[i + 1]);
            bgrx[i + 2] = char(rgba[i]);
            bgrx[i + 3] = 0;
        }
        int const screen = DefaultScreen(m_display);
        XImage* image = XCreateImage(m_display, DefaultVisual(m_display, screen), 24, ZPixmap, 0, bgrx.data(),
            unsigned(width), unsigned(height), 32, width * 4);
        GC gc = XCreateGC(m_display, DefaultRootWindow(m_display), 0, nullptr);
        XPutImage(m_display, DefaultRootWindow(m_display), gc, image, 0, 0, 0, 0, unsigned(width),
            unsigned(height));
        XSync(m_display, False);
        XFreeGC(m_display, gc);
        image->data = nullptr; // owned by the vector
        XDestroyImage(image);
    }

private:
    Display* m_display;
};

} // namespace lumedrix::test
