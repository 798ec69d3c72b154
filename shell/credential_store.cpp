#include "shell/credential_store.h"

#include "app/build_config.h"

#include <QTimer>
#include <qt6keychain/keychain.h>

#include <memory>

namespace lumedrix {

namespace {

    constexpr char const* entry_key = "lumedrix_token";

    QString service_name()
    {
        return QString::fromLatin1(build_config::bundle_identifier);
    }

    // Without a session bus the Secret Service job can wait for ever; sign-in must not freeze on it.
    constexpr int job_timeout_ms = 5000;

    // Starts `job` and calls `done` exactly once: with false when the job finished, with true when it
    // did not answer in time (its late answer is then ignored).
    void run_job(QKeychain::Job* job, QObject* context, std::function<void(bool timed_out)> done)
    {
        auto answered = std::make_shared<bool>(false);
        auto finish = [answered, done = std::move(done)](bool timed_out) {
            if (std::exchange(*answered, true))
                return;
            done(timed_out);
        };
        QObject::connect(job, &QKeychain::Job::finished, context, [finish] { finish(false); });
        QTimer::singleShot(job_timeout_ms, context, [finish] { finish(true); });
        job->start();
    }

} // namespace

CredentialStore::CredentialStore(QObject* parent)
    : QObject(parent)
{
}

void CredentialStore::read(std::function<void(std::optional<QString>)> done)
{
    if (m_store_silent)
        return done(m_memory);
    auto* job = new QKeychain::ReadPasswordJob(service_name(), this);
    job->setAutoDelete(true);
    job->setKey(QString::fromLatin1(entry_key));
    run_job(job, this, [this, job, done = std::move(done)](bool timed_out) {
        m_store_silent = m_store_silent || timed_out;
        if (!timed_out && job->error() == QKeychain::NoError)
            done(job->textData());
        else
            done(m_memory);
    });
}

void CredentialStore::write(QString value, std::function<void(CredentialWrite)> done)
{
    if (m_store_silent) {
        m_memory = value;
        return done({ false,
            QStringLiteral("No credential store could be reached (it did not answer); the sign-in is kept in "
                           "memory until the app closes.") });
    }
    auto* job = new QKeychain::WritePasswordJob(service_name(), this);
    job->setAutoDelete(true);
    job->setKey(QString::fromLatin1(entry_key));
    job->setTextData(value);
    run_job(job, this, [this, job, value, done = std::move(done)](bool timed_out) {
        m_store_silent = m_store_silent || timed_out;
        if (!timed_out && job->error() == QKeychain::NoError) {
            m_memory.reset();
            done({ true, {} });
            return;
        }
        m_memory = value;
        auto const reason = timed_out ? QStringLiteral("it did not answer") : job->errorString();
        done({ false,
            QStringLiteral("No credential store could be reached (%1); the sign-in is kept in memory until "
                           "the app closes.")
                .arg(reason) });
    });
}

void CredentialStore::remove(std::function<void(std::optional<QString> failure)> done)
{
    m_memory.reset();
    if (m_store_silent)
        return done(std::nullopt);
    auto* job = new QKeychain::DeletePasswordJob(service_name(), this);
    job->setAutoDelete(true);
    job->setKey(QString::fromLatin1(entry_key));
    run_job(job, this, [this, job, done = std::move(done)](bool timed_out) {
        m_store_silent = m_store_silent || timed_out;
        // A store that answered and kept the entry would sign the next start straight back in: say so.
        // One that cannot be reached (no session bus, no answer) held nothing of this run.
        auto const error = timed_out ? QKeychain::NoError : job->error();
        if (error == QKeychain::CouldNotDeleteEntry || error == QKeychain::AccessDenied
            || error == QKeychain::AccessDeniedByUser)
            return done(job->errorString());
        done(std::nullopt);
    });
}

} // namespace lumedrix
