#include "shell/relaunch.h"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace lumedrix {

RelaunchAtExit::~RelaunchAtExit()
{
    if (!m_program)
        return;
    // Only the standard streams go to the new program: every other descriptor of this one (the web
    // engine's sockets among them, DevTools' in test builds) would otherwise stay open in it. A session of
    // its own, so that nothing aimed at this process's group reaches it.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
#if defined(__APPLE__)
    // NOT COMPILED HERE (macOS): every descriptor closes on spawn unless it is inherited by name.
    for (int fd : { 0, 1, 2 })
        posix_spawn_file_actions_addinherit_np(&actions, fd);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_CLOEXEC_DEFAULT);
#else
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
#endif
    std::string program = m_program->string();
    char* argv[] = { program.data(), nullptr };
    pid_t pid = 0;
    int const error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        std::fprintf(stderr, "lumedrix: could not start %s again: %s\n", program.c_str(), std::strerror(error));
}

} // namespace lumedrix
