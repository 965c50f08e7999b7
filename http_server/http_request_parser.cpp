/*
 * Wraps http-parser's callback interface in a pull-style loop. Each feed() runs the parser over
 * the given bytes, and the static callbacks gather the head into head_ and pass body pieces to the
 * sink. They halt the parser by pausing it at the end of a head and of a message, or by returning
 * an error from onBody. feed() then turns the parser's error state, pausedAt_ and the body flags
 * into one event. The caller must feed the unconsumed bytes again after each event, and a failure
 * is final.
 */
#include "http_request_parser.h"

#include <http_parser.h>

#include <cstdint>
#include <mutex>

namespace tarvex::http {

namespace {

// The parser's own head limit is one number for the whole process; ours is per server and
// counted by the reader, so the parser's is lifted once, out of the way.
void liftParserHeadLimit()
{
    // The parser's limit is a process-wide global, so call_once keeps parsers constructed on
    // different threads from writing it at the same time.
    static std::once_flag once;
    std::call_once(once, [] { http_parser_set_max_header_size(UINT32_MAX); });
}

} // namespace

HttpRequestParser::HttpRequestParser(qint64 maxHeadBytes, qint64 maxBodyBytes)
    : parser_(std::make_unique<http_parser>()), maxHeadBytes_(maxHeadBytes), maxBodyBytes_(maxBodyBytes)
{
    liftParserHeadLimit();
    http_parser_init(parser_.get(), HTTP_REQUEST);
    // The callbacks are static and find their object through this pointer, so the object must stay
    // at its address.
    parser_->data = this;
}

// Defined here because the header only forward-declares http_parser, and unique_ptr needs the
// complete type to delete it.
HttpRequestParser::~HttpRequestParser() = default;

HttpRequestParser::Event HttpRequestParser::feed(const char* data, size_t length, size_t* consumed)
{
    *consumed = 0;
    if (failureStatus_ != 0)
        return Event::Failed;

    // Sampled before the parser runs, since the callbacks change headDone_ during the call.
    const bool readingHead = !headDone_; // the head is counted here, the body in onBody
    const size_t taken = http_parser_execute(parser_.get(), &callbacks(), data, length);
    *consumed = taken;
    if (readingHead)
        headBytes_ += static_cast<qint64>(taken);

    const auto error = HTTP_PARSER_ERRNO(parser_.get());
    if (error == HPE_PAUSED) {
        // Without lifting the pause, the next http_parser_execute() would take nothing. For "GET /
        // HTTP/1.1" and an empty line, 18 bytes, the first call consumes 17 and counts 18; the
        // second takes the last LF and reports MessageComplete.
        http_parser_pause(parser_.get(), 0);
        if (pausedAt_ == Event::MessageComplete)
            return Event::MessageComplete;
        // The parser stops on the head's last byte (its final LF) and reads it on resuming.
        headBytes_ += 1;
        return checkHead();
    }
    // Both body flags are tested before the general error: onBody's non-zero return also sets a
    // parser error, which would otherwise be answered 400.
    if (bodyTooLarge_)
        return fail(413, "body above " + QByteArray::number(maxBodyBytes_) + " bytes");
    if (bodyRefused_)
        return fail(503, "no room to hold the body once it reached " + QByteArray::number(bodyBytes_) + " bytes");
    if (error == HPE_HEADER_OVERFLOW)
        return fail(431, "head above " + QByteArray::number(maxHeadBytes_) + " bytes");
    if (error != HPE_OK)
        return fail(400, http_errno_description(error));
    // Fails an unfinished head as soon as it passes the limit, without waiting for its end.
    if (readingHead && headBytes_ > maxHeadBytes_)
        return fail(431, "head above " + QByteArray::number(maxHeadBytes_) + " bytes");
    if (taken < length) // the parser stops early only where it would hand the stream over
        return fail(400, "unexpected end of request");
    return Event::NeedMoreData;
}

HttpRequestParser::Event HttpRequestParser::checkHead()
{
    if (headBytes_ > maxHeadBytes_)
        return fail(431, "head above " + QByteArray::number(maxHeadBytes_) + " bytes");
    // Compares the unclamped unsigned length; a body of exactly the limit passes.
    if (declaredLength_ > static_cast<quint64>(maxBodyBytes_))
        return fail(413, "declared body of " + QByteArray::number(declaredLength_) + " bytes above "
                             + QByteArray::number(maxBodyBytes_));
    return Event::HeadReady;
}

HttpRequestParser::Event HttpRequestParser::fail(int status, const QByteArray& reason)
{
    failureStatus_ = status;
    failureReason_ = reason;
    return Event::Failed;
}

void HttpRequestParser::storeHeader()
{
    // A request without header fields has nothing to store when its head ends.
    if (field_.isEmpty() && !valuePending_)
        return;
    const QByteArray name = field_.toLower();
    const QByteArray value = value_.trimmed();
    auto found = head_.headers.find(name);
    if (found == head_.headers.end())
        head_.headers.insert(name, value);
    else
        found.value() += ", " + value;
    field_.clear();
    value_.clear();
    valuePending_ = false;
}

// headBytes_ is not reset here: empty lines before the request line reach the parser before this
// callback and count towards the head.
int HttpRequestParser::onMessageBegin(http_parser* p)
{
    auto* self = static_cast<HttpRequestParser*>(p->data);
    self->head_ = HttpRequestHead();
    self->field_.clear();
    self->value_.clear();
    self->valuePending_ = false;
    self->inMessage_ = true;
    self->declaredLength_ = 0;
    self->bodyBytes_ = 0;
    return 0;
}

int HttpRequestParser::onUrl(http_parser* p, const char* at, size_t length)
{
    static_cast<HttpRequestParser*>(p->data)->head_.target.append(at, static_cast<int>(length));
    return 0;
}

int HttpRequestParser::onHeaderField(http_parser* p, const char* at, size_t length)
{
    auto* self = static_cast<HttpRequestParser*>(p->data);
    // Names and values may arrive in several pieces. A name piece following a value starts a new
    // field, so the finished pair is stored first; the last pair is stored by onHeadersComplete.
    if (self->valuePending_)
        self->storeHeader();
    self->field_.append(at, static_cast<int>(length));
    return 0;
}

int HttpRequestParser::onHeaderValue(http_parser* p, const char* at, size_t length)
{
    auto* self = static_cast<HttpRequestParser*>(p->data);
    // Set even for a zero-length piece, so a field with an empty value is still stored.
    self->valuePending_ = true;
    self->value_.append(at, static_cast<int>(length));
    return 0;
}

int HttpRequestParser::onHeadersComplete(http_parser* p)
{
    auto* self = static_cast<HttpRequestParser*>(p->data);
    self->storeHeader();
    HttpRequestHead& head = self->head_;
    head.method = http_method_str(static_cast<http_method>(p->method));
    head.versionMajor = p->http_major;
    head.versionMinor = p->http_minor;
    head.keepAlive = http_should_keep_alive(p) != 0;
    head.upgrade = p->upgrade != 0;
    // Without a Content-Length, http-parser leaves content_length at its largest value, so the
    // flag decides; otherwise a plain GET would fail as too large.
    self->declaredLength_ = (p->flags & F_CONTENTLENGTH) ? p->content_length : 0;
    head.contentLength = static_cast<qint64>(qMin<quint64>(self->declaredLength_, INT64_MAX));
    head.hasBody = (p->flags & F_CHUNKED) || self->declaredLength_ > 0;
    const bool http11 = p->http_major > 1 || (p->http_major == 1 && p->http_minor >= 1);
    head.expectsContinue = http11 && head.hasBody
        && head.headers.value(QByteArrayLiteral("expect")).toLower() == "100-continue";
    self->headDone_ = true;
    self->pausedAt_ = Event::HeadReady;
    http_parser_pause(p, 1);
    return 0;
}

int HttpRequestParser::onBody(http_parser* p, const char* at, size_t length)
{
    auto* self = static_cast<HttpRequestParser*>(p->data);
    self->bodyBytes_ += static_cast<qint64>(length);
    // Counted before the sink sees the piece. With a limit of 10 and 8 bytes read, a piece of 4
    // makes 12 and is never handed on. This is what bounds chunked bodies, which declare no
    // length.
    if (self->bodyBytes_ > self->maxBodyBytes_) {
        self->bodyTooLarge_ = true;
        return 1;
    }
    if (self->bodySink_ && !self->bodySink_(at, length)) {
        self->bodyRefused_ = true;
        return 1;
    }
    return 0;
}

int HttpRequestParser::onMessageComplete(http_parser* p)
{
    auto* self = static_cast<HttpRequestParser*>(p->data);
    self->inMessage_ = false;
    // Head counting starts afresh for the next request. The LF ending a bodyless request is not
    // counted again, because feed() sampled headDone_ before this ran.
    self->headDone_ = false;
    self->headBytes_ = 0;
    self->pausedAt_ = Event::MessageComplete;
    http_parser_pause(p, 1);
    return 0;
}

const http_parser_settings& HttpRequestParser::callbacks()
{
    static const http_parser_settings settings = [] {
        http_parser_settings s;
        // Clears every hook, so those not assigned below stay null and are skipped by the parser.
        http_parser_settings_init(&s);
        s.on_message_begin = &HttpRequestParser::onMessageBegin;
        s.on_url = &HttpRequestParser::onUrl;
        s.on_header_field = &HttpRequestParser::onHeaderField;
        s.on_header_value = &HttpRequestParser::onHeaderValue;
        s.on_headers_complete = &HttpRequestParser::onHeadersComplete;
        s.on_body = &HttpRequestParser::onBody;
        s.on_message_complete = &HttpRequestParser::onMessageComplete;
        return s;
    }();
    return settings;
}

} // namespace tarvex::http
