#include "commands/dispatcher.h"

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

    std::expected<std::vector<std::string>, std::string> to_string_array(Json const& value)
    {
        if (!value.is_array())
            return std::unexpected(
                "invalid type: " + std::string(json_type_name(value)) + ", expected an array of strings");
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

    // A handler must never take the bridge down or leave its call unanswered.
    CommandResult run_guarded(
        std::string_view name, CommandHandler const& run, CommandArgs const& args, CommandContext& context)
    {
        try {
            return run(args, context);
        } catch (std::exception const& e) {
            return std::unexpected("Command " + std::string(name) + " failed: " + e.what());
        } catch (...) {
            return std::unexpected("Command " + std::string(name) + " failed");
        }
    }

} // namespace

std::expected<CommandArgs, std::string> decode_args(CommandSpec const& spec, Json const& args)
{
    CommandArgs decoded;
    for (auto const& arg : spec.args) {
        std::string const key(arg.key);
        std::string const command(spec.name);
        auto const prefix = "invalid args `" + key + "` for command `" + command + "`: ";
        if (!args.is_object() || !args.contains(key))
            return std::unexpected(prefix + "command " + command + " missing required key " + key);
        auto const& value = args.at(key);
        switch (arg.type) {
        case ArgType::StringArray: {
            auto converted = to_string_array(value);
            if (!converted)
                return std::unexpected(prefix + converted.error());
            decoded.set_string_array(key, std::move(*converted));
            break;
        }
        }
    }
    return decoded;
}

Dispatcher::Dispatcher(std::vector<CommandSpec> table, Executor& executor)
    : m_table(std::move(table))
    , m_executor(executor)
{
}

CommandSpec const* Dispatcher::find(std::string_view name) const
{
    for (auto const& spec : m_table) {
        if (spec.name == name)
            return &spec;
    }
    return nullptr;
}

std::optional<CommandKind> Dispatcher::kind_of(std::string_view name) const
{
    if (auto const* spec = find(name))
        return spec->kind;
    return std::nullopt;
}

void Dispatcher::dispatch(
    std::string_view name, Json const& args, CommandContext context, Resolver resolve) const
{
    auto const* spec = find(name);
    if (!spec) {
        resolve(std::unexpected("Command " + std::string(name) + " not found"));
        return;
    }
    auto decoded = decode_args(*spec, args);
    if (!decoded) {
        resolve(std::unexpected(std::move(decoded.error())));
        return;
    }
    if (spec->kind == CommandKind::Synchronous) {
        resolve(run_guarded(spec->name, spec->run, *decoded, context));
        return;
    }
    // The task carries its own copy of the handler and no pointer into the dispatcher: at shutdown the
    // dispatcher goes first, while the executor still waits for the tasks that are running. The names
    // are literals; the arguments move in.
    m_executor.run_async([&executor = m_executor, name = spec->name, run = spec->run,
                             decoded = std::move(*decoded), context, resolve = std::move(resolve)]() mutable {
        auto result = run_guarded(name, run, decoded, context);
        executor.post_to_gui([resolve = std::move(resolve), result = std::move(result)]() mutable {
            resolve(std::move(result));
        });
    });
}

} // namespace lumedrix
