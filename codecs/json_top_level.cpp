#include "json_top_level.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include "json_duplicate_keys.h"

namespace codec_json {

namespace {

class TopLevel {
public:
    explicit TopLevel(const QByteArray& json)
        : p_(json.constData()), end_(json.constData() + json.size())
    {
    }

    // The top level with every nested value as null; nothing when it cannot be followed.
    std::optional<QByteArray> flattened()
    {
        skipByteOrderMark();
        skipSpace();
        if (!take('{'))
            return std::nullopt;
        QByteArray out("{");
        skipSpace();
        if (take('}'))
            return out + '}';
        for (;;) {
            const char* key = p_;
            if (!skipString())
                return std::nullopt;
            out.append(key, int(p_ - key));
            skipSpace();
            if (!take(':'))
                return std::nullopt;
            out += ':';
            skipSpace();
            if (!copyValue(out))
                return std::nullopt;
            skipSpace();
            if (take('}'))
                return out + '}';
            if (!take(','))
                return std::nullopt;
            out += ',';
            skipSpace();
        }
    }

private:
    bool take(char c)
    {
        if (p_ == end_ || *p_ != c)
            return false;
        ++p_;
        return true;
    }

    void skipByteOrderMark()
    {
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

std::optional<QJsonObject> plainTopLevelMembers(const QByteArray& json)
{
    const std::optional<QByteArray> flat = TopLevel(json).flattened();
    if (!flat)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = parseJson(*flat, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

} // namespace codec_json
