#include "client_error.h"

#include <QRegularExpression>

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

QString text_of(const std::exception_ptr& error)
{
    const QString text = QString::fromStdString(tarvex::exception_text(error));
    const QString answered = without_server_paths(text);
    if (answered != text)
        log_operator(_logger(), WARNING) << "A command failed: " << text
                                         << " (its answer leaves out the server's paths)";
    return answered;
}

} // namespace client_error
