#pragma once
// The parsers that turn an HTTP request into the JSON object a command handler gets as its
// data. Every parser starts from the same split of the query text (helpers::parseQuery):
// - GeneralGetQueryParser types each value by its shape: a comma list of words is read as a
//   JSON array, a braced text as a JSON object, a value free of " ^ ' , . * stays a string,
//   anything else is left out;
// - ParametricGetQueryParser knows a route's declared parameter names (by the CRC-32 of the
//   name) and converts their values with the declared value parser; other keys stay strings;
// - the POST parsers add the body: GeneralPostQueryParser takes the body's object and writes
//   the query over it; the array parsers put the body's array under one key.
// No parser fails: what does not fit is left out, becomes null, 0, or an empty object/array;
// only a body nested deeper than JSON is read (codec_json::kMaxJsonDepth) is refused, with
// http_exception 400, since read as no body it would run its command without parameters, and
// a body that repeats a key in an object or holds a number no double holds
// (codec_json::parseRequest), with request_refused naming the field.
// Client text is matched by hand (no std::regex: it recurses per character), and JSON in a
// query is read through codec_json::parseJson (repeated keys: the last wins, no leak).
#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "crc32.h"

namespace tarvex::http {

namespace helpers {
// Pieces split at "&", each split at "=": exactly one "=" gives key and value (not decoded,
// not trimmed), anything else is dropped; a later key replaces an earlier one.
std::map<QString, QString> parseQuery(const QString& query);
} // namespace helpers

// Value parsers of declared parameters.
struct IntParser {
    // Base-10 signed 32-bit; 0 when it does not convert.
    static QJsonValue parse(const QString& value);
};
struct ArrayParser {
    // Split at every ",", empty pieces kept, nothing trimmed: an array of strings.
    static QJsonValue parse(const QString& value);
};
struct StringParser {
    static QJsonValue parse(const QString& value);
};

enum class ValueParser { Int, Array, String };

// One declared parameter: the CRC-32 of its name (fixed at build time) and its value parser.
struct declared_param {
    std::uint32_t crc;
    ValueParser parser;
};

constexpr declared_param param(std::string_view name, ValueParser parser)
{
    return {crc32(name), parser};
}

struct GeneralGetQueryParser {
    static QJsonObject parse(const QString& query);
    // The value typed by its shape; false when it fits none of the shapes (left out).
    static bool typeByShape(const QString& value, QJsonValue* typed);
};

class ParametricGetQueryParser {
public:
    explicit ParametricGetQueryParser(std::vector<declared_param> declared) : declared_(std::move(declared)) {}

    QJsonObject parse(const QString& query) const;
    // The value of one (key, value) pair: the first declared parameter whose CRC-32 equals the
    // key's converts it; an undeclared key's value stays a string.
    QJsonValue parse_key_value(const std::pair<QString, QString>& pair) const;

    const std::vector<declared_param>& declared() const { return declared_; }

private:
    std::vector<declared_param> declared_;
};

struct GeneralPostQueryParser {
    // The body's top-level object (empty when it is none), with the query's keys written over.
    static QJsonObject parse(const QString& query, const QByteArray& body);
};

// The query, with the body's top-level array (empty when it is none) under `key`.
struct ArrayBodyPostQueryParser {
    static QJsonObject parse(const QString& query, const QByteArray& body, const QString& key);
};

} // namespace tarvex::http
