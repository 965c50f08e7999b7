/*
 * Registers the shared types with Qt's meta-type system once per process. register_meta_types()
 * runs registerAll() from a static initialiser, and a thread that calls meanwhile waits for it to
 * finish, so each caller returns with the types registered. registered_meta_type_names() is a
 * separate list that registers nothing itself: a name added to registerAll() has to be added there
 * too.
 */
#include "meta_types.h"

#include <QMetaType>

#include "bs_model.h"
#include "dlapp_model.h"
#include "entry_type.h"
#include "save_set.h"
#include "signal_payloads.h"
#include "ultr.h"
#include "ultr_model.h"
#include "vantri_dev_model.h"

namespace tarvex {

namespace {

void registerAll()
{
    // The pair types inside the containers first, so that a container held in a QVariant
    // can hand out its elements (pair access, sequential and associative iteration).
    qRegisterMetaType<client_model::Role>();
    qRegisterMetaType<QList<quint32>>();
    qRegisterMetaType<QList<QString>>();
    qRegisterMetaType<QPair<client_model::Role, QList<quint32>>>();
    qRegisterMetaType<QPair<dlapp_model, vantri_dev_model>>();

    // Queued connections look argument types up by the name in the signal's signature, so each
    // string must match that spelling.
    qRegisterMetaType<bs_model>("bs_model");
    qRegisterMetaType<ultr>("ultr");
    qRegisterMetaType<ultr_model>("ultr_model");
    qRegisterMetaType<dlapp_model>("dlapp_model");
    qRegisterMetaType<vantri_dev_model>("vantri_dev_model");
    qRegisterMetaType<QList<ultr_model>>("QList<ultr_model>");
    qRegisterMetaType<QList<EntryType>>("QList<EntryType>");
    qRegisterMetaType<dev_params_t>("dev_params_t");
    qRegisterMetaType<bs_params_t>("bs_params_t");
    qRegisterMetaType<dev_clients_t>("dev_clients_t");
    qRegisterMetaType<dev_list_t>("dev_list_t");
    qRegisterMetaType<dl_status_update_t>("dl_status_update_t");
    qRegisterMetaType<SaveSet>("SaveSet");
}

} // namespace

// registerAll() returns void, so the comma expression supplies the value that initialises the
// static.
void register_meta_types()
{
    // Thread-safe once-only run (static initialisation of a local).
    static const bool done = (registerAll(), true);
    (void)done;
}

// Leaves out the types registered without a name string, such as the pairs.
QStringList registered_meta_type_names()
{
    return {QStringLiteral("bs_model"),          QStringLiteral("ultr"),
            QStringLiteral("ultr_model"),        QStringLiteral("dlapp_model"),
            QStringLiteral("vantri_dev_model"),  QStringLiteral("QList<ultr_model>"),
            QStringLiteral("QList<EntryType>"),  QStringLiteral("dev_params_t"),
            QStringLiteral("bs_params_t"),       QStringLiteral("dev_clients_t"),
            QStringLiteral("dev_list_t"),        QStringLiteral("dl_status_update_t"),
            QStringLiteral("SaveSet")};
}

} // namespace tarvex
