#include "shell/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumedrix {

namespace {

constexpr char request_line[] = "activate\n";
constexpr char answer_line[] = "ok\n";
constexpr std::chrono::milliseconds peer_time_limit { 2000 };

QString instance_name(QString const& data_dir)
{
    // The data directory is what must not be shared; its hash keeps the name short (socket paths are
    // limited to about a hundred bytes).
    auto const key = QDir(data_dir).absolutePath().toUtf8();
    return QStringLiteral("lumedrix-")
        + QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16));
}

// A directory private to this user (it may be reached through a link).
bool is_private_dir(QString const& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode)
        && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// A socket of this user's, itself and not through a link.
bool is_my_socket(QString const& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode)
        && info.st_uid == ::geteuid();
}

bool peer_is_me(QLocalSocket const& socket)
{
#if defined(SO_PEERCRED)
    ucred credentials {};
    socklen_t length = sizeof credentials;
    return ::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0
        && credentials.uid == ::geteuid();
#else
    uid_t uid = 0;
    gid_t gid = 0;
    return ::getpeereid(int(socket.socketDescriptor()), &uid, &gid) == 0 && uid == ::geteuid();
#endif
}

} // namespace

SingleInstance::SingleInstance(QString const& runtime_dir, QString const& data_dir, QObject* parent)
    : QObject(parent)
    , m_runtime_dir(runtime_dir)
    , m_socket_path(runtime_dir + QLatin1Char('/') + instance_name(data_dir) + QStringLiteral(".socket"))
    , m_lock_path(runtime_dir + QLatin1Char('/') + instance_name(data_dir) + QStringLiteral(".lock"))
{
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::on_connection);
}

std::expected<SingleInstance::Claim, SingleInstance::ClaimError> SingleInstance::claim(std::chrono::milliseconds bound)
{
    if (m_runtime_dir.isEmpty() || !is_private_dir(m_runtime_dir))
        return std::unexpected(ClaimError { false,
            "the runtime directory " + m_runtime_dir.toStdString() + " is missing or not private to this user" });

    auto lock = InstanceLock::try_acquire(QFile::encodeName(m_lock_path).toStdString());
    if (lock) {
        m_lock.emplace(std::move(*lock));
        // A socket left by a run that crashed.
        QLocalServer::removeServer(m_socket_path);
        m_server.setSocketOptions(QLocalServer::UserAccessOption);
        if (!m_server.listen(m_socket_path))
            return std::unexpected(ClaimError { false, "cannot listen on " + m_socket_path.toStdString() + ": "
                    + m_server.errorString().toStdString() });
        // Read and write for the owner, nothing else (the directory already keeps others out).
        QFile::setPermissions(m_socket_path, QFile::ReadOwner | QFile::WriteOwner);
        return Claim::Primary;
    }
    if (!lock.error().held)
        return std::unexpected(ClaimError { false, "cannot take the instance lock: " + lock.error().message });

    // Another instance holds the lock; it may not be listening yet.
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        auto const left = bound - std::chrono::milliseconds(elapsed.elapsed());
        if (left <= std::chrono::milliseconds::zero())
            break;
        if (hand_over(left))
            return Claim::HandedOver;
        QThread::msleep(100);
    }
    return std::unexpected(ClaimError { true, "another instance is running but did not answer" });
}

bool SingleInstance::hand_over(std::chrono::milliseconds bound) const
{
    if (!is_my_socket(m_socket_path))
        return false;
    QLocalSocket socket;
    int const msecs = int(bound.count());
    socket.connectToServer(m_socket_path);
    if (!socket.waitForConnected(msecs))
        return false;
    socket.write(request_line);
    if (!socket.waitForBytesWritten(msecs))
        return false;
    QByteArray answer;
    while (!answer.contains('\n') && answer.size() < 16 && socket.waitForReadyRead(msecs))
        answer += socket.read(16 - answer.size());
    return answer == answer_line;
}

void SingleInstance::on_connection()
{
    while (auto* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        if (!peer_is_me(*socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A peer that says nothing useful, or too much, is dropped; none may hold the socket for long.
        QTimer::singleShot(peer_time_limit, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            auto const line = socket->peek(sizeof request_line);
            if (line.size() < qsizetype(sizeof request_line - 1) && !line.contains('\n'))
                return;
            if (line.startsWith(request_line)) {
                socket->write(answer_line);
                socket->flush();
                socket->disconnectFromServer();
                Q_EMIT activation_requested();
            } else {
                socket->abort();
            }
        });
    }
}

} // namespace lumedrix
