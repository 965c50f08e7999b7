/*
 * Reads the outer members of a JSON object without building what is nested in them. A byte scanner
 * copies the text, writing null for nested objects and arrays, and parseJson() then reads the
 * shortened copy. One entry point drops all nested values; the other keeps "data" as an object,
 * flattened in its turn, with an "api_key" array inside it whole. The scanner only follows
 * structure and leaves the checking of copied values to parseJson(); a failure in either stage
 * gives nothing.
 */
#include "json_top_level.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include "json_duplicate_keys.h"

namespace codec_json {

namespace {

// A cursor over the caller's bytes, which must outlive it. The cursor only moves forward, so an
// instance serves one flattened() call.
class TopLevel {
public:
    // What a nested member keeps: the request's "data" object one level down, its "api_key"
    // whole; any other nested value is null.
    enum class Nested { none, request_head, data };

    explicit TopLevel(const QByteArray& json)
        : p_(json.constData()), end_(json.constData() + json.size())
    {
    }

    // The top level with every nested value as null (but what `keep` keeps); nothing when it
    // cannot be followed.
    std::optional<QByteArray> flattened(Nested keep = Nested::none)
    {
        skipByteOrderMark();
        skipSpace();
        QByteArray out;
        if (!flattenObject(out, keep))
            return std::nullopt;
        return out;
    }

private:
    // Turns {"a":[1,2],"b":3} into {"a":null,"b":3}. It recurses at most once, from request_head
    // into data, so deep nesting in the input costs no stack.
    bool flattenObject(QByteArray& out, Nested keep)
    {
        if (!take('{'))
            return false;
        out += '{';
        skipSpace();
        if (take('}')) {
            out += '}';
            return true;
        }
        for (;;) {
            const char* key = p_;
            if (!skipString())
                return false;
            // A view of the key without a copy. Its quotes are included and its escapes left as
            // written, which is why the names below are compared with their quotes.
            const QByteArray name = QByteArray::fromRawData(key, int(p_ - key));
            out.append(key, int(p_ - key));
            skipSpace();
            if (!take(':'))
                return false;
            out += ':';
            skipSpace();
            bool copied = false;
            // Only an object is descended into. A "data" that is an array becomes null in
            // copyValue(), and a plain value is copied.
            if (keep == Nested::request_head && name == "\"data\"" && p_ != end_ && *p_ == '{') {
                if (!flattenObject(out, Nested::data))
                    return false;
                copied = true;
            } else if (keep == Nested::data && name == "\"api_key\"" && p_ != end_ && *p_ == '[') {
                const char* begin = p_;
                if (!skipNested())
                    return false;
                out.append(begin, int(p_ - begin));
                copied = true;
            }
            if (!copied && !copyValue(out))
                return false;
            skipSpace();
            if (take('}')) {
                out += '}';
                return true;
            }
            // After a comma the loop demands another key, so {"a":1,} fails in skipString().
            if (!take(','))
                return false;
            out += ',';
            skipSpace();
        }
    }

    bool take(char c)
    {
        if (p_ == end_ || *p_ != c)
            return false;
        ++p_;
        return true;
    }

    void skipByteOrderMark()
    {
        // Plain char may be signed, and a negative value would never equal 0xEF, hence the casts.
        if (end_ - p_ >= 3 && uchar(p_[0]) == 0xEF && uchar(p_[1]) == 0xBB && uchar(p_[2]) == 0xBF)
            p_ += 3;
    }

    void skipSpace()
    {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }

    // A string from its opening quote to just past its closing one.
    bool skipString()
    {
        if (!take('"'))
            return false;
        while (p_ != end_) {
            const char c = *p_++;
            if (c == '"')
                return true;
            // The byte after a backslash is stepped over unread, so an escaped quote does not end
            // the string.
            if (c == '\\') {
                if (p_ == end_)
                    return false;
                ++p_;
            }
        }
        return false;
    }

    // An object or array from its opening bracket to just past its closing one, counting
    // brackets outside strings.
    bool skipNested()
    {
        // Both bracket kinds share one count. In [{"a":"]"}] it goes 1, 2, 1, 0; the bracket
        // inside the string is skipped.
        long depth = 0;
        while (p_ != end_) {
            const char c = *p_;
            if (c == '"') {
                if (!skipString())
                    return false;
                continue;
            }
            ++p_;
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return true;
        }
        return false;
    }

    bool copyValue(QByteArray& out)
    {
        if (p_ == end_)
            return false;
        if (*p_ == '{' || *p_ == '[') {
            out += "null";
            return skipNested();
        }
        const char* begin = p_;
        if (*p_ == '"') {
            if (!skipString())
                return false;
        } else {
            // A number or literal runs to a comma, closing brace or blank, unchecked: tru is
            // copied as it is and parseJson() refuses it.
            while (p_ != end_ && *p_ != ',' && *p_ != '}' && *p_ != ' ' && *p_ != '\t' && *p_ != '\n' &&
                   *p_ != '\r')
                ++p_;
            if (p_ == begin)
                return false;
        }
        out.append(begin, int(p_ - begin));
        return true;
    }

    const char* p_;
    const char* const end_;
};

} // namespace

namespace {

std::optional<QJsonObject> flattenedObject(const QByteArray& json, TopLevel::Nested keep)
{
    const std::optional<QByteArray> flat = TopLevel(json).flattened(keep);
    if (!flat)
        return std::nullopt;
    QJsonParseError error;
    // Repeated keys were all copied in order, so parseJson() still lets the last one win.
    const QJsonDocument doc = parseJson(*flat, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

} // namespace

std::optional<QJsonObject> plainTopLevelMembers(const QByteArray& json)
{
    return flattenedObject(json, TopLevel::Nested::none);
}

std::optional<QJsonObject> requestHead(const QByteArray& json)
{
    return flattenedObject(json, TopLevel::Nested::request_head);
}

} // namespace codec_json
