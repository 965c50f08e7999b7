#pragma once
// An "api_key" text names one key or several joined by commas. The keys are the pieces
// between the commas, blanks kept (a blank after a comma is the first character of the next
// key); an empty piece names no key. Every reader of such a text (the command frame, the
// engine's downlink check, the guest queues) splits it here. Any thread.
#include <QString>
#include <QStringList>

// Every piece, empty ones kept, for a reader to which an empty piece is a fault.
QStringList api_key_pieces(const QString& text);

// The keys it names: the pieces that are not empty.
QStringList api_key_list(const QString& text);

// The first key of the text, or an empty text when it names none; reads no further than that
// key, so an unchecked text of any size costs no more than its first key.
QString first_api_key(const QString& text);
