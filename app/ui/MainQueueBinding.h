#pragma once
// Binds the main dispatch queue to the Qt event loop of the running
// application: main-queue work runs on the GUI thread, in order, between
// events. Call once, on the GUI thread, after the QApplication exists.
void BindMainQueueToEventLoop();
// After the event loop has ended: main-queue work is dropped, since nothing
// would run it (worker threads may still finish thumbnails meanwhile).
void UnbindMainQueueFromEventLoop();
