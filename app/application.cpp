#include "application.h"

#include <QSocketNotifier>
#include <csignal>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "environment.h"
#include "exceptions.h"
#include "logger.h"
#include "open_file_limit.h"

namespace {

// A termination signal writes one byte here; the main loop reads it and stops the server
// in order (nothing but write() is safe inside the handler).
int signal_pipe[2] = {-1, -1};

void on_termination_signal(int)
{
    const char byte = 1;
    const ssize_t ignored = ::write(signal_pipe[0], &byte, 1);
    (void)ignored;
}

// Installed before the composition root is built: the root starts the broker threads, and a
// stop signal in the moments after that must stop the server in order, not take the default
// action. The byte waits in the socket until the main loop reads it.
void catchTerminationSignals()
{
    if (signal_pipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) != 0) {
        log_operator(_logger(), ERROR) << "Cannot watch termination signals: socketpair failed";
        return;
    }
    struct sigaction action = {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

int option_number(const QCommandLineParser& parser, const QString& name)
{
    // Text that is no decimal number gives 0.
    return parser.value(name).toInt(nullptr, 10);
}

// Each connection takes a descriptor: the soft limit (often 1,024) would cap the clients long
// before the system does.
void raiseOpenFiles()
{
    const open_file_limit_raise r = raiseOpenFileLimit();
    if (!r.error.isEmpty())
        log_operator(_logger(), WARNING) << "Open-file limit stays at " << r.before << ": " << r.error;
    else if (r.after != r.before)
        log_operator(_logger(), INFORM) << "Open-file limit raised from " << r.before << " to " << r.after;
    else
        log_operator(_logger(), INFORM) << "Open-file limit " << r.after << " (the hard limit)";
}

// Required tokens checked against the key written in the program would admit anyone who has
// read it, and against a short key anyone who has guessed it: such a server must not start.
void refuseTokensWithoutOwnKey(environment& settings)
{
    const http_api_settings tokens = settings.get_http_api_settings();
    if (!tokens.require_token)
        return;
    if (!tokens.signKeyIsSecret())
        throw std::runtime_error("HTTP_REQUIRE_TOKEN is on but HTTP_TOKEN_SIGN_KEY is not set to a key of this "
                                 "site: tokens signed with the key built into the program would be accepted");
    if (!tokens.signKeyIsLongEnough())
        throw std::runtime_error("HTTP_REQUIRE_TOKEN is on but HTTP_TOKEN_SIGN_KEY is shorter than "
                                 + std::to_string(http_api_settings::kMinSignKeyBytes)
                                 + " bytes: a key that short can be found by trying keys against one token");
}

} // namespace

ApplicationWithExceptionCatchedInNotify::ApplicationWithExceptionCatchedInNotify(int& argc, char** argv)
    : QCoreApplication(argc, argv), env(initSettings())
{
    watchTerminationSignals();
}

environment* ApplicationWithExceptionCatchedInNotify::initSettings()
{
    configCmdLineOptions();
    const int position = option_number(parser, QStringLiteral("n"));
    const int count = option_number(parser, QStringLiteral("i"));
    // INSTANCE_NUM and INSTANCE_ID in the file replace both numbers; a pair that cannot be
    // used throws here, with the settings object (and its main log) already installed.
    environment* settings = environment::init(parser.value(QStringLiteral("c")), count, position);
    catchTerminationSignals();
    refuseTokensWithoutOwnKey(*settings);
    raiseOpenFiles();
    return settings;
}

ApplicationWithExceptionCatchedInNotify::~ApplicationWithExceptionCatchedInNotify() = default;

bool ApplicationWithExceptionCatchedInNotify::configCmdLineOptions()
{
    parser.addOption({QStringLiteral("c"), QCoreApplication::translate("main", "Config file (ostrel.ini by default)"),
                      QStringLiteral("config"), QStringLiteral("tarvex.ini")});
    parser.addOption({QStringLiteral("i"), QCoreApplication::translate("main", "Instances number"),
                      QStringLiteral("inst"), QStringLiteral("1")});
    parser.addOption({QStringLiteral("n"), QCoreApplication::translate("main", "Instance position"),
                      QStringLiteral("ninst"), QStringLiteral("0")});
    // An unknown option or a missing value: the parser's error text and exit status 1.
    parser.process(*this);
    return true;
}

void ApplicationWithExceptionCatchedInNotify::watchTerminationSignals()
{
    if (signal_pipe[1] < 0)
        return;
    auto* notifier = new QSocketNotifier(signal_pipe[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, notifier] {
        char byte = 0;
        if (::read(signal_pipe[1], &byte, 1) != 1)
            return;
        notifier->setEnabled(false);
        log_operator(_logger(), INFORM) << "Termination signal: stopping";
        stopServer();
    });
}

void ApplicationWithExceptionCatchedInNotify::stopServer()
{
    tarvex.stop();
    QCoreApplication::quit();
}

bool ApplicationWithExceptionCatchedInNotify::notify(QObject* receiver, QEvent* event)
{
    try {
        return QCoreApplication::notify(receiver, event);
    } catch (const stop_application&) {
        stopServer();
        return false;
    } catch (const std::exception& e) {
        log_operator(_logger(), ERROR) << e.what();
        return false;
    }
}
