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
            const char* plain = in_;
            while (in_ != end_ && !kStructural[static_cast<unsigned char>(*in_)])
                ++in_;
            put(plain, in_ - plain);
            if (in_ == end_)
                break;
            const char c = *in_++;
            switch (c) {
            case '"': copyString(); break;
            case '{':
            case '[': open(c); break;
            case '}':
            case ']': close(c); break;
            case ',': put(",\n", 2); blanks(depth_); break;
            default: put(": ", 2); break; // ':'
            }
        }
        put("\n", 1);
        out_.resize(int(p_ - out_.data()));
        return std::move(out_);
    }

private:
    // An empty container keeps its brackets apart by one line break, the closing one at the
    // container's own level; any other opens a level.
    void open(char bracket)
    {
        const char line[2] = {bracket, '\n'};
        put(line, 2);
        if (in_ != end_ && (*in_ == '}' || *in_ == ']')) {
            blanks(depth_);
            put(in_++, 1);
            return;
        }
        ++depth_;
        blanks(depth_);
    }

    void close(char bracket)
    {
        --depth_;
        put("\n", 1);
        blanks(depth_);
        put(&bracket, 1);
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
        put(start, in_ - start);
    }

    void blanks(int level)
    {
        if (level <= 0)
            return;
        const std::ptrdiff_t n = std::ptrdiff_t(level) * kIndentBlanks;
        room(n);
        std::memset(p_, ' ', size_t(n));
        p_ += n;
    }

    void put(const char* bytes, std::ptrdiff_t n)
    {
        room(n);
        std::memcpy(p_, bytes, size_t(n));
        p_ += n;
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
