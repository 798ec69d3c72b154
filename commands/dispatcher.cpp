#include "commands/dispatcher.h"

#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

namespace lumedrix {

namespace {

    std::string_view json_type_name(Json const& value)
    {
        switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::string:
            return "string";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "number";
        case Json::value_t::object:
            return "object";
        case Json::value_t::array:
            return "array";
        default:
            return "value";
        }
    }

    std::string invalid_type(Json const& value, std::string_view expected)
    {
        return "invalid type: " + std::string(json_type_name(value)) + ", expected " + std::string(expected);
    }

    std::expected<std::vector<std::string>, std::string> to_string_array(Json const& value)
    {
        if (!value.is_array())
            return std::unexpected(invalid_type(value, "an array of strings"));
        std::vector<std::string> out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto const& item = value[i];
            if (!item.is_string())
                return std::unexpected("invalid type: " + std::string(json_type_name(item)) + " at index "
                    + std::to_string(i) + ", expected a string");
            out.push_back(item.get<std::string>());
        }
        return out;
    }

    std::expected<std::optional<std::int64_t>, std::string> to_optional_integer(Json const& value)
    {
        if (value.is_null())
            return std::nullopt;
        if (value.is_number_integer()) {
            // An unsigned value above the signed range would wrap into another number.
            if (value.is_number_unsigned()
                && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                return std::unexpected(std::string("integer out of range"));
            return value.get<std::int64_t>();
        }
        return std::unexpected(invalid_type(value, "an integer"));
    }

    std::expected<CommandArgs::Value, std::string> convert(ArgType type, Json const& value)
    {
        switch (type) {
        case ArgType::StringArray:
            return to_string_array(value);
        case ArgType::String:
            if (!value.is_string())
                return std::unexpected(invalid_type(value, "a string"));
            return value.get<std::string>();
        case ArgType::OptionalInteger:
            return to_optional_integer(value);
        }
        return std::unexpected(std::string("unknown argument type"));
    }

    std::string failure_cause(std::exception_ptr const& error)
    {
        try {
            std::rethrow_exception(error);
        } catch (std::exception const& e) {
            return e.what();
        } catch (...) {
            return {};
        }
    }

    // A handler must never take the bridge down or leave its call unanswered.
    CommandResult run_guarded(std::string_view name, TableWording const& wording, CommandHandler const& run,
        CommandArgs const& args, CommandContext& context)
    {
        try {
            return run(args, context);
        } catch (...) {
            return std::unexpected(wording.failed(name, failure_cause(std::current_exception())));
        }
    }

    // The resolver an answered-later handler holds: it passes on the first answer only, and answers with
    // the failure text when the last copy goes without one, so the page is never left waiting.
    class OnceResolver {
    public:
        OnceResolver(std::string_view name, TableWording const& wording, Resolver resolve)
            : m_name(name)
            , m_failed(wording.failed)
            , m_resolve(std::move(resolve))
        {
        }
        OnceResolver(OnceResolver const&) = delete;
        OnceResolver& operator=(OnceResolver const&) = delete;
        ~OnceResolver()
        {
            if (!m_answered)
                m_resolve(std::unexpected(m_failed(m_name, "no answer")));
        }

        void answer(CommandResult result)
        {
            if (std::exchange(m_answered, true))
                return;
            m_resolve(std::move(result));
        }

    private:
        std::string_view m_name;
        std::string (*m_failed)(std::string_view, std::string_view);
        Resolver m_resolve;
        bool m_answered = false;
    };

    std::string command_not_found(std::string_view name)
    {
        return "Command " + std::string(name) + " not found";
    }

    std::string command_bad_arg(std::string_view name, ArgProblem const& problem)
    {
        std::string const key(problem.arg.key);
        std::string const command(name);
        auto const prefix = "invalid args `" + key + "` for command `" + command + "`: ";
        if (problem.missing)
            return prefix + "command " + command + " missing required key " + key;
        return prefix + problem.reason;
    }

    std::string command_failed(std::string_view name, std::string_view cause)
    {
        auto text = "Command " + std::string(name) + " failed";
        if (!cause.empty())
            text += ": " + std::string(cause);
        return text;
    }

    void check_table(CommandTable const& table)
    {
        if (!table.wording.not_found || !table.wording.bad_arg || !table.wording.failed)
            throw std::invalid_argument("a table without its wording");
        std::set<std::string_view> names;
        for (auto const& spec : table.specs) {
            if (!names.insert(spec.name).second)
                throw std::invalid_argument("command registered twice: " + std::string(spec.name));
            bool const later = std::holds_alternative<LaterHandler>(spec.run);
            if (later != (spec.kind == CommandKind::AnsweredLater))
                throw std::invalid_argument("handler does not fit the kind of " + std::string(spec.name));
            bool const empty = later ? !std::get<LaterHandler>(spec.run) : !std::get<CommandHandler>(spec.run);
            if (empty)
                throw std::invalid_argument("no handler for " + std::string(spec.name));
        }
    }

} // namespace

