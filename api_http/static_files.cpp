#include "static_files.h"

#include <QFile>
#include <QFileInfo>

#include "http_exception.h"
#include "http_request.h"

namespace tarvex::http {

namespace {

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

} // namespace

tarvex::Promise<HttpResult> HomeHandler::handle(HttpRequest& request, const QString& uiDir)
{
    const QString method = request.methodString();
    if (method == QLatin1String("POST"))
        throw http_exception("method not found ", 404);
    if (method != QLatin1String("GET"))
        throw http_exception("method not found", 404);

    const QString name = requestedName(request);
    auto file = std::make_shared<QFile>(servedFile(uiDir, name));
    if (!file->open(QIODevice::ReadOnly))
        notFound();
    HttpResult result;
    const QString type = contentTypeOf(name);
    if (!type.isEmpty())
        result.headers.emplace(QStringLiteral("content-type"), type);
    result.bodyFile = std::move(file);
    return tarvex::Promise<HttpResult>::resolved(std::move(result));
}

} // namespace tarvex::http
