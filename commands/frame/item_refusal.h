#pragma once
// The refusal of one item a request names that its caller may not touch: not_authorized with
// a text naming the item, worded here once for every command ("Not authorized: device
// 206766372"). A request refused so takes no effect at all: every command checks each item
// it names before it changes anything. Ids are named in their unsigned form.
#include <QDateTime>
#include <QString>

namespace item {

QString device(quint32 id);
QString station(quint32 id);
// A stored message, by its device and the second it was heard.
QString message(quint32 modem_id, const QDateTime& detected);

} // namespace item

[[noreturn]] void refuse_item(const QString& item);
