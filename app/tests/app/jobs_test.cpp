// Background jobs: work away from the UI thread, results on it, and results
// for a context that is gone dropped.

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "manual_jobs.h"
#include "window/grid.h"
#include "window/jobs.h"

namespace korvane::app {
namespace {

// Results are delivered through this thread's event loop, so waiting has to process events and not
// just sleep. With 1000 rounds of at least 2 ms it gives up after 2 seconds or more. The last call
// of the predicate decides, so a condition met in the final round still counts.
bool wait_for(const std::function<bool()>& pred) {
    for (int i = 0; i < 1000 && !pred(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return pred();
}

TEST(PoolJobs, WorkRunsAwayAndTheResultComesBackOnTheUiThread) {
    PoolJobs jobs;
    QObject ctx;
    QThread* ui = QThread::currentThread();
    // Written on the worker and read here, hence atomic. The other two variables are touched on
    // the UI thread alone and can stay plain.
    std::atomic<QThread*> worked_on{nullptr};
    QThread* applied_on = nullptr;
    int result = 0;
    jobs.run<int>(
        &ctx,
        [&] {
            worked_on = QThread::currentThread();
            return 42;
        },
        [&](int r) {
            applied_on = QThread::currentThread();
            result = r;
        });
    EXPECT_EQ(jobs.active(), 1u);
    ASSERT_TRUE(wait_for([&] { return result != 0; }));
    EXPECT_EQ(result, 42);
    EXPECT_NE(worked_on.load(), ui);
    EXPECT_EQ(applied_on, ui);
    EXPECT_EQ(jobs.active(), 0u);
}

TEST(PoolJobs, ManyJobsRunTogether) {
    PoolJobs jobs;
    QObject ctx;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    int done = 0;
    for (int i = 0; i < 8; ++i) {
        jobs.run<int>(
            &ctx,
            [&] {
                int now = ++inside;
                // Raises most to now unless it is already as high. A failed exchange reloads seen:
                // with now at 3 and another worker having just stored 4, seen becomes 4 and the
                // loop ends without lowering it.
                for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                // Wait for the others, bounded, so a serial pool still ends.
                for (int k = 0; k < 200 && most.load() < 8; ++k) QThread::msleep(5);
                --inside;
                return 1;
            },
            [&](int r) { done += r; });
    }
    ASSERT_TRUE(wait_for([&] { return done == 8; }));
    EXPECT_EQ(most.load(), 8) << "route tests of \"Test all\" must not queue behind each other";
}

TEST(PoolJobs, ResultForAContextThatIsGoneIsDropped) {
    PoolJobs jobs;
    // Held by pointer so that the context can be destroyed while its job is still running.
    auto ctx = std::make_unique<QObject>();
    std::atomic<bool> release{false};
    bool applied = false;
    jobs.run<int>(
        ctx.get(),
        [&] {
            while (!release) QThread::msleep(1);
            return 1;
        },
        [&](int) { applied = true; });
    ctx.reset();
    // The worker is let go only after the context has been destroyed, so its result is bound to
    // arrive too late.
    release = true;
    // A job whose result is dropped still has to leave the active count, or anything that waits
    // for zero would wait forever.
    ASSERT_TRUE(wait_for([&] { return jobs.active() == 0; }));
    EXPECT_FALSE(applied);
}

TEST(ManualJobs, FinishInAnyOrderAndByLabel) {
    test::ManualJobs jobs;
    QObject ctx;
    std::vector<std::string> applied;
    for (const char* label : {"scan", "models:p1", "scan"}) {
        jobs.run<std::string>(
            &ctx, label, [label] { return std::string(label); }, [&](std::string r) { applied.push_back(r); });
    }
    EXPECT_EQ(jobs.labels(), (std::vector<std::string>{"scan", "models:p1", "scan"}));
    EXPECT_EQ(jobs.count("scan"), 2u);
    // The higher index goes first, so index 0 means the first scan whether or not finished jobs
    // leave the list.
    jobs.finish(2);
    jobs.finish(0);
    EXPECT_EQ(applied, (std::vector<std::string>{"scan", "scan"}));
    EXPECT_TRUE(jobs.finish("models:p1"));
    // A label with no pending job gives false, so a test notices when the job it expects was not
    // submitted.
    EXPECT_FALSE(jobs.finish("models:p1"));
    EXPECT_EQ(jobs.pending(), 0u);
    // submitted() keeps counting finished jobs, unlike count() and pending().
    EXPECT_EQ(jobs.submitted("scan"), 2u);
}

struct GridRow {
    const char* name;
    float width;
    int gallery;
    int providers;
};

TEST(Grid, ColumnsForWindowWidths) {
    // Widths are those of the whole window. Two columns are the floor even when nothing is left
    // beside the sidebar, or the width is zero or negative, so a grid always has columns to fill.
    // The caps are 8 for the gallery and 6 for providers.
    const GridRow rows[] = {
        {"default window", 1100, 3, 2},
        {"minimum window", 880, 2, 2},
        {"wide", 1700, 6, 5},
        {"very wide, capped", 2000, 8, 6},
        {"huge, capped", 100000, 8, 6},
        {"narrower than the sidebar", 100, 2, 2},
        {"zero", 0, 2, 2},
        {"negative", -500, 2, 2},
    };
    for (const GridRow& row : rows) {
        EXPECT_EQ(gallery_columns(row.width), row.gallery) << row.name;
        EXPECT_EQ(providers_columns(row.width), row.providers) << row.name;
    }
}

}  // namespace
}  // namespace korvane::app
