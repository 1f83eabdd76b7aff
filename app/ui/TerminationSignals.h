#pragma once
// Turns SIGINT and SIGTERM into a Qt signal on the main thread (self-pipe), so
// the application can quit through its normal termination path, which empties
// the temporary directory.
#include <QObject>

#include "platform/core/FileDescriptor.h"

class QSocketNotifier;

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void terminationRequested(int signalNumber);

private:
    QSocketNotifier* _notifier = nullptr;
    // The pair's two ends: read by the notifier, written by the handler.
    platform::FileDescriptor _reader;
    platform::FileDescriptor _writer;
};
