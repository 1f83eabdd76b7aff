/*
 * Turns SIGINT and SIGTERM into terminationRequested. The handler writes the signal number as one
 * byte into a nonblocking socket pair. A QSocketNotifier on the other end wakes the event loop,
 * which reads every pending byte and emits one signal for each. The constructor installs the
 * handlers only once the pair and notifier exist, and the destructor restores the default actions
 * before closing both ends.
 */
#include "app/ui/TerminationSignals.h"

#include <csignal>
#include <cerrno>

#include <QSocketNotifier>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int gSignalPipe[2] = {-1, -1};  // the ends the handler sees; owned by the TerminationSignals

// Only async-signal-safe calls here: the byte carries the signal number to the
// event loop, which does the real work.
void onSignal(int signalNumber) {
    // errno is restored because write may change it beneath the code the signal interrupted.
    int savedErrno = errno;
    unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] auto written = ::write(gSignalPipe[1], &byte, 1);
    errno = savedErrno;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gSignalPipe) != 0) return;
    _reader.reset(gSignalPipe[0]);
    _writer.reset(gSignalPipe[1]);
    _notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        while (::read(gSignalPipe[0], &byte, 1) == 1) emit terminationRequested(byte);
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    gSignalPipe[0] = gSignalPipe[1] = -1;
    _reader.reset();
    _writer.reset();
}
