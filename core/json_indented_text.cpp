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

class indenter {
public:
    explicit indenter(const QByteArray& compact) : in_(compact.constData()), end_(in_ + compact.size())
    {
        // Room for a few levels of the usual replies (arrays of objects holding arrays of
        // objects); more is made as it is needed.
        out_.resize(compact.size() + compact.size() / 2 + 64);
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
        while (in_ != end_) {
            const char c = *in_++;
            if (c == '\\' && in_ != end_)
                ++in_;
            else if (c == '"')
                break;
        }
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

} // namespace

QByteArray indentedJson(const QByteArray& compact)
{
    return indenter(compact).run();
}
