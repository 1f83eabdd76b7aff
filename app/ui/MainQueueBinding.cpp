/*
 * Runs main-queue work as queued calls on the Qt application object, and afterwards swaps in an
 * executor that discards work.
 */
#include "app/ui/MainQueueBinding.h"

#include <QCoreApplication>

#include "platform/dispatch/DispatchQueue.h"

void BindMainQueueToEventLoop() {
    platform::SetMainThread();
    platform::SetMainQueueExecutor([](platform::DispatchQueue::Work work) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
    });
}

void UnbindMainQueueFromEventLoop() {
    platform::SetMainQueueExecutor([](platform::DispatchQueue::Work) {});
}
