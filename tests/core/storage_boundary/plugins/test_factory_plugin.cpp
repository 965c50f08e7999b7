// A storage plugin for the loading tests: reports TEST_PLUGIN_VERSION and hands out
// recording fake instances.
#include <QObject>

#include "../fake_database.h"
#include "idatabase_factory.h"

class TestFactory : public QObject, public IDatabaseFactory {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TARVEX_IDATABASE_FACTORY_IID)
    Q_INTERFACES(IDatabaseFactory)

public:
    std::shared_ptr<IDatabase> CreateDatabaseInst(QSettings&) override { return std::make_shared<FakeDatabase>(); }
    QString GetVersion() const override;
};

// Out of line and without QStringLiteral: a static of an inline function is merged across
// every loaded plugin, and the good and the archaic test plugins share their class name.
QString TestFactory::GetVersion() const
{
    return QString::fromLatin1(TEST_PLUGIN_VERSION);
}

#include "test_factory_plugin.moc"
