#include "json_duplicate_keys.h"

#include <QString>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace codec_json {

namespace {

// A key's text is read as UTF-16 code units (what Qt keeps), then reduced by canonicalise().
// A byte that is not part of a UTF-8 sequence becomes a value above the Unicode range, equal
// only to the same byte (Qt rejects such text anyway).
using Unit = char32_t;
constexpr Unit kStrayByte = 0x110000;
constexpr Unit kZeroMark = 0x120000;

struct Key {
    uint32_t offset; // into units
    uint32_t length;
    uint64_t hash;
    uint32_t memberBegin; // byte offset of the key's opening quote
    uint32_t memberEnd;   // byte offset just past the comma after the value, once read
};

// Bytes [begin, end) of the text that a rewrite leaves out, or writes as null, or as the
// escape of U+FFFD (a key's byte that is not UTF-8).
struct Span {
    enum class Put { nothing, null, replacement };
    uint32_t begin;
    uint32_t end;
    Put put = Put::nothing;
};

struct Frame {
    bool object;
    size_t firstKey;  // index into keys
    size_t firstUnit; // index into units
    // Where the frame stands in its parent: under the parent's key at this index into keys
    // (-1: none), else at this element of the parent array.
    int64_t parentKey = -1;
    uint32_t index = 0;
    uint32_t elements = 0; // an array's values begun so far
};

// A number without an exponent and of at most this many characters lies within a double's
// range (no more than 1e299 and no less than 1e-298 apart from 0): only others are read.
constexpr int kMaxPlainNumberChars = 300;

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? : a number as JSON writes it.
bool isJsonNumber(const uchar* p, const uchar* end)
{
    auto digits = [&p, end] {
        const uchar* start = p;
        while (p < end && *p >= '0' && *p <= '9')
            ++p;
        return p > start;
    };
    if (p < end && *p == '-')
        ++p;
    if (p < end && *p == '0')
        ++p;
    else if (!digits())
        return false;
    if (p < end && *p == '.') {
        ++p;
        if (!digits())
            return false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-'))
            ++p;
        if (!digits())
            return false;
    }
    return p == end;
}

inline bool isSpace(uchar c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool isScalarChar(uchar c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '+' || c == '.';
}

// The length of the UTF-8 sequence at `p` as Qt's reader takes it (shortest form, no
// surrogate, nothing above U+10FFFF); 0 when the byte there begins none.
int utf8SequenceAt(const uchar* p, const uchar* end)
{
    const uchar c = *p;
    if (c < 0x80)
        return 1;
    // The second byte's range narrows for the leads whose shortest or highest forms it decides.
    int length = 0;
    uchar low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (end - p < length || p[1] < low || p[1] > high)
        return 0;
    for (int i = 2; i < length; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return length;
}

// Whether [p, end) holds a byte above 0x7F, read eight at a time: the usual text holds none.
bool holdsNonAscii(const uchar* p, const uchar* end)
{
    for (; end - p >= 8; p += 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ull)
            return true;
    }
    for (; p < end; ++p)
        if (*p & 0x80)
            return true;
    return false;
}

uint32_t codePointOf(const uchar* p, int length)
{
    if (length == 1)
        return *p;
    uint32_t cp = *p & (0x7F >> length);
    for (int i = 1; i < length; ++i)
        cp = (cp << 6) | (p[i] & 0x3F);
    return cp;
}

inline int hexValue(uchar c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

class Scanner {
public:
    // FirstRepeat stops at the first closed object with a repeated key; AllRepeats reads the
    // whole document and notes, for every repeated key, the members before its last one;
    // Request does as AllRepeats, notes every number no double holds and every text or key
    // that is not UTF-8 too, and keeps where the first of those faults stands.
    enum class Mode { FirstRepeat, AllRepeats, Request };
    enum class Result { NoRepeat, Repeat, Unreadable };

    Scanner(const QByteArray& json, Mode mode)
        : begin_(reinterpret_cast<const uchar*>(json.constData())), p_(begin_), end_(p_ + json.size()),
          mode_(mode)
    {
        // Every station body passes here: one allocation each instead of a growing one, for
        // the keys of a usual body (only keys are kept; a large body grows it as before).
        units_.reserve(std::min<size_t>(size_t(json.size()), 512));
        keys_.reserve(32);
        frames_.reserve(8);
    }

    Result run();
    const std::vector<Span>& earlierMembers() const { return earlier_; }
    const std::optional<text_fault>& firstFault() const { return fault_; }
    // Where the reading stopped: past the document, or where the text stopped being JSON.
    uint32_t stoppedAt() const { return offset(); }

private:
    enum class Expect { Value, ValueOrEnd, Key, KeyOrEnd, Colon, CommaOrEnd };
    enum class Close { Bad, Duplicate, Done, More };

    // Reads a key whose opening quote was consumed, decoded into units_.
    bool readKey();
    // A value's string: only its end and its escapes matter, so it is skipped a run at a time.
    bool skipString();
    void pushUnit(Unit u);
    void pushCodePoint(uint32_t cp);
    void canonicalise(size_t start);
    Close close(bool object);
    bool duplicateIn(size_t first);
    // Returns the key of the first member (in the text) that a later one repeats.
    Key noteEarlierMembers(size_t first);
    Frame openFrame(bool object);
    void checkNumber(const uchar* begin);
    // The string value whose opening quote is at `open` and which was just skipped.
    void checkText(const uchar* open);
    // The step from the innermost open container to the value just read in it.
    text_fault::step valueStep() const;
    // Keeps the fault when it is the first.
    void noteFault(text_fault::kind what, text_fault::step last);
    QString keyText(const Key& key) const;
    text_fault::step stepInto(const Frame& frame) const;
    // The steps from the outermost container to the open innermost one, and on to `closed`,
    // a frame just closed in it, when given.
    std::vector<text_fault::step> openPath(const Frame* closed = nullptr) const;
    uint32_t offset() const { return uint32_t(p_ - begin_); }
    Result unreadable() const { return earlier_.empty() ? Result::NoRepeat : Result::Unreadable; }

    const uchar* const begin_;
    const uchar* p_;
    const uchar* const end_;
    const Mode mode_;
    std::vector<Frame> frames_;
    std::vector<Key> keys_;
    std::vector<Unit> units_;
    std::vector<Span> earlier_;
    std::optional<text_fault> fault_;
};

void Scanner::pushUnit(Unit u)
{
    units_.push_back(u);
}

void Scanner::pushCodePoint(uint32_t cp)
{
    if (cp >= 0x10000) {
        cp -= 0x10000;
        pushUnit(Unit(0xD800 + (cp >> 10)));
        pushUnit(Unit(0xDC00 + (cp & 0x3FF)));
    } else {
        pushUnit(Unit(cp));
    }
}

// Qt compares keys in three ways, depending on whether each was written with a backslash
// (kept as UTF-16) or without (kept as UTF-8): UTF-16 with UTF-16 unit by unit; UTF-8 with
// UTF-16 code point by code point, a lone surrogate counting as U+FFFD; UTF-8 with UTF-8 byte
// by byte but only up to a zero byte. The comparison is not even transitive, so a key is
// reduced to a form that is equal whenever any of the three could find two keys equal: code
// points, lone surrogates as U+FFFD, and everything from the first U+0000 on replaced by one
// marker. Keys that differ only after a zero character count as the same key.
void Scanner::canonicalise(size_t start)
{
    size_t out = start;
    bool zero = false;
    for (size_t i = start; i < units_.size() && !zero; ++i) {
        Unit u = units_[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units_.size() && units_[i + 1] >= 0xDC00 &&
            units_[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (units_[i + 1] - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = 0xFFFD;
        } else if (u == 0) {
            u = kZeroMark;
            zero = true;
        }
        units_[out++] = u;
    }
    units_.resize(out);
}

bool Scanner::skipString()
{
    // The next quote, reused while it lies ahead, and the first backslash before it: a value
    // of tens of kilobytes is passed at memchr's speed.
    const uchar* quote = nullptr;
    while (p_ < end_) {
        if (quote < p_)
            quote = static_cast<const uchar*>(std::memchr(p_, '"', size_t(end_ - p_)));
        if (!quote)
            return false; // unterminated
        const auto* backslash = static_cast<const uchar*>(std::memchr(p_, '\\', size_t(quote - p_)));
        if (!backslash) {
            p_ = quote + 1;
            return true;
        }
        p_ = backslash + 1;
        if (p_ >= end_)
            return false;
        if (*p_++ != 'u')
            continue;
        if (end_ - p_ < 4)
            return false;
        for (int i = 0; i < 4; ++i)
            if (hexValue(p_[i]) < 0)
                return false;
        p_ += 4;
    }
    return false;
}

bool Scanner::readKey()
{
    const size_t start = units_.size();
    bool notUtf8 = false;
    while (p_ < end_) {
        const uchar c = *p_++;
        if (c == '"') {
            canonicalise(start);
            uint64_t h = 1469598103934665603ull;
            for (size_t i = start; i < units_.size(); ++i)
                h = (h ^ uint64_t(units_[i])) * 1099511628211ull;
            keys_.push_back(Key{uint32_t(start), uint32_t(units_.size() - start), h, 0, 0});
            if (notUtf8 && !fault_)
                noteFault(text_fault::kind::key_not_utf8, text_fault::step{keyText(keys_.back()), -1});
            return true;
        }
        if (c == '\\') {
            if (p_ >= end_)
                return false;
            const uchar e = *p_++;
            Unit u;
            switch (e) {
            case '"': u = '"'; break;
            case '\\': u = '\\'; break;
            case '/': u = '/'; break;
            case 'b': u = '\b'; break;
            case 'f': u = '\f'; break;
            case 'n': u = '\n'; break;
            case 'r': u = '\r'; break;
            case 't': u = '\t'; break;
            case 'u': {
                if (end_ - p_ < 4)
                    return false;
                u = 0;
                for (int i = 0; i < 4; ++i) {
                    const int v = hexValue(p_[i]);
                    if (v < 0)
                        return false;
                    u = (u << 4) | Unit(v);
                }
                p_ += 4;
                break;
            }
            default:
                // Qt takes any other escaped byte as that character ("\q" is "q"). A byte above
                // 0x7F passes through a sign-extended char there and comes out as two units.
                if (e >= 0x80) {
                    const uint32_t ch = uint32_t(int32_t(int8_t(e)));
                    pushUnit(Unit(uint16_t((ch >> 10) + 0xD7C0)));
                    pushUnit(Unit(uint16_t(ch % 0x400 + 0xDC00)));
                    continue;
                }
                u = e;
                break;
            }
            pushUnit(u);
            continue;
        }
        if (c < 0x80) {
            pushUnit(c);
            continue;
        }
        const uchar* const at = p_ - 1;
        if (const int length = utf8SequenceAt(at, end_)) {
            pushCodePoint(codePointOf(at, length));
            p_ = at + length;
        } else if (mode_ == Mode::Request) {
            // Qt would refuse the whole text: the byte is read, and handed on, as U+FFFD, so
            // that the request can be answered, and the key named.
            pushUnit(0xFFFD);
            earlier_.push_back(Span{offset() - 1, offset(), Span::Put::replacement});
            notUtf8 = true;
        } else {
            pushUnit(kStrayByte + c); // Qt refuses such text anyway
        }
    }
    return false; // unterminated
}

bool Scanner::duplicateIn(size_t first)
{
    const size_t n = keys_.size() - first;
    if (n < 2)
        return false;
    auto same = [this](const Key& a, const Key& b) {
        return a.hash == b.hash && a.length == b.length &&
               std::equal(units_.begin() + a.offset, units_.begin() + a.offset + a.length,
                          units_.begin() + b.offset);
    };
    const auto begin = keys_.begin() + std::ptrdiff_t(first);
    if (n <= 8) { // the usual message: a handful of keys
        for (auto a = begin; a != keys_.end(); ++a)
            for (auto b = a + 1; b != keys_.end(); ++b)
                if (same(*a, *b))
                    return true;
        return false;
    }
    std::sort(begin, keys_.end(), [this](const Key& a, const Key& b) {
        if (a.hash != b.hash)
            return a.hash < b.hash;
        if (a.length != b.length)
            return a.length < b.length;
        return std::lexicographical_compare(units_.begin() + a.offset, units_.begin() + a.offset + a.length,
                                            units_.begin() + b.offset, units_.begin() + b.offset + b.length);
    });
    return std::adjacent_find(begin, keys_.end(), same) != keys_.end();
}

// Members of repeated keys in the object whose keys start at `first`, all but the last of
// each key: Qt keeps the last value of a repeated key.
Key Scanner::noteEarlierMembers(size_t first)
{
    const auto begin = keys_.begin() + std::ptrdiff_t(first);
    std::sort(begin, keys_.end(), [this](const Key& a, const Key& b) {
        if (a.hash != b.hash)
            return a.hash < b.hash;
        if (a.length != b.length)
            return a.length < b.length;
        const auto aUnits = units_.begin() + a.offset, bUnits = units_.begin() + b.offset;
        if (!std::equal(aUnits, aUnits + a.length, bUnits))
            return std::lexicographical_compare(aUnits, aUnits + a.length, bUnits, bUnits + b.length);
        return a.memberBegin < b.memberBegin;
    });
    const Key* firstRepeated = nullptr;
    for (auto k = begin; k + 1 < keys_.end(); ++k) {
        const Key& next = *(k + 1);
        if (k->hash == next.hash && k->length == next.length &&
            std::equal(units_.begin() + k->offset, units_.begin() + k->offset + k->length,
                       units_.begin() + next.offset)) {
            earlier_.push_back(Span{k->memberBegin, k->memberEnd}); // never the object's last member
            if (!firstRepeated || k->memberBegin < firstRepeated->memberBegin)
                firstRepeated = &*k;
        }
    }
    return *firstRepeated;
}

Frame Scanner::openFrame(bool object)
{
    Frame f{object, keys_.size(), units_.size()};
    if (!frames_.empty()) {
        if (frames_.back().object)
            f.parentKey = int64_t(keys_.size()) - 1;
        else
            f.index = frames_.back().elements - 1;
    }
    return f;
}

QString Scanner::keyText(const Key& key) const
{
    // No more of a long key than its name shows.
    QString text;
    for (uint32_t i = 0; i < key.length && i <= uint32_t(kMaxNamedKeyChars); ++i) {
        const Unit u = units_[key.offset + i];
        if (u == kZeroMark)
            text += QChar(0);
        else if (u >= kStrayByte)
            text += QChar(QChar::ReplacementCharacter);
        else if (QChar::requiresSurrogates(uint(u)))
            text += QString(QChar(QChar::highSurrogate(uint(u)))) + QChar(QChar::lowSurrogate(uint(u)));
        else
            text += QChar(ushort(u));
    }
    return named_key(text);
}

text_fault::step Scanner::stepInto(const Frame& frame) const
{
    if (frame.parentKey >= 0)
        return text_fault::step{keyText(keys_[size_t(frame.parentKey)]), -1};
    return text_fault::step{QString(), int(frame.index)};
}

std::vector<text_fault::step> Scanner::openPath(const Frame* closed) const
{
    std::vector<text_fault::step> steps;
    for (size_t i = 1; i < frames_.size(); ++i)
        steps.push_back(stepInto(frames_[i]));
    if (closed && !frames_.empty())
        steps.push_back(stepInto(*closed));
    return steps;
}

// A number Qt refuses for its range (not its form) is written as null, and the first one noted.
void Scanner::checkNumber(const uchar* begin)
{
    const int length = int(p_ - begin);
    if (!isJsonNumber(begin, p_))
        return;
    if (length <= kMaxPlainNumberChars && !std::memchr(begin, 'e', size_t(length)) &&
        !std::memchr(begin, 'E', size_t(length)))
        return;
    bool fits = false;
    QByteArray::fromRawData(reinterpret_cast<const char*>(begin), length).toDouble(&fits);
    if (fits)
        return;
    earlier_.push_back(Span{uint32_t(begin - begin_), offset(), Span::Put::null});
    if (!fault_)
        noteFault(text_fault::kind::number_out_of_range, valueStep());
}

// A text Qt would refuse for a byte that is not UTF-8 is written as null, and the first one
// noted. A byte after a backslash is taken as it is, as Qt takes it.
void Scanner::checkText(const uchar* open)
{
    const uchar* const close = p_ - 1;
    if (!holdsNonAscii(open + 1, close))
        return;
    for (const uchar* p = open + 1; p < close;) {
        if (*p == '\\') {
            p += 2;
            continue;
        }
        const int length = utf8SequenceAt(p, close);
        if (!length) {
            earlier_.push_back(Span{uint32_t(open - begin_), offset(), Span::Put::null});
            if (!fault_)
                noteFault(text_fault::kind::text_not_utf8, valueStep());
            return;
        }
        p += length;
    }
}

text_fault::step Scanner::valueStep() const
{
    const Frame& in = frames_.back();
    return in.object ? text_fault::step{keyText(keys_.back()), -1} : text_fault::step{QString(), int(in.elements) - 1};
}

void Scanner::noteFault(text_fault::kind what, text_fault::step last)
{
    if (fault_)
        return;
    std::vector<text_fault::step> path = openPath();
    path.push_back(std::move(last));
    fault_ = text_fault{what, std::move(path)};
}

Scanner::Close Scanner::close(bool object)
{
    if (frames_.empty() || frames_.back().object != object)
        return Close::Bad;
    const Frame f = frames_.back();
    frames_.pop_back();
    const bool repeat = object && duplicateIn(f.firstKey);
    if (repeat && mode_ == Mode::FirstRepeat)
        return Close::Duplicate;
    if (repeat) {
        const Key first = noteEarlierMembers(f.firstKey);
        if (mode_ == Mode::Request && !fault_) {
            std::vector<text_fault::step> path = openPath(&f);
            path.push_back(text_fault::step{keyText(first), -1});
            fault_ = text_fault{text_fault::kind::repeated_key, std::move(path)};
        }
    }
    keys_.resize(f.firstKey);
    units_.resize(f.firstUnit);
    return frames_.empty() ? Close::Done : Close::More;
}

Scanner::Result Scanner::run()
{
    // Qt skips a UTF-8 byte order mark and white space before the document.
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF)
        p_ += 3;
    while (p_ < end_ && isSpace(*p_))
        ++p_;
    if (p_ >= end_ || (*p_ != '{' && *p_ != '['))
        return Result::NoRepeat;

    Expect expect = Expect::Value;
    while (p_ < end_) {
        const uchar c = *p_;
        if (isSpace(c)) {
            ++p_;
            continue;
        }
        Close closed = Close::More;
        switch (expect) {
        case Expect::KeyOrEnd:
            if (c == '}') {
                ++p_;
                closed = close(true);
                expect = Expect::CommaOrEnd;
                break;
            }
            [[fallthrough]];
        case Expect::Key: {
            if (c != '"')
                return unreadable();
            const uint32_t memberBegin = offset();
            ++p_;
            if (!readKey())
                return unreadable();
            keys_.back().memberBegin = memberBegin;
            expect = Expect::Colon;
            break;
        }
        case Expect::Colon:
            if (c != ':')
                return unreadable();
            ++p_;
            expect = Expect::Value;
            break;
        case Expect::ValueOrEnd:
            if (c == ']') {
                ++p_;
                closed = close(false);
                expect = Expect::CommaOrEnd;
                break;
            }
            [[fallthrough]];
        case Expect::Value:
            ++p_;
            if (!frames_.empty() && !frames_.back().object)
                ++frames_.back().elements;
            if (c == '{') {
                frames_.push_back(openFrame(true));
                expect = Expect::KeyOrEnd;
            } else if (c == '[') {
                frames_.push_back(openFrame(false));
                expect = Expect::ValueOrEnd;
            } else if (c == '"') {
                const uchar* const open = p_ - 1;
                if (!skipString())
                    return unreadable();
                if (mode_ == Mode::Request)
                    checkText(open);
                expect = Expect::CommaOrEnd;
            } else if (isScalarChar(c)) {
                const uchar* const scalar = p_ - 1;
                while (p_ < end_ && isScalarChar(*p_))
                    ++p_;
                if (mode_ == Mode::Request)
                    checkNumber(scalar);
                expect = Expect::CommaOrEnd;
            } else {
                return unreadable();
            }
            break;
        case Expect::CommaOrEnd:
            ++p_;
            if (c == ',') {
                if (frames_.empty())
                    return unreadable();
                if (frames_.back().object) {
                    keys_.back().memberEnd = offset(); // the member just read ends here
                    expect = Expect::Key;
                } else {
                    expect = Expect::Value;
                }
            } else if (c == '}' || c == ']') {
                closed = close(c == '}');
            } else {
                return unreadable();
            }
            break;
        }
        switch (closed) {
        case Close::Bad:
            return unreadable();
        case Close::Duplicate:
            return Result::Repeat;
        case Close::Done:
            // The document ended; Qt finishes no further object (and rejects what follows,
            // which a rewrite keeps as it is).
            return earlier_.empty() ? Result::NoRepeat : Result::Repeat;
        case Close::More:
            break;
        }
    }
    return unreadable(); // cut off: Qt rejects it before finishing the open objects
}

// The text without the given members, and with the given numbers as null; spans inside a
// member already left out are covered by it.
QByteArray without(const QByteArray& json, std::vector<Span> spans)
{
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    QByteArray out;
    out.reserve(json.size());
    uint32_t copied = 0;
    for (const Span& s : spans) {
        if (s.begin < copied)
            continue;
        out.append(json.constData() + copied, int(s.begin - copied));
        if (s.put == Span::Put::null)
            out.append("null");
        else if (s.put == Span::Put::replacement)
            out.append("\\uFFFD");
        copied = s.end;
    }
    out.append(json.constData() + copied, int(uint32_t(json.size()) - copied));
    return out;
}

} // namespace

bool hasDuplicateObjectKeys(const QByteArray& json)
{
    return Scanner(json, Scanner::Mode::FirstRepeat).run() == Scanner::Result::Repeat;
}

std::optional<QByteArray> lastValueOfRepeatedKeys(const QByteArray& json)
{
    Scanner scanner(json, Scanner::Mode::AllRepeats);
    switch (scanner.run()) {
    case Scanner::Result::NoRepeat:
        return json;
    case Scanner::Result::Repeat:
        return without(json, scanner.earlierMembers());
    case Scanner::Result::Unreadable:
        break;
    }
    return std::nullopt;
}

QJsonDocument parseJson(const QByteArray& json, QJsonParseError* error)
{
    const std::optional<QByteArray> text = lastValueOfRepeatedKeys(json);
    if (text)
        return QJsonDocument::fromJson(*text, error);
    if (error) {
        error->error = QJsonParseError::IllegalValue;
        error->offset = 0;
    }
    return QJsonDocument();
}

QJsonDocument parseRequest(const QByteArray& json, QJsonParseError* error, std::optional<text_fault>* fault)
{
    Scanner scanner(json, Scanner::Mode::Request);
    const Scanner::Result read = scanner.run();
    if (read == Scanner::Result::Unreadable) {
        // The text stops being JSON after a fault: Qt rejects it, and it must not see it whole.
        fault->reset();
        error->error = QJsonParseError::IllegalValue;
        error->offset = int(scanner.stoppedAt());
        return QJsonDocument();
    }
    const QJsonDocument doc = QJsonDocument::fromJson(
        read == Scanner::Result::Repeat ? without(json, scanner.earlierMembers()) : json, error);
    *fault = error->error == QJsonParseError::NoError ? scanner.firstFault() : std::nullopt;
    return doc;
}

} // namespace codec_json
