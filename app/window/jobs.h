#pragma once
// Background jobs: the work runs away from the UI thread with copies of what
// it needs, and its result is applied on the UI thread. A result whose
// context object is gone by then is dropped.

#include <QObject>
#include <QPointer>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

class QThreadPool;

namespace korvane::app {

class Jobs {
public:
    // One job as the runners see it: the work, which returns the step that
    // applies its result.
    using Task = std::function<std::function<void()>()>;

    virtual ~Jobs() = default;

    // Runs `work` in the background and hands its result to `apply` on the UI
    // thread, unless `ctx` was destroyed in between. `label` names the kind
    // of job ("scan", "models:<id>", ...) for tests that pick jobs by name.
    template <class R>
    void run(QObject* ctx, std::string label, std::function<R()> work, std::function<void(R)> apply) {
        QPointer<QObject> guard(ctx);
        submit(std::move(label), [guard, work = std::move(work), apply = std::move(apply)]() mutable {
            auto result = std::make_shared<R>(work());
            return std::function<void()>([guard, apply, result]() mutable {
                if (guard) apply(std::move(*result));
            });
        });
    }
    template <class R>
    void run(QObject* ctx, std::function<R()> work, std::function<void(R)> apply) {
        run<R>(ctx, std::string(), std::move(work), std::move(apply));
    }

    // Jobs started and not yet applied (or dropped).
    virtual std::size_t active() const = 0;

protected:
    virtual void submit(std::string label, Task task) = 0;
};

// The application's runner: a private pool of 16 threads, so every route of
// "Test all" runs at once. Nobody ever waits for it at exit: a job may take
// minutes, and it holds only copies.
class PoolJobs final : public QObject, public Jobs {
public:
    PoolJobs();
    // Waits for running work (tests); the application never destroys it.
    ~PoolJobs() override;

    std::size_t active() const override;

protected:
    void submit(std::string label, Task task) override;

private:
    QThreadPool* pool_;
    std::shared_ptr<std::size_t> active_;  // touched on the UI thread only
};

}  // namespace korvane::app
