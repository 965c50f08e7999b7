#pragma once
// Two ways to write the members of one JSON object, for converters that list their members
// once, in Qt's key order, and serve both forms from that list:
// - object_members builds the QJsonObject (the document model, for callers that read it);
// - text_members writes the compact text QJsonDocument writes for that object, byte for byte,
//   straight into a buffer (json_value_text.h), for long replies where the model costs more
//   than the work around it.
// A converter calls member(key, value) for numbers and texts, numbers(key, list) for a list
// of integers, texts(key, list) and objects(key, container, write) for arrays, with keys in
// ascending order (text_members writes them as they come; the tests hold both forms equal).
// Keys are plain ASCII literals.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QLatin1String>
#include <QString>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "json_value_text.h"

namespace json_members {

class object_members {
public:
    template <class V>
    void member(const char* key, const V& value)
    {
        object_.insert(QLatin1String(key), QJsonValue(value));
    }

    template <class List>
    void numbers(const char* key, const List& list)
    {
        QJsonArray a;
        for (const auto& n : list)
            a.append(qint32(n));
        object_.insert(QLatin1String(key), a);
    }

    template <class List>
    void texts(const char* key, const List& list)
    {
        QJsonArray a;
        for (const QString& t : list)
            a.append(t);
        object_.insert(QLatin1String(key), a);
    }

    template <class Container, class Write>
    void objects(const char* key, const Container& items, Write write)
    {
        QJsonArray a;
        for (const auto& item : items) {
            object_members element;
            write(element, item);
            a.append(element.take());
        }
        object_.insert(QLatin1String(key), a);
    }

    QJsonObject take() { return std::move(object_); }

private:
    QJsonObject object_;
};

class text_members {
public:
    // Opens the object at the end of `out`; close() ends it.
    explicit text_members(QByteArray& out) : out_(out) { out_ += '{'; }

    template <size_t N, class V>
    void member(const char (&key)[N], const V& value)
    {
        name(key);
        if constexpr (std::is_same<V, QString>::value) {
            appendJsonString(out_, value);
        } else if constexpr (std::is_floating_point<V>::value) {
            appendJsonNumber(out_, double(value));
        } else {
            static_assert(std::is_integral<V>::value && !std::is_same<V, bool>::value, "a number or a text");
            appendJsonNumber(out_, qint64(value));
        }
    }

    template <size_t N, class List>
    void numbers(const char (&key)[N], const List& list)
    {
        name(key);
        out_ += '[';
        bool first = true;
        for (const auto& n : list) {
            if (!first)
                out_ += ',';
            first = false;
            appendJsonNumber(out_, qint64(qint32(n)));
        }
        out_ += ']';
    }

    template <size_t N, class List>
    void texts(const char (&key)[N], const List& list)
    {
        name(key);
        out_ += '[';
        bool first = true;
        for (const QString& t : list) {
            if (!first)
                out_ += ',';
            first = false;
            appendJsonString(out_, t);
        }
        out_ += ']';
    }

    template <size_t N, class Container, class Write>
    void objects(const char (&key)[N], const Container& items, Write write)
    {
        name(key);
        out_ += '[';
        bool first = true;
        for (const auto& item : items) {
            if (!first)
                out_ += ',';
            first = false;
            text_members element(out_);
            write(element, item);
            element.close();
        }
        out_ += ']';
    }

    void close() { out_ += '}'; }

private:
    template <size_t N>
    void name(const char (&key)[N])
    {
        // ,"key": in one append; keys are short literals.
        char text[N + 3];
        char* p = text;
        if (!first_)
            *p++ = ',';
        first_ = false;
        *p++ = '"';
        std::memcpy(p, key, N - 1);
        p += N - 1;
        *p++ = '"';
        *p++ = ':';
        out_.append(text, int(p - text));
    }

    QByteArray& out_;
    bool first_ = true;
};

} // namespace json_members
