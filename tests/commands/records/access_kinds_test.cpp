// The access kinds as the command runner applies them before a handler runs: one check per
// kind, against stored clients (adm-key: administrator; user-a: devices 10 and 11; user-b:
// device 12). Each case names what the caller gets: the scope the check formed, or the
// refusal it throws (its type, and its text where the row gives one).
#include <QJsonObject>
#include <stdexcept>

#include "access_rules.h"
#include "exceptions.h"
#include "record_command_fixture.h"

using namespace recordcmd;

namespace {

// The kind, refusal and private_connection fields make up the access rule, data is the request as
// JSON text, and expected must equal the text from outcome() exactly. A case with an empty refusal
// therefore expects nothing after "not_authorized: ".
struct Case {
    const char* name;
    AccessKind kind;
    const char* refusal;  // the row's text for a refused caller
    bool private_connection;
    const char* data;
    const char* expected;
};

} // namespace

// Turns a granted scope and a thrown refusal into the same kind of text, so one comparison serves
// both. Each test fills a Setup and calls start() before expectAll(), and all its cases then run
// against that one state.
class AccessKinds : public RecordCommandTest {
protected:
    // "scope <n>" (and " bootstrap"), or "<refusal type>: <text>" (storage's unknown-key refusal by its type only).
    QString outcome(const Case& c)
    {
        const access_rule rule{c.kind, QString::fromLatin1(c.refusal), c.private_connection};
        const QJsonDocument data = QJsonDocument::fromJson(QByteArray(c.data));
        // run() hands back text only, so the type of a refusal has to be written down inside this
        // callback, before the exception leaves it.
        const QString reply = run([&] {
            try {
                // Either check may throw. check_caller() is reached only if check_request() let
                // the data pass, and the result text does not tell which of the two refused.
                check_request(rule, data);
                const command_access a = check_caller(rule, data);
                // The number is the size of the scope: the keys "user-a" and "user-b" together
                // give "scope 2". The word "bootstrap" is added only when the check set that flag.
                return QJsonDocument(QJsonObject{
                    {"is", QStringLiteral("scope %1%2").arg(a.scope.size()).arg(a.bootstrap ? " bootstrap" : "")}});
            } catch (const not_authorized& e) {
                // C++ takes the first handler that matches, so the general std::runtime_error must
                // stay last, or it would also catch any refusal type derived from it.
                return QJsonDocument(QJsonObject{{"is", QStringLiteral("not_authorized: ") + e.what()}});
            } catch (const no_api_key_in_db&) {
                // A key that is not stored and, under client_scope, a request with no key both end
                // here and give the same text.
                return QJsonDocument(QJsonObject{{"is", QStringLiteral("no_api_key_in_db")}});
            } catch (const MessageException& e) {
                return QJsonDocument(QJsonObject{{"is", QStringLiteral("MessageException: ") + e.what()}});
            } catch (const std::runtime_error& e) {
                // The missing-key refusal of api_key_required arrives here, with the same text for
                // an absent, an empty and a non-text key.
                return QJsonDocument(QJsonObject{{"is", QStringLiteral("runtime_error: ") + e.what()}});
            }
        });
        // If the reply is not an object with a text under "is", the raw reply is returned, so a
        // failed comparison shows what really came back.
        return QJsonDocument::fromJson(reply.toUtf8()).object().value("is").toString(reply);
    }

    // EXPECT_EQ does not stop the loop, so one run reports every case that differs, each by its
    // name.
    void expectAll(const std::vector<Case>& cases)
    {
        for (const Case& c : cases)
            EXPECT_EQ(outcome(c), QString::fromLatin1(c.expected)) << c.name;
    }
};

