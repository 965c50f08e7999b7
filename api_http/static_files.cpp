#include "static_files.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>

#include "http_exception.h"
#include "http_request.h"
#include "piece_file.h"

namespace tarvex::http {

namespace {

// A file up to this size goes out of the request whole (one piece of a larger one).
constexpr qint64 kWholeBytes = 64 * 1024;

[[noreturn]] void notFound()
{
    throw http_exception("File not found", 404);
}

// The name under the directory that the request asks for.
QString requestedName(const HttpRequest& request)
{
    QString name = request.url().path(QUrl::FullyDecoded).mid(1); // without the leading "/"
    if (name.contains(QLatin1String("..")) || name.contains(QChar(0)))
        notFound();
    if (name.isEmpty())
        name = QStringLiteral("index.html");
    return name;
}

// The file's canonical path, when it is a regular readable file inside the directory.
QString servedFile(const QString& uiDir, const QString& name)
{
    const QString base = QFileInfo(uiDir).canonicalFilePath();
    if (base.isEmpty())
        notFound();
    const QFileInfo file(uiDir + QLatin1Char('/') + name);
    const QString canonical = file.canonicalFilePath(); // empty when nothing is there
    if (canonical.isEmpty() || !canonical.startsWith(base + QLatin1Char('/')))
        notFound();
    const QFileInfo target(canonical);
    if (!target.isFile() || !target.isReadable())
        notFound();
    return canonical;
}

QString contentTypeOf(const QString& name)
{
    const QString suffix = QFileInfo(name).completeSuffix();
    if (suffix == QLatin1String("js"))
        return QStringLiteral("application/javascript");
    if (suffix == QLatin1String("html"))
        return QStringLiteral("text/html");
    return QString();
}

// Opened once to see that it can be: a file that exists is never answered 404 for want of a
// descriptor. A small one is read whole now; a large one is read a piece at a time later, each
// piece opening it anew, so a slow download holds no descriptor but its socket.
void setBody(HttpResult& result, const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE)
            throw http_exception("No room now: no descriptor free to open the file, try again later", 503);
        notFound();
    }
    QFile file;
    file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    if (file.size() <= kWholeBytes)
        result.body = file.readAll();
    else
        result.bodyFile = std::make_shared<PieceFile>(path, fd);
}

} // namespace

tarvex::Promise<HttpResult> HomeHandler::handle(HttpRequest& request, const QString& uiDir)
{
    const QString method = request.methodString();
    if (method == QLatin1String("POST"))
        throw http_exception("method not found ", 404);
    if (method != QLatin1String("GET"))
        throw http_exception("method not found", 404);

    const QString name = requestedName(request);
    HttpResult result;
    setBody(result, servedFile(uiDir, name));
    const QString type = contentTypeOf(name);
    if (!type.isEmpty())
        result.headers.emplace(QStringLiteral("content-type"), type);
    return tarvex::Promise<HttpResult>::resolved(std::move(result));
}

} // namespace tarvex::http
