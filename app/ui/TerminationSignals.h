#pragma once
// Turns SIGINT and SIGTERM into a Qt signal on the main thread (self-pipe), so
// the application can quit through its normal termination path, which empties
// the temporary directory.
#include <QObject>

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
};
