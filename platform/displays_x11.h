#pragma once

#include "platform/displays.h"

namespace lumedrix {

// How pixels come back from the X server. SharedMemory falls back to Plain by itself when the
// server cannot share memory with us (remote display, separate IPC namespace).
enum class X11Transfer {
    SharedMemory,
    Plain,
};

// The X11 backend with an explicit transfer mode; create_system_display_backend() uses SharedMemory.
std::unique_ptr<DisplayBackend> create_x11_display_backend(X11Transfer transfer);

} // namespace lumedrix
