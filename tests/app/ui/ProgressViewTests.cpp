#include <thread>

#include <QProgressBar>
#include <gtest/gtest.h>

#include "QtTestSupport.h"
#include "app/ui/ProgressViewController.h"

namespace {

class ProgressViewTest : public testing::Test {
protected:
    void SetUp() override { testApplication(); }
    // The view changes only after the queued notices reach the main thread.
    void setPercent(long percent) {
        status.progressPercent.set(percent);
        processPendingEvents();
    }
    StatusManager status;
};

TEST_F(ProgressViewTest, IndicatorIsBusyUntilTheFirstImageAndTwoZeroNoticesCancelOut) {
    ProgressViewController view(status);
    ASSERT_FALSE(view.isIndeterminate());

    struct Step {
        long percent;
        bool indeterminateAfter;
        int valueAfter;
    } steps[] = {
        {0, true, 0},     // a job starts: busy
        {0, false, 0},    // the second reset of the same start: still again
        {0, true, 0},     // and busy with the next notice below 1
        {33, false, 33},  // the first clip: determinate, showing the value
        {66, false, 66}, {100, false, 100},
    };
    for (const auto& step : steps) {
        setPercent(step.percent);
        EXPECT_EQ(view.isIndeterminate(), step.indeterminateAfter) << step.percent;
        if (!step.indeterminateAfter) {
            EXPECT_EQ(view.progressIndicator()->value(), step.valueAfter) << step.percent;
        }
    }
}

TEST_F(ProgressViewTest, NoticesFromAWorkerThreadReachTheViewOnTheMainThread) {
    ProgressViewController view(status);
    std::thread worker([&] {
        status.operation.set("Generating slideshow");
        status.progressPercent.set(42);
    });
    worker.join();
    ASSERT_TRUE(processEventsUntil([&] { return view.progressIndicator()->value() == 42; }));
    EXPECT_FALSE(view.isIndeterminate());
}

TEST_F(ProgressViewTest, NoticeQueuedBeforeTheViewWentIsDropped) {
    auto view = std::make_unique<ProgressViewController>(status);
    status.progressPercent.set(10);  // queued, not yet run
    view.reset();
    processPendingEvents();  // must not touch the destroyed view
    EXPECT_EQ(status.progressPercent.observerCount(), 0u);
}

}  // namespace
