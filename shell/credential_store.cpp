#include "shell/credential_store.h"

#include "app/build_config.h"

#include <qt6keychain/keychain.h>

namespace lumedrix {

namespace {

constexpr char const* entry_key = "lumedrix_token";

QString service_name()
{
    return QString::fromLatin1(build_config::bundle_identifier);
}

} // namespace

CredentialStore::CredentialStore(QObject* parent)
    : QObject(parent)
{
}

void CredentialStore::read(std::function<void(std::optional<QString>)> done)
{
    auto* job = new QKeychain::ReadPasswordJob(service_name(), this);
    job->setAutoDelete(true);
    job->setKey(QString::fromLatin1(entry_key));
    connect(job, &QKeychain::Job::finished, this, [this, job, done = std::move(done)] {
        if (job->error() == QKeychain::NoError)
            done(job->textData());
        else
            done(m_memory);
    });
    job->start();
}

void CredentialStore::write(QString value, std::function<void(CredentialWrite)> done)
{
    auto* job = new QKeychain::WritePasswordJob(service_name(), this);
    job->setAutoDelete(true);
    job->setKey(QString::fromLatin1(entry_key));
    job->setTextData(value);
    connect(job, &QKeychain::Job::finished, this, [this, job, value, done = std::move(done)] {
        if (job->error() == QKeychain::NoError) {
            m_memory.reset();
            done({ true, {} });
            return;
        }
        m_memory = value;
        done({ false,
            QStringLiteral("No credential store could be reached (%1); the sign-in is kept in memory until the app closes.")
                .arg(job->errorString()) });
    });
    job->start();
}

void CredentialStore::remove(std::function<void()> done)
{
    m_memory.reset();
    auto* job = new QKeychain::DeletePasswordJob(service_name(), this);
    job->setAutoDelete(true);
    job->setKey(QString::fromLatin1(entry_key));
    connect(job, &QKeychain::Job::finished, this, [done = std::move(done)] { done(); });
    job->start();
}

} // namespace lumedrix
