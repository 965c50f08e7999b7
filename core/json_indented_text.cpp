#include "json_indented_text.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr int kIndentBlanks = 4;

// The bytes that the indented form writes otherwise than the compact one; every other byte,
// outside strings too (digits, signs, true, false, null), goes out as it is.
constexpr std::array<bool, 256> structuralBytes()
{
    std::array<bool, 256> t{};
    for (unsigned char c : {'"', '{', '}', '[', ']', ',', ':'})
        t[c] = true;
    return t;
}
constexpr std::array<bool, 256> kStructural = structuralBytes();

// The byte after a string's closing quote, `in` just past its opening one: an escaped quote
// does not end it. The writer and the measure read strings by this one rule, so they agree.
const char* afterString(const char* in, const char* const end)
{
    while (in != end) {
        const char c = *in++;
        if (c == '\\' && in != end)
            ++in;
        else if (c == '"')
            break;
    }
    return in;
}

class indenter {
public:
    // `room`: the bytes made at once; more is made as it is needed.
    indenter(const QByteArray& compact, qint64 room) : in_(compact.constData()), end_(in_ + compact.size())
    {
        out_.resize(int(room));
        p_ = out_.data();
        limit_ = p_ + out_.size();
    }

    QByteArray run()
    {
        while (in_ != end_) {
            // Room for any one step below but a string: a byte, or a line break with the
            // blanks of one level deeper.
            room(4 + std::ptrdiff_t(depth_ + 1) * kIndentBlanks);
            const char c = *in_++;
            if (!kStructural[static_cast<unsigned char>(c)]) {
                *p_++ = c;
                continue;
            }
            switch (c) {
            case '"': copyString(); break;
            case '{':
            case '[': open(c); break;
            case '}':
            case ']': close(c); break;
            case ',':
                *p_++ = ',';
                lineBreak(depth_);
                break;
            default: // ':'
                *p_++ = ':';
                *p_++ = ' ';
            }
        }
        room(1);
        *p_++ = '\n';
        out_.resize(int(p_ - out_.data()));
        return std::move(out_);
    }

private:
    // An empty container keeps its brackets apart by one line break, the closing one at the
    // container's own level; any other opens a level.
    void open(char bracket)
    {
        *p_++ = bracket;
        if (in_ != end_ && (*in_ == '}' || *in_ == ']')) {
            lineBreak(depth_);
            *p_++ = *in_++;
            return;
        }
        lineBreak(++depth_);
    }

    void close(char bracket)
    {
        lineBreak(--depth_);
        *p_++ = bracket;
    }

    // A string with its quotes, as it is: an escaped quote does not end it.
    void copyString()
    {
        const char* start = in_ - 1;
        in_ = afterString(in_, end_);
        const std::ptrdiff_t n = in_ - start;
        room(n);
        std::memcpy(p_, start, size_t(n));
        p_ += n;
    }

    // A line break and the blanks of `level`; the room is there (run()).
    void lineBreak(int level)
    {
        *p_++ = '\n';
        for (int i = 0; i < level * kIndentBlanks; ++i)
            *p_++ = ' ';
    }

    void room(std::ptrdiff_t n)
    {
        if (limit_ - p_ >= n)
            return;
        const std::ptrdiff_t used = p_ - out_.data();
        out_.resize(int(std::max<std::ptrdiff_t>(std::ptrdiff_t(out_.size()) * 2, used + n)));
        p_ = out_.data() + used;
        limit_ = out_.data() + out_.size();
    }

    const char* in_;
    const char* const end_;
    QByteArray out_;
    char* p_;
    char* limit_;
    int depth_ = 0;
};

// Walks the compact text as indenter::run() does, counting what it would write.
indented_json_measure countIndented(const QByteArray& compact)
{
    const char* in = compact.constData();
    const char* const end = in + compact.size();
    qint64 size = 1; // the final line feed
    qint64 depth = 0;
    qint64 deepest = 0;
    while (in != end) {
        const char c = *in++;
        if (!kStructural[static_cast<unsigned char>(c)]) {
            ++size;
            continue;
        }
        switch (c) {
        case '"': {
            const char* start = in - 1;
            in = afterString(in, end);
            size += in - start;
            break;
        }
        case '{':
        case '[':
            if (in != end && (*in == '}' || *in == ']')) {
                ++in;
                size += 3 + depth * kIndentBlanks; // bracket, line break, blanks, bracket
            } else {
                ++depth;
                deepest = std::max(deepest, depth);
                size += 2 + depth * kIndentBlanks;
            }
            break;
        case '}':
        case ']':
            --depth;
            size += 2 + depth * kIndentBlanks;
            break;
        case ',':
            size += 2 + depth * kIndentBlanks;
            break;
        default: // ':'
            size += 2;
        }
    }
    return {size, deepest};
}

} // namespace

QByteArray indentedJson(const QByteArray& compact)
{
    // Room for a few levels of the usual replies (arrays of objects holding arrays of objects).
    return indenter(compact, compact.size() + compact.size() / 2 + 64).run();
}

indented_json_measure measureIndentedJson(const QByteArray& compact)
{
    return countIndented(compact);
}

QByteArray indentedJson(const QByteArray& compact, const indented_json_measure& measure)
{
    // run() asks for the room of its longest step before each step, the last ones too.
    return indenter(compact, measure.bytes + 4 + (measure.depth + 1) * kIndentBlanks).run();
}
