#include "lockdown/ifconfig_runner.h"

#include "platform/child_process.h"

namespace lumedrix {

namespace {

    class ChildIfconfigRunner final : public IfconfigRunner {
    public:
        explicit ChildIfconfigRunner(OutputLimits limits)
            : m_limits(limits)
        {
        }

        std::optional<std::string> run() override { return run_for_output("ifconfig", m_limits); }

    private:
        OutputLimits m_limits;
    };

} // namespace

std::shared_ptr<IfconfigRunner> make_ifconfig_runner(std::chrono::milliseconds time_limit)
{
    // A listing of every adapter is a few kilobytes; a megabyte is no ifconfig.
    return std::make_shared<ChildIfconfigRunner>(OutputLimits { time_limit, std::size_t(1) << 20 });
}

std::shared_ptr<IfconfigRunner> system_ifconfig_runner()
{
    static auto const runner = make_ifconfig_runner(ifconfig_time_limit);
    return runner;
}

} // namespace lumedrix
