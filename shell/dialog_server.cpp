#include "shell/dialog_server.h"

#include <QMetaObject>
#include <QPointer>
#include <QUrl>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <future>
#include <map>
#include <optional>

namespace lumedrix {

// Every dialog still waiting, so that a stop answers them all instead of waiting on a student.
struct DialogServer::Pending {
    struct Answer {
        bool ok = false;
        std::optional<std::string> text;
    };
    std::mutex mutex;
    bool stopping = false;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::shared_ptr<std::promise<Answer>>> waiting;

    // Once per dialog, whoever comes first: the student, the stop, or the page going.
    static void settle(std::shared_ptr<Pending> const& pending, std::uint64_t key, Answer answer)
    {
        std::shared_ptr<std::promise<Answer>> promise;
        {
            std::lock_guard lock(pending->mutex);
            auto node = pending->waiting.extract(key);
            if (!node)
                return;
            promise = std::move(node.mapped());
        }
        promise->set_value(std::move(answer));
    }
};

namespace {

    std::optional<ExamPage::DialogType> dialog_type(std::string const& name)
    {
        if (name == "alert")
            return ExamPage::DialogType::Alert;
        if (name == "confirm")
            return ExamPage::DialogType::Confirm;
        if (name == "prompt")
            return ExamPage::DialogType::Prompt;
        return std::nullopt;
    }

    std::string random_part()
    {
        unsigned char bytes[16];
        randombytes_buf(bytes, sizeof bytes);
        char hex[2 * sizeof bytes + 1];
        sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
        return hex;
    }

} // namespace

DialogServer::DialogServer(QObject* context, ExamPage& exam_page)
    : m_server(std::make_shared<httplib::Server>())
    , m_pending(std::make_shared<Pending>())
{
    if (sodium_init() < 0)
        return;
    auto const path = "/" + random_part() + "/dialog";
    m_server->set_keep_alive_max_count(1);
    m_server->set_payload_max_length(max_body);
    QPointer<QObject> const target(context);
    ExamPage* const page = &exam_page;
    m_server->Post(path, [pending = m_pending, target, page](httplib::Request const& request, httplib::Response& response) {
        // Only a web page's own request: its origin is the one the dialog names, and the only one answered.
        auto const origin_text = request.get_header_value("Origin");
        QUrl const origin(QString::fromStdString(origin_text));
        if (!origin.isValid() || (origin.scheme() != QLatin1String("http") && origin.scheme() != QLatin1String("https"))
            || origin.host().isEmpty()) {
            response.status = 403;
            return;
        }
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        auto const type = body.is_object() && body.value("type", nlohmann::json()).is_string()
            ? dialog_type(body["type"].get<std::string>())
            : std::nullopt;
        auto const text_of = [&body](char const* key) {
            auto const value = body.is_object() ? body.value(key, nlohmann::json()) : nlohmann::json();
            return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
        };
        if (!type) {
            response.status = 400;
            return;
        }
        ExamPage::Dialog dialog { *type, origin.toString(QUrl::FullyEncoded), text_of("message"), text_of("defaultText") };

        auto promise = std::make_shared<std::promise<Pending::Answer>>();
        auto answer = promise->get_future();
        std::uint64_t key = 0;
        {
            std::lock_guard lock(pending->mutex);
            if (pending->stopping) {
                response.status = 503;
                return;
            }
            key = ++pending->next;
            pending->waiting.emplace(key, promise);
        }
        QMetaObject::invokeMethod(
            target,
            [pending, key, page, dialog] {
                page->dialog_waiting(dialog, [pending, key](bool ok, std::optional<QString> text) {
                    Pending::settle(pending, key,
                        { ok, text ? std::optional(text->toStdString()) : std::nullopt });
                });
            },
            Qt::QueuedConnection);
        Pending::Answer result;
        if (answer.wait_for(answer_bound) == std::future_status::ready)
            result = answer.get();
        else
            Pending::settle(pending, key, {});
        nlohmann::json reply = { { "ok", result.ok }, { "text", result.text ? nlohmann::json(*result.text) : nlohmann::json() } };
        response.set_header("Access-Control-Allow-Origin", origin_text);
        response.set_header("Vary", "Origin");
        response.set_content(reply.dump(), "application/json");
    });

    int const port = m_server->bind_to_any_port("127.0.0.1");
    if (port <= 0)
        return;
    m_address = QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QString::fromStdString(path));
    m_listening.start(m_server);
}

DialogServer::~DialogServer()
{
    std::map<std::uint64_t, std::shared_ptr<std::promise<Pending::Answer>>> waiting;
    {
        std::lock_guard lock(m_pending->mutex);
        m_pending->stopping = true;
        waiting = std::exchange(m_pending->waiting, {});
    }
    for (auto& [key, promise] : waiting)
        promise->set_value({});
    m_listening.stop();
}

} // namespace lumedrix