TEST_F(AccessKinds, EachKindChecksItsCaller)
{
    Setup s;
    start(s);
    using A = AccessKind;
    // Some rows fix less obvious rules. per_item grants user-b a scope although device 10 is not
    // its own. admin_once_one_exists gives "scope 0" even to the administrator, and with one
    // stored the private connection no longer helps a user. A request without modem_id is refused
    // as device 0.
    expectAll({
        {"no check reads nothing", A::no_check, "", false, R"({})", "scope 0"},
        {"no check ignores a bad key", A::no_check, "", false, R"({"api_key":"nobody"})", "scope 0"},

        {"key required: absent", A::api_key_required, "", false, R"({})",
         "runtime_error: Rabbit api man: api_key not specified!"},
        {"key required: empty", A::api_key_required, "", false, R"({"api_key":""})",
         "runtime_error: Rabbit api man: api_key not specified!"},
        {"key required: not a text", A::api_key_required, "", false, R"({"api_key":5})",
         "runtime_error: Rabbit api man: api_key not specified!"},
        {"key required: not looked up", A::api_key_required, "", false, R"({"api_key":"nobody"})", "scope 0"},

        {"integration: no caller check", A::integration_exchange, "", false, R"({})", "scope 0"},

        {"scope: a user", A::client_scope, "", false, R"({"api_key":"user-a"})", "scope 1"},
        {"scope: two keys", A::client_scope, "", false, R"({"api_key":["user-a","user-b"]})", "scope 2"},
        {"scope: unknown key", A::client_scope, "", false, R"({"api_key":"nobody"})", "no_api_key_in_db"},
        {"scope: no key", A::client_scope, "", false, R"({})", "no_api_key_in_db"},
        {"per item: the scope only", A::per_item, "", false, R"({"api_key":"user-b","dev_ids":[10]})", "scope 1"},

        {"administrator", A::admin_only, "Operation not permited", false, R"({"api_key":"adm-key"})", "scope 1"},
        {"administrator: a user", A::admin_only, "Operation not permited", false, R"({"api_key":"user-a"})",
         "not_authorized: Operation not permited"},
        {"administrator: a user, no text", A::admin_only, "", false, R"({"api_key":"user-a"})", "not_authorized: "},
        {"administrator: unknown key", A::admin_only, "Operation not permited", false, R"({"api_key":"nobody"})",
         "no_api_key_in_db"},

        {"once one exists: administrator", A::admin_once_one_exists, "", false, R"({"api_key":"adm-key"})",
         "scope 0"},
        {"once one exists: user", A::admin_once_one_exists, "", true, R"({"api_key":"user-a"})",
         "not_authorized: "},
        {"once one exists: no key", A::admin_once_one_exists, "", true, R"({})", "not_authorized: "},
        {"once one exists: unknown key", A::admin_once_one_exists, "", false, R"({"api_key":"nobody"})",
         "no_api_key_in_db"},

        {"device: own", A::device_access, "", false, R"({"api_key":"user-a","modem_id":10})", "scope 1"},
        {"device: another's, named", A::device_access, "", false, R"({"api_key":"user-a","modem_id":12})",
         "not_authorized: Not authorized: device 12"},
        {"device: administrator, any", A::device_access, "", false, R"({"api_key":"adm-key","modem_id":13})",
         "scope 1"},
        {"device: none named", A::device_access, "", false, R"({"api_key":"user-a"})",
         "not_authorized: Not authorized: device 0"},
        {"device: unknown key", A::device_access, "", false, R"({"api_key":"nobody","modem_id":10})",
         "no_api_key_in_db"},

        {"delete granted", A::delete_permission, "Device delete denied!", false, R"({"api_key":"user-a"})",
         "scope 1"},
        {"delete granted: unknown key", A::delete_permission, "Device delete denied!", false,
         R"({"api_key":"nobody"})", "no_api_key_in_db"},
    });
}

TEST_F(AccessKinds, TheFirstAdministratorComesOnlyFromThePrivateConnection)
{
    Setup s;
    // Must be set before start(), which takes the Setup. With no client stored there is no
    // administrator, so the connection alone decides: even the key "nobody" gets "scope 0
    // bootstrap".
    s.withClients = false;
    start(s);
    using A = AccessKind;
    expectAll({
        {"private connection", A::admin_once_one_exists, "", true, R"({})", "scope 0 bootstrap"},
        {"private connection, any key", A::admin_once_one_exists, "", true, R"({"api_key":"nobody"})",
         "scope 0 bootstrap"},
        {"public connection", A::admin_once_one_exists, "", false, R"({})", "not_authorized: "},
    });
}

TEST_F(AccessKinds, DeletingNotGrantedIsRefusedBeforeTheKeyIsRead)
{
    Setup s;
    // With the grant off, even adm-key is refused, and a request without a key gets the same type
    // of refusal instead of a complaint about the key. The text is the row's own, so station and
    // device rows differ.
    s.deleteGranted = false;
    start(s);
    using A = AccessKind;
    expectAll({
        {"administrator", A::delete_permission, "Station delete denied!", false, R"({"api_key":"adm-key"})",
         "MessageException: Station delete denied!"},
        {"no key", A::delete_permission, "Device delete denied!", false, R"({})",
         "MessageException: Device delete denied!"},
    });
}

// Needs no fixture, since accepts_exchange() is given only a rule and an exchange name.
TEST(AccessExchange, OnlyIntegrationRowsLookAtTheExchange)
{
    struct Row {
        AccessKind kind;
        const char* exchange;
        bool accepted;
    };
    // The name has to match as a whole: "kaldri.auth.other" begins with the accepted name and is
    // still refused. The other two kinds listed accept whatever exchange they get, even an empty
    // one.
    const Row rows[] = {
        {AccessKind::integration_exchange, "kaldri.auth", true},
        {AccessKind::integration_exchange, "", false},
        {AccessKind::integration_exchange, "kaldri.auth.other", false},
        {AccessKind::client_scope, "anything", true},
        {AccessKind::no_check, "", true},
    };
    // Rows have no name of their own, so a failure prints the kind as a number together with the
    // exchange.
    for (const Row& r : rows)
        EXPECT_EQ(accepts_exchange(access_rule{r.kind, QString(), false}, QString::fromLatin1(r.exchange)), r.accepted)
            << int(r.kind) << " " << r.exchange;
}
