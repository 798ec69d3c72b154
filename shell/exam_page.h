#pragma once

#include "commands/command.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <map>
#include <functional>
#include <optional>
#include <set>

namespace lumedrix {

// What the exam page (in its frame, in a renderer of its own) asks of the window, and what the shell notices
// about it, handed to the app's page: the page asks for the next one (exam_page.next, answered when there is
// one, or with null after a while) and may answer (exam_page.answer). The native half never calls the page;
// this is how it speaks to it.
//
// The exam page's dialogs (alert, confirm, prompt) are never held open in the engine's call: a wait there
// (a nested event loop) stops the engine's own thread, and with it every page of the window, for as long as
// the dialog is open. A script of the shell's in the exam frame puts its own in their place, which ask the
// dialog server and wait there, in the exam page's renderer only, for the student's answer in the app's
// page. Where that script is missing the engine's call is answered at once (an alert is shown, a confirm is
// "Cancel", a prompt gives nothing), and the app's page shows what the exam page said. Either way the
// dialog names the exam page's origin; a page whose dialogs the student chose to stop is answered without a
// word.
class ExamPage final : public QObject {
    Q_OBJECT
public:
    enum class DialogType { Alert, Confirm, Prompt };
    struct Dialog {
        DialogType type;
        QString origin;
        QString message;
        QString default_text;
    };

    // How long a waiting exam_page.next stays unanswered before it is answered null (the page asks again).
    static constexpr std::chrono::milliseconds poll_bound { 25'000 };
    // Events nobody has asked for yet: only the latest are kept.
    static constexpr std::size_t max_events = 16;
    // The longest message handed on; a page's megabyte of text is cut.
    static constexpr qsizetype max_message = 4000;

    explicit ExamPage(QObject* parent);
    ~ExamPage() override;

    // The engine's dialog call, answered at once: the student reads it in the app's page.
    void dialog_opened(Dialog dialog);
    // What the student answered a dialog that waits for them: OK or not, and a prompt's text.
    using DialogResponder = std::function<void(bool ok, std::optional<QString> text)>;
    // A dialog of the exam page that waits for the student (asked through the dialog server, in a request
    // that holds only the exam page's renderer): `respond` is called exactly once, with Cancel when the
    // student stopped this page's dialogs, when the app's page goes, or when the event is dropped unread.
    void dialog_waiting(Dialog dialog, DialogResponder respond);
    // A renderer of the exam page was ended (`reason` "memory": it passed the shell's limit; "unresponsive":
    // its page kept its thread busy).
    void renderer_ended(char const* reason, std::uint64_t resident_bytes);
    // The app's page is loading again or died: what it was not told is dropped, and stopped pages may
    // speak again.
    void reset();

    // How the exam page's renderers are ended when the app's page says the exam page stopped answering
    // (exam_page.restart): how many were, or nothing where that cannot be done.
    void set_restarter(std::function<std::optional<int>()> restarter) { m_restarter = std::move(restarter); }

    // The handlers hold this object: it must outlive the dispatcher that runs them.
    void add_to(CommandTable& shell_table);

    // Exposed for tests.
    void next(Resolver respond);
    CommandResult answer(std::int64_t id, std::string const& answer, std::optional<std::string> const& text = std::nullopt);

private:
    void deliver();
    std::int64_t add_dialog(Dialog const& dialog, bool waits);
    void cancel_pending(std::int64_t id);

    std::deque<Json> m_events;
    std::optional<Resolver> m_waiting;
    QTimer m_poll_timer;
    std::int64_t m_last_id = 0;
    // The origins of the dialogs handed on lately, by id, for "stop".
    std::deque<std::pair<std::int64_t, QString>> m_recent;
    std::set<QString> m_stopped_origins;
    std::function<std::optional<int>()> m_restarter;
    // The dialogs that wait for the student, by id.
    std::map<std::int64_t, DialogResponder> m_pending;
};

char const* dialog_type_name(ExamPage::DialogType type);

} // namespace lumedrix
