#pragma once
// Incremental reader of HTTP/1.x requests over http-parser. Bytes are fed as they arrive; the
// reader stops after each request head and after each complete request, so its owner decides
// when the body and the next request may be read. It enforces the size limits: a head above
// its limit fails with 431, a body above its limit (declared or counted) with 413, anything
// the parser refuses with 400; body bytes that its owner has no room for fail with 503. Once
// failed it reads nothing more.
#include <QByteArray>
#include <QHash>
#include <cstddef>
#include <functional>
#include <memory>

struct http_parser;
struct http_parser_settings;

namespace tarvex::http {

// The head of one request as it came in.
struct HttpRequestHead {
    QByteArray method; // "GET", "POST", ...
    QByteArray target; // the request target as sent ("/api/stats?x=1", "*", ...)
    QHash<QByteArray, QByteArray> headers; // lower-case names; repeated fields joined by ", "
    int versionMajor = 1;
    int versionMinor = 1;
    // The client lets the connection carry another request (HTTP/1.1 without "close").
    bool keepAlive = false;
    // The client asked to switch protocols (Upgrade, CONNECT); we never do.
    bool upgrade = false;
    bool hasBody = false;       // a Content-Length above 0 or a chunked body follows
    qint64 contentLength = 0;   // the declared length; 0 for a chunked body or none
    bool expectsContinue = false; // HTTP/1.1 "expect: 100-continue" with a body to come
};

class HttpRequestParser {
public:
    enum class Event {
        NeedMoreData,    // everything given was read; nothing complete yet
        HeadReady,       // a request head is complete: take it with head()
        MessageComplete, // the request (body included) is complete
        Failed,          // the request cannot be read: answer failureStatus() and close
    };

    // Body bytes are handed to this as they are read; false when there is no room to hold
    // them, which fails the request with 503.
    using BodySink = std::function<bool(const char* data, size_t length)>;

    HttpRequestParser(qint64 maxHeadBytes, qint64 maxBodyBytes);
    ~HttpRequestParser();
    HttpRequestParser(const HttpRequestParser&) = delete;
    HttpRequestParser& operator=(const HttpRequestParser&) = delete;

    // Reads from data until the next event; *consumed tells how much was taken. Bytes after an
    // event are left for the next call.
    Event feed(const char* data, size_t length, size_t* consumed);

    const HttpRequestHead& head() const { return head_; }
    void setBodySink(BodySink sink) { bodySink_ = std::move(sink); }

    // True between the first byte of a request and its completion.
    bool inMessage() const { return inMessage_; }
    // True until the head of the request being read is complete: the next bytes fed, empty
    // lines before a request line included, belong to a head.
    bool readingHead() const { return !headDone_; }

    // After Failed: 400, 413, 431 or 503, and why, for the log.
    int failureStatus() const { return failureStatus_; }
    const QByteArray& failureReason() const { return failureReason_; }

private:
    static const http_parser_settings& callbacks();
    static int onMessageBegin(http_parser* p);
    static int onUrl(http_parser* p, const char* at, size_t length);
    static int onHeaderField(http_parser* p, const char* at, size_t length);
    static int onHeaderValue(http_parser* p, const char* at, size_t length);
    static int onHeadersComplete(http_parser* p);
    static int onBody(http_parser* p, const char* at, size_t length);
    static int onMessageComplete(http_parser* p);

    void storeHeader();
    Event fail(int status, const QByteArray& reason);
    Event checkHead();

    std::unique_ptr<http_parser> parser_;
    const qint64 maxHeadBytes_;
    const qint64 maxBodyBytes_;
    HttpRequestHead head_;
    QByteArray field_;
    QByteArray value_;
    bool valuePending_ = false;
    bool inMessage_ = false;
    bool headDone_ = false;
    bool bodyTooLarge_ = false;
    bool bodyRefused_ = false;
    quint64 declaredLength_ = 0;
    qint64 headBytes_ = 0;
    qint64 bodyBytes_ = 0;
    Event pausedAt_ = Event::NeedMoreData;
    BodySink bodySink_;
    int failureStatus_ = 0;
    QByteArray failureReason_;
};

} // namespace tarvex::http
