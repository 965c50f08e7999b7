#pragma once
// A fault of a request's JSON text that Qt's reader reads around or fails on: a key given more
// than once in one object (Qt keeps the last), a number no double holds, or a text value or key
// that is not UTF-8 (Qt refuses the whole text for either, so its sender could not even be
// answered). The reader notes where the first one stands, so that the request can be refused
// with an error naming the field; the wording is the request fields' own ("\"dl_strength\" in
// element 0 of \"device_array\" ...").
#include <QMetaType>
#include <QString>
#include <vector>

namespace codec_json {

struct text_fault {
    enum class kind { repeated_key, number_out_of_range, text_not_utf8, key_not_utf8 };

    // One step from a container to a value in it: a member's key, or an element's position.
    struct step {
        QString key;
        int element = -1; // >= 0: the element at this position; the key is then unused
    };

    kind what = kind::repeated_key;
    std::vector<step> path; // from the outermost container to the faulty field (or key)

    // The error naming the field, and where it stands, without its value.
    QString text() const;
    // The same fault in a text that holds this one under `key` (an HTTP body put under a key).
    text_fault under(const QString& key) const;
    // The same fault named from the top-level member `key`, when it lies inside that member
    // (a broker request's "data"); else as it is.
    text_fault from(const QString& key) const;
};

// A key as a fault names it: at most kMaxNamedKeyChars characters of it, then "...", with
// control characters written as \u escapes (a key may be long, or hold a line break).
constexpr int kMaxNamedKeyChars = 64;
QString named_key(const QString& key);

} // namespace codec_json

Q_DECLARE_METATYPE(codec_json::text_fault)
