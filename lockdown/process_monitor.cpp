#include "lockdown/process_monitor.h"

#include "lockdown/text_case.h"

#include <system_error>
#include <thread>

namespace lumedrix {

namespace {

    // Deep enough for any real process tree; a bound because parent links can change under us.
    constexpr int max_ancestry_depth = 1024;

    // The client itself, its descendants and pid <= 1 are never reported or signalled. When a
    // link of the chain cannot be read, the process is treated as ours: it has most likely just
    // exited, and it is better to miss it than to risk one of our own.
    bool is_protected(Pid pid, ProcessSnapshotSource& processes)
    {
        Pid const self = processes.self_pid();
        if (pid <= 1 || pid == self)
            return true;
        Pid current = pid;
        for (int depth = 0; depth < max_ancestry_depth; ++depth) {
            auto const parent = processes.parent_of(current);
            if (!parent)
                return true;
            if (*parent == self)
                return true;
            if (*parent <= 1)
                return false;
            current = *parent;
        }
        return true;
    }

    bool name_matches(std::string const& lower_name, std::set<std::string> const& blocked_apps)
    {
        for (auto const& entry : blocked_apps) {
            if (lower_name.find(entry) != std::string::npos)
                return true;
        }
        return false;
    }

    std::vector<std::string> names_of(std::vector<ProcessEntry> const& processes)
    {
        std::vector<std::string> names;
        names.reserve(processes.size());
        for (auto const& process : processes)
            names.push_back(process.name);
        return names;
    }

    void append_escaped(std::string& out, std::string_view name)
    {
        static constexpr char hex[] = "0123456789abcdef";
        for (char const c : name) {
            auto const b = static_cast<unsigned char>(c);
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // A name must not be able to break the line or forge another one.
                if (b < 0x20 || b == 0x7F) {
                    out += "\\u{";
                    if (b >= 0x10)
                        out += hex[b >> 4];
                    out += hex[b & 0xF];
                    out += '}';
                } else {
                    out += c;
                }
            }
        }
    }

} // namespace

ProcessMonitor::Backends ProcessMonitor::system_backends()
{
    return { system_process_source(), system_process_signaller(), std::chrono::milliseconds(2000) };
}

ProcessMonitor::ProcessMonitor(std::vector<std::string> const& blocked_apps, Backends backends)
    : m_backends(std::move(backends))
    , m_running(std::make_shared<RunningFlag>())
{
    for (auto const& entry : blocked_apps) {
        if (!is_blank(entry))
            m_blocked_apps.insert(lower_case(entry));
    }
}

std::vector<ProcessEntry> match_blocked_processes(std::vector<ProcessEntry> const& snapshot,
    std::set<std::string> const& blocked_apps, ProcessSnapshotSource& processes)
{
    std::vector<ProcessEntry> matches;
    if (blocked_apps.empty())
        return matches;
    std::string lower;
    for (auto const& process : snapshot) {
        lower_case_into(process.name, lower);
        if (name_matches(lower, blocked_apps) && !is_protected(process.pid, processes))
            matches.push_back(process);
    }
    return matches;
}

std::expected<std::vector<std::string>, std::string> ProcessMonitor::scan_once() const
{
    auto& processes = *m_backends.processes;
    auto snapshot = processes.snapshot();
    if (!snapshot)
        return std::unexpected(process_list_failure(snapshot.error()));
    return names_of(match_blocked_processes(*snapshot, m_blocked_apps, processes));
}

std::expected<std::vector<std::string>, std::string> ProcessMonitor::kill_blocked() const
{
    auto& processes = *m_backends.processes;
    auto snapshot = processes.snapshot();
    if (!snapshot)
        return std::unexpected(process_list_failure(snapshot.error()));
    std::vector<std::string> killed;
    for (auto const& process : match_blocked_processes(*snapshot, m_blocked_apps, processes)) {
        if (m_backends.signals->kill_if_unchanged(process))
            killed.push_back(process.name);
    }
    return killed;
}

std::expected<void, std::string> ProcessMonitor::start_monitoring(
    DetectionCallback on_detect, ProblemCallback on_problem)
{
    // A fresh flag per thread: a thread started earlier keeps its own, stopped one.
    stop();
    auto running = std::make_shared<RunningFlag>();
    {
        std::lock_guard lock(running->mutex);
        running->running = true;
    }
    m_running = running;

    auto thread_body = [blocked_apps = m_blocked_apps, processes = m_backends.processes,
                           period = m_backends.period, running, on_detect = std::move(on_detect),
                           on_problem = std::move(on_problem)] {
        auto const report = [&on_problem](std::string const& problem) noexcept {
            try {
                if (on_problem)
                    on_problem(problem);
            } catch (...) {
                // Nowhere left to tell; the next cycle goes on.
            }
        };
        for (;;) {
            {
                std::lock_guard lock(running->mutex);
                if (!running->running)
                    return;
            }
            // Nothing a cycle does may end the thread, let alone the process: an exception that
            // left this function would call std::terminate.
            try {
                auto const snapshot = processes->snapshot();
                if (!snapshot) {
                    report(process_list_failure(snapshot.error()));
                } else {
                    auto const found = names_of(match_blocked_processes(*snapshot, blocked_apps, *processes));
                    if (!found.empty() && on_detect)
                        on_detect(found);
                }
            } catch (std::exception const& error) {
                report("a cycle failed: " + std::string(error.what()));
            } catch (...) {
                report("a cycle failed");
            }
            // sleep_until resumes after a signal until the deadline has passed.
            std::this_thread::sleep_until(std::chrono::steady_clock::now() + period);
        }
    };
    try {
        std::thread(std::move(thread_body)).detach();
    } catch (std::system_error const& error) {
        std::lock_guard lock(running->mutex);
        running->running = false;
        return std::unexpected(std::string(error.what()));
    }
    return {};
}

void ProcessMonitor::stop()
{
    std::lock_guard lock(m_running->mutex);
    m_running->running = false;
}

bool ProcessMonitor::is_running() const
{
    std::lock_guard lock(m_running->mutex);
    return m_running->running;
}

std::string format_detection_line(std::vector<std::string> const& names)
{
    std::string line = "Blocked apps detected: [";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            line += ", ";
        line += '"';
        append_escaped(line, names[i]);
        line += '"';
    }
    line += "]\n";
    return line;
}

std::string process_list_failure(std::string const& cause)
{
    return "Failed to list processes: " + cause;
}

ProblemCallback problem_printer(std::FILE* stream)
{
    return [stream](std::string const& problem) {
        std::string line = "Process monitor: ";
        append_escaped(line, problem);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stream);
        std::fflush(stream);
    };
}

DetectionCallback detection_printer(std::FILE* stream)
{
    return [stream](std::vector<std::string> const& names) {
        std::string const line = format_detection_line(names);
        // One fwrite per line: stdio's lock keeps lines of concurrent monitors whole.
        std::fwrite(line.data(), 1, line.size(), stream);
        std::fflush(stream);
    };
}

} // namespace lumedrix
