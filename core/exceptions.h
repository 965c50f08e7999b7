#pragma once
// The failure channel of the command APIs and of storage: one family rooted in
// MessageException. Compiled into both the program and the storage plugin, which throws
// these and lets the program catch them by type, so this pair depends on QtCore only
// (no settings, no logs). Every member can cross threads through clone()/raise(); the
// table of what each one produces is kept exactly, because callers rely on it:
// stop_application and db_create_error come out of clone()/raise() as fresh objects with an
// empty text, the others keep their text (and their data): a refusal's text is what its
// client reads, whichever thread answers it.
#include <QException>
#include <QString>
#include <string>

class MessageException : public QException {
public:
    MessageException() = default;
    explicit MessageException(const std::string& text) : text_(text) {}
    explicit MessageException(const char* text) : text_(text ? text : "") {}
    explicit MessageException(const QString& text) : text_(text.toStdString()) {}
    MessageException(const MessageException&) = default;
    MessageException& operator=(const MessageException&) = default;
    ~MessageException() override;

    const char* what() const noexcept override { return text_.c_str(); }
    // Both produce a plain MessageException with the same text: a subclass that does not
    // override them arrives on the other side as a MessageException.
    void raise() const override;
    MessageException* clone() const override;

private:
    std::string text_;
};

// An access check failed. The text names what was refused ("Not authorized: device 206766372");
// a refusal without one is answered "Not authorized".
class not_authorized : public MessageException {
public:
    not_authorized() = default;
    explicit not_authorized(const std::string& text) : MessageException(text) {}
    explicit not_authorized(const char* text) : MessageException(text) {}
    void raise() const override;
    not_authorized* clone() const override;
};

// Thrown (in the main thread only) to stop the server in order.
class stop_application : public MessageException {
public:
    stop_application() = default;
    void raise() const override;
    stop_application* clone() const override;
};

// None of the API keys asked for is stored.
class no_api_key_in_db : public MessageException {
public:
    // `keys`: the keys already joined by ", ".
    explicit no_api_key_in_db(const QString& keys);
    const QString& keys() const { return keys_; }
    void raise() const override;
    no_api_key_in_db* clone() const override;

private:
    QString keys_;
};

// The device with this modem id is not stored.
class no_dev_in_db : public MessageException {
public:
    explicit no_dev_in_db(int id);
    int id() const { return id_; }
    void raise() const override;
    no_dev_in_db* clone() const override;

private:
    int id_;
};

// The station with this id is not stored.
class no_bs_in_db : public MessageException {
public:
    explicit no_bs_in_db(int id);
    int id() const { return id_; }
    void raise() const override;
    no_bs_in_db* clone() const override;

private:
    int id_;
};

// A client named an item that is not stored (a downlink id, a device the engine does not hold),
// told in the text. The device and station repositories have their own (no_dev_in_db,
// no_bs_in_db).
class not_stored : public MessageException {
public:
    explicit not_stored(const std::string& text) : MessageException(text) {}
    explicit not_stored(const QString& text) : MessageException(text) {}
    void raise() const override;
    not_stored* clone() const override;
};

// A client asked to store an item under an id that another one already has, told in the text.
class already_exists : public MessageException {
public:
    explicit already_exists(const std::string& text) : MessageException(text) {}
    explicit already_exists(const QString& text) : MessageException(text) {}
    void raise() const override;
    already_exists* clone() const override;
};

// A request that finds no room for what it asks now (a device's downlink queue full), told in
// the text: asking again later may pass.
class no_room_now : public MessageException {
public:
    explicit no_room_now(const QString& text) : MessageException(text) {}
    void raise() const override;
    no_room_now* clone() const override;
};

// Storage could not create its schema or load messages into memory.
class db_create_error : public MessageException {
public:
    db_create_error() = default;
    explicit db_create_error(const std::string& text) : MessageException(text) {}
    explicit db_create_error(const char* text) : MessageException(text) {}
    void raise() const override;
    db_create_error* clone() const override;
};

// What a failed storage operation says of the rows it was given, as the storage plugin tells
// it where it raises the failure.
enum class storage_failure {
    // A condition of storage's own (a file gone, emptied or replaced, full, read-only, an I/O
    // error, a lock held elsewhere ...): the same rows may pass once storage is right again.
    condition,
    // The rows were refused for what they hold (a constraint, a value of the wrong type or too
    // big): they never pass.
    refused_rows,
};

// A statement failed: what() is "<query>statement</query><drivertext>engine
// text</drivertext>"; both texts and the kind of the failure survive clone()/raise(). Not a
// MessageException. The kind comes after the older members, so their layout across the
// plugin boundary stays as it was.
template <class Text>
class db_general_error_impl : public QException {
public:
    db_general_error_impl(const Text& statement, const Text& driver_text,
                          storage_failure kind = storage_failure::condition)
        : statement_(statement), driver_text_(driver_text), text_(compose(statement, driver_text)), kind_(kind)
    {
    }

    const char* what() const noexcept override { return text_.c_str(); }
    const Text& statement() const { return statement_; }
    const Text& driver_text() const { return driver_text_; }
    storage_failure kind() const { return kind_; }

    void raise() const override { throw db_general_error_impl(statement_, driver_text_, kind_); }
    db_general_error_impl* clone() const override { return new db_general_error_impl(statement_, driver_text_, kind_); }

private:
    static std::string compose(const Text& statement, const Text& driver_text)
    {
        return (QStringLiteral("<query>") + statement + QStringLiteral("</query><drivertext>")
                + driver_text + QStringLiteral("</drivertext>"))
            .toStdString();
    }

    Text statement_;
    Text driver_text_;
    std::string text_;
    storage_failure kind_ = storage_failure::condition;
};

using db_general_error = db_general_error_impl<QString>;
