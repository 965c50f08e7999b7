#include "client_error.h"

#include <QRegularExpression>

#include "exceptions.h"
#include "logger.h"
#include "promise_errors.h"

namespace client_error {

QString without_server_paths(const QString& text)
{
    // A path begins at the text's start or after a space, ( " ' = > or [ (never after "<": the
    // closing tags of a statement's failure), and ends before a space, a quote, a bracket, a
    // comma, a semicolon or a colon; its last part stays.
    static const QRegularExpression path(
        QStringLiteral("(^|[\\s(\"'=>\\[])/(?:[^\\s\"'()<>\\[\\],;:]*/)?([^\\s\"'()<>\\[\\],;:/]+)"));
    QString cut = text;
    cut.replace(path, QStringLiteral("\\1\\2"));
    return cut;
}

namespace {

// An access refusal loses its text on its way across threads (exceptions.h); an answer never
// goes out empty.
QString never_empty(const QString& text, const std::exception_ptr& error)
{
    if (!text.isEmpty())
        return text;
    try {
        std::rethrow_exception(error);
    } catch (const not_authorized&) {
        return QStringLiteral("Not authorized");
    } catch (...) {
    }
    return QStringLiteral("The command failed without a reason");
}

} // namespace

QString text_of(const std::exception_ptr& error)
{
    const QString text = never_empty(QString::fromStdString(tarvex::exception_text(error)), error);
    const QString answered = without_server_paths(text);
    if (answered != text)
        log_operator(_logger(), WARNING) << "A command failed: " << text
                                         << " (its answer leaves out the server's paths)";
    return answered;
}

} // namespace client_error
