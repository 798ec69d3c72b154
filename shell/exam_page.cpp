#include "shell/exam_page.h"

namespace lumedrix {

char const* dialog_type_name(ExamPage::DialogType type)
{
    switch (type) {
    case ExamPage::DialogType::Alert:
        return "alert";
    case ExamPage::DialogType::Confirm:
        return "confirm";
    case ExamPage::DialogType::Prompt:
        return "prompt";
    }
    return "alert";
}

ExamPage::ExamPage(QObject* parent)
    : QObject(parent)
{
    m_poll_timer.setSingleShot(true);
    m_poll_timer.setInterval(poll_bound);
    connect(&m_poll_timer, &QTimer::timeout, this, [this] {
        if (auto waiting = std::exchange(m_waiting, std::nullopt))
            (*waiting)(Json(nullptr));
    });
}

ExamPage::~ExamPage()
{
    for (auto& [id, respond] : std::exchange(m_pending, {}))
        respond(false, std::nullopt);
}

std::int64_t ExamPage::add_dialog(Dialog const& dialog, bool waits)
{
    auto const id = ++m_last_id;
    Json event = Json::object();
    event["kind"] = "dialog";
    event["id"] = id;
    event["type"] = dialog_type_name(dialog.type);
    event["origin"] = dialog.origin.toStdString();
    event["message"] = dialog.message.left(max_message).toStdString();
    event["defaultText"] = dialog.default_text.left(max_message).toStdString();
    event["waits"] = waits;
    m_recent.emplace_back(id, dialog.origin);
    while (m_recent.size() > max_events)
        m_recent.pop_front();
    m_events.push_back(std::move(event));
    while (m_events.size() > max_events) {
        cancel_pending(m_events.front().value("id", std::int64_t(0)));
        m_events.pop_front();
    }
    return id;
}

void ExamPage::cancel_pending(std::int64_t id)
{
    if (auto node = m_pending.extract(id))
        node.mapped()(false, std::nullopt);
}

void ExamPage::dialog_opened(Dialog dialog)
{
    if (m_stopped_origins.contains(dialog.origin))
        return;
    add_dialog(dialog, false);
    deliver();
}

void ExamPage::dialog_waiting(Dialog dialog, DialogResponder respond)
{
    if (m_stopped_origins.contains(dialog.origin)) {
        respond(false, std::nullopt);
        return;
    }
    m_pending.emplace(add_dialog(dialog, true), std::move(respond));
    deliver();
}

void ExamPage::renderer_ended(char const* reason, std::uint64_t resident_bytes)
{
    Json event = Json::object();
    event["kind"] = "renderer_ended";
    event["reason"] = reason;
    event["megabytes"] = resident_bytes >> 20;
    m_events.push_back(std::move(event));
    while (m_events.size() > max_events)
        m_events.pop_front();
    deliver();
}

void ExamPage::reset()
{
    for (auto& [id, respond] : std::exchange(m_pending, {}))
        respond(false, std::nullopt);
    m_events.clear();
    m_recent.clear();
    m_stopped_origins.clear();
    m_poll_timer.stop();
    if (auto waiting = std::exchange(m_waiting, std::nullopt))
        (*waiting)(Json(nullptr));
}

void ExamPage::next(Resolver respond)
{
    // One reader: an earlier request (of a document that has gone, say) is let go.
    if (auto earlier = std::exchange(m_waiting, std::nullopt))
        (*earlier)(Json(nullptr));
    m_waiting = std::move(respond);
    m_poll_timer.start();
    deliver();
}

void ExamPage::deliver()
{
    if (!m_waiting || m_events.empty())
        return;
    auto event = std::move(m_events.front());
    m_events.pop_front();
    m_poll_timer.stop();
    auto respond = std::move(*m_waiting);
    m_waiting.reset();
    respond(std::move(event));
}

CommandResult ExamPage::answer(std::int64_t id, std::string const& answer, std::optional<std::string> const& text)
{
    if (answer != "ok" && answer != "cancel" && answer != "stop")
        return std::unexpected("exam_page.answer needs `answer` to be \"ok\", \"cancel\" or \"stop\"");
    auto const found = std::ranges::find_if(m_recent, [id](auto const& r) { return r.first == id; });
    if (found == m_recent.end())
        return Json(false);
    if (auto node = m_pending.extract(id)) {
        auto const ok = answer == "ok";
        node.mapped()(ok, ok && text ? std::optional(QString::fromStdString(*text).left(max_message)) : std::nullopt);
    }
    // The student chose to see no more of this page's dialogs.
    if (answer == "stop") {
        auto const origin = found->second;
        m_stopped_origins.insert(origin);
        std::erase_if(m_events, [&](Json const& e) {
            if (QString::fromStdString(e.value("origin", "")) != origin)
                return false;
            cancel_pending(e.value("id", std::int64_t(0)));
            return true;
        });
    }
    return Json(true);
}

void ExamPage::add_to(CommandTable& shell_table)
{
    shell_table.specs.push_back({ "exam_page.next", CommandKind::AnsweredLater, {},
        LaterHandler([this](CommandArgs const&, CommandContext&, Resolver respond) { next(std::move(respond)); }) });
    // The app's page found the exam page not answering: its renderers are ended, and the page loads the frame
    // again (a reload alone would land in the same busy renderer).
    shell_table.specs.push_back({ "exam_page.restart", CommandKind::Synchronous, {},
        [this](CommandArgs const&, CommandContext&) -> CommandResult {
            auto const ended = m_restarter ? m_restarter() : std::nullopt;
            if (!ended)
                return std::unexpected("The exam page's renderer cannot be ended on this computer");
            Json answer = Json::object();
            answer["ended"] = *ended;
            return answer;
        } });
    shell_table.specs.push_back({ "exam_page.answer", CommandKind::Synchronous,
        { { "id", ArgType::OptionalInteger }, { "answer", ArgType::String }, { "text", ArgType::String } },
        [this](CommandArgs const& args, CommandContext&) -> CommandResult {
            return answer(args.optional_integer("id").value_or(0), args.string("answer"), args.string("text"));
        } });
}

} // namespace lumedrix
