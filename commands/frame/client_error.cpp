#include "client_error.h"

#include <QRegularExpression>

#include "commit_refused.h"
#include "commit_unknown.h"
#include "engine_access.h"
#include "exceptions.h"
#include "fair_pool.h"
#include "instance_rule.h"
#include "logger.h"
#include "promise_errors.h"
#include "reply_room.h"
#include "request_refused.h"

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

answer told(kind k, const char* text)
{
    return {k, QString::fromUtf8(text)};
}

// The statement may be SQL with the values it was given: only the storage engine's reason
// goes out.
answer storage_failed(const db_general_error& e)
{
    const QString reason = e.driver_text().trimmed();
    return {kind::server_fault,
            reason.isEmpty() ? QStringLiteral("Storage failed") : QStringLiteral("Storage failed: ") + reason};
}

answer classified(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const request_refused& e) {
        return told(kind::bad_request, e.what());
    } catch (const not_authorized& e) {
        return told(kind::not_authorized, e.what());
    } catch (const no_api_key_in_db& e) {
        return told(kind::not_authorized, e.what());
    } catch (const no_dev_in_db& e) {
        return told(kind::not_found, e.what());
    } catch (const no_bs_in_db& e) {
        return told(kind::not_found, e.what());
    } catch (const not_stored& e) {
        return told(kind::not_found, e.what());
    } catch (const already_exists& e) {
        return told(kind::already_exists, e.what());
    } catch (const served_elsewhere& e) {
        return told(kind::misdirected, e.what());
    } catch (const tarvex::promise_timeout_error&) {
        return told(kind::timed_out, "Task execution timeout");
    } catch (const tarvex::no_room_to_wait& e) {
        return told(kind::unavailable, e.what());
    } catch (const no_room_now& e) {
        return told(kind::unavailable, e.what());
    } catch (const reply_room_full& e) {
        return told(kind::unavailable, e.what());
    } catch (const engine_unavailable& e) {
        return told(kind::unavailable, e.what());
    } catch (const commit_refused& e) {
        return told(kind::unavailable, e.what());
    } catch (const commit_unknown& e) {
        return told(kind::outcome_unknown, e.what());
    } catch (const db_general_error& e) {
        return storage_failed(e);
    } catch (const std::exception& e) {
        return told(kind::server_fault, e.what());
    } catch (...) {
    }
    return told(kind::server_fault, std::exception().what());
}

// An answer never goes out empty.
QString never_empty(const answer& a)
{
    if (!a.text.isEmpty())
        return a.text;
    if (a.kind == kind::not_authorized)
        return QStringLiteral("Not authorized");
    return QStringLiteral("The command failed without a reason");
}

// A text the error has of its own (not the standard library's stand-in for none).
bool has_own_text(const std::string& text)
{
    return !text.empty() && text != std::exception().what();
}

} // namespace

answer answer_to(const std::exception_ptr& error)
{
    answer a = classified(error);
    a.text = without_server_paths(never_empty(a));
    const std::string whole = tarvex::exception_text(error);
    if (has_own_text(whole) && a.text != QString::fromStdString(whole))
        log_operator(_logger(), WARNING) << "A command failed: " << QString::fromStdString(whole)
                                         << " (its client reads \"" << a.text << "\")";
    return a;
}

QString text_of(const std::exception_ptr& error)
{
    return answer_to(error).text;
}

} // namespace client_error
