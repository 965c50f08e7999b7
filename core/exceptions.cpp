/*
 * Lets each exception cross threads under its own type: clone() returns a heap copy that the
 * caller owns, and raise() throws a new object by value. Most classes copy themselves; those with
 * an id or keys rebuild from that field, and the constructor composes the same text again.
 */
#include "exceptions.h"

// Out-of-line so the vtable and type information live in one object file of each image.
MessageException::~MessageException() = default;

void MessageException::raise() const { throw MessageException(*this); }
MessageException* MessageException::clone() const { return new MessageException(*this); }

void not_authorized::raise() const { throw not_authorized(*this); }
not_authorized* not_authorized::clone() const { return new not_authorized(*this); }

// Nothing is lost by starting afresh, since no constructor of this class takes a text.
void stop_application::raise() const { throw stop_application(); }
stop_application* stop_application::clone() const { return new stop_application(); }

no_api_key_in_db::no_api_key_in_db(const QString& keys)
    : MessageException(QStringLiteral("no api key(s) in db %1").arg(keys)), keys_(keys)
{
}
void no_api_key_in_db::raise() const { throw no_api_key_in_db(keys_); }
no_api_key_in_db* no_api_key_in_db::clone() const { return new no_api_key_in_db(keys_); }

// Id 7 gives the text "no dev in db 7"; id_ keeps the number so that a handler need not parse it.
no_dev_in_db::no_dev_in_db(int id)
    : MessageException("no dev in db " + std::to_string(id)), id_(id)
{
}
void no_dev_in_db::raise() const { throw no_dev_in_db(id_); }
no_dev_in_db* no_dev_in_db::clone() const { return new no_dev_in_db(id_); }

no_bs_in_db::no_bs_in_db(int id)
    : MessageException("no bs in db " + std::to_string(id)), id_(id)
{
}
void no_bs_in_db::raise() const { throw no_bs_in_db(id_); }
no_bs_in_db* no_bs_in_db::clone() const { return new no_bs_in_db(id_); }

void not_stored::raise() const { throw not_stored(*this); }
not_stored* not_stored::clone() const { return new not_stored(*this); }

void already_exists::raise() const { throw already_exists(*this); }
already_exists* already_exists::clone() const { return new already_exists(*this); }

void no_room_now::raise() const { throw no_room_now(*this); }
no_room_now* no_room_now::clone() const { return new no_room_now(*this); }

// A text given at construction stays behind: db_create_error("x") raises an object whose what() is
// "", so read it before this call.
void db_create_error::raise() const { throw db_create_error(); }
db_create_error* db_create_error::clone() const { return new db_create_error(); }