TableWording command_wording()
{
    return { command_not_found, command_bad_arg, command_failed };
}

std::expected<CommandArgs, ArgProblem> decode_args(CommandSpec const& spec, Json const& args)
{
    CommandArgs decoded;
    for (auto const& arg : spec.args) {
        bool const present = args.is_object() && args.contains(arg.key);
        if (!present) {
            if (arg.type == ArgType::OptionalInteger) {
                decoded.set(std::string(arg.key), std::optional<std::int64_t>());
                continue;
            }
            return std::unexpected(ArgProblem { arg, true, {} });
        }
        auto converted = convert(arg.type, args.at(arg.key));
        if (!converted)
            return std::unexpected(ArgProblem { arg, false, std::move(converted.error()) });
        decoded.set(std::string(arg.key), std::move(*converted));
    }
    return decoded;
}

Dispatcher::Dispatcher(CommandTable commands, CommandTable shell, Executor& executor)
    : m_commands(std::move(commands))
    , m_shell(std::move(shell))
    , m_executor(executor)
{
    check_table(m_commands);
    check_table(m_shell);
}

CommandTable const& Dispatcher::table(TableId id) const
{
    return id == TableId::Shell ? m_shell : m_commands;
}

void Dispatcher::dispatch(
    TableId id, std::string_view name, Json const& args, CommandContext context, Resolver resolve) const
{
    auto const& table = this->table(id);
    auto const& wording = table.wording;
    CommandSpec const* spec = nullptr;
    for (auto const& candidate : table.specs) {
        if (candidate.name == name) {
            spec = &candidate;
            break;
        }
    }
    if (!spec) {
        resolve(std::unexpected(wording.not_found(name)));
        return;
    }
    auto decoded = decode_args(*spec, args);
    if (!decoded) {
        resolve(std::unexpected(wording.bad_arg(spec->name, decoded.error())));
        return;
    }
    switch (spec->kind) {
    case CommandKind::Synchronous:
        resolve(run_guarded(spec->name, wording, std::get<CommandHandler>(spec->run), *decoded, context));
        return;
    case CommandKind::AnsweredLater: {
        auto once = std::make_shared<OnceResolver>(spec->name, wording, std::move(resolve));
        try {
            std::get<LaterHandler>(spec->run)(
                *decoded, context, [once](CommandResult result) { once->answer(std::move(result)); });
        } catch (...) {
            once->answer(std::unexpected(wording.failed(spec->name, failure_cause(std::current_exception()))));
        }
        return;
    }
    case CommandKind::Asynchronous:
        break;
    }
    // The task carries its own copy of the handler and no pointer into the dispatcher: at shutdown the
    // dispatcher goes first, while the executor still waits for the tasks that are running. The names
    // are literals; the arguments move in.
    m_executor.run_async([&executor = m_executor, name = spec->name, wording, run = std::get<CommandHandler>(spec->run),
                             decoded = std::move(*decoded), context, resolve = std::move(resolve)]() mutable {
        auto result = run_guarded(name, wording, run, decoded, context);
        executor.post_to_gui([resolve = std::move(resolve), result = std::move(result)]() mutable {
            resolve(std::move(result));
        });
    });
}

} // namespace lumedrix
