/*
 * Turns a failed hold into an exception; at kAlwaysFits bytes or fewer no hold is attempted.
 */
#include "reply_room.h"

void reply_room::hold_or_refuse(qint64 bytes)
{
    if (bytes > kAlwaysFits && !hold(bytes))
        throw reply_room_full(why_no_room());
}

void reply_room::hold_whole_or_refuse(qint64 bytes)
{
    if (bytes > kAlwaysFits && !hold_whole(bytes))
        throw reply_room_full(why_no_room());
}
