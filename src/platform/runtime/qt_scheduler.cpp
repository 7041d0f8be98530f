#include "platform/runtime/qt_scheduler.h"

#include <openssl/crypto.h>

#include <sys/timerfd.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QSemaphore>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/runtime/sync_wait.h"

namespace kv {

// The queue threads of one scheduler that have not ended yet.
struct QtScheduler::Threads {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

namespace {

class QueueThread final : public QThread {
  public:
    explicit QueueThread(std::shared_ptr<QtScheduler::Threads> threads)
        : threads_(std::move(threads)) {
        std::lock_guard lock(threads_->mutex);
        ++threads_->running;
    }

  private:
    void run() override {
        setCurrentQueueLabel(objectName().toStdString());
        exec();
        // OpenSSL otherwise frees this thread's state in a thread-local destructor, which runs
        // after wait() has returned and can lose the race with its exit-time clean-up.
        OPENSSL_thread_stop();
        std::lock_guard lock(threads_->mutex);
        --threads_->running;
        threads_->ended.notify_all();
    }

    std::shared_ptr<QtScheduler::Threads> threads_;
};

// A one-shot timer owned by `context`, so that the context's end takes the task (and what it
// holds) with it; a Qt single-shot functor would live on until its thread's dispatcher ends.
void startOwnedTimer(QObject* context, std::chrono::milliseconds ms, std::function<void()> fire) {
    auto* timer = new QTimer(context);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, context, [timer, fire = std::move(fire)] {
        timer->deleteLater();
        fire();
    });
    timer->start(ms);
}

// Threads of queues whose last owner let go from inside their own tasks. They are joined later:
// a thread still running at exit would outlive the libraries' own clean-up (OpenSSL frees its
// per-thread state only for threads that ended before it).
std::mutex orphansMutex;
std::vector<QThread*> orphans;

void adopt(QThread* thread) {
    std::lock_guard lock(orphansMutex);
    orphans.push_back(thread);
}

// Deletes the orphans that ended; with `waitAll`, waits for the others first.
void reapOrphans(bool waitAll) {
    std::vector<QThread*> mine;
    {
        std::lock_guard lock(orphansMutex);
        mine.swap(orphans);
    }
    std::vector<QThread*> running;
    for (QThread* t : mine) {
        bool ended = t != QThread::currentThread() &&
                     // Bounded so a task stuck on another thread cannot hang the exit.
                     (waitAll ? t->wait(QDeadlineTimer(10'000)) : t->isFinished());
        if (ended)
            delete t;
        else
            running.push_back(t);
    }
    std::lock_guard lock(orphansMutex);
    orphans.insert(orphans.end(), running.begin(), running.end());
}

}  // namespace

QtQueue::QtQueue(std::string label) : label_(std::move(label)), thread_(QThread::currentThread()) {
    context_ = new QObject;
    setCurrentQueueLabel(label_);
}

QtQueue::QtQueue(std::string label, QThread* ownThread)
    : label_(std::move(label)), thread_(ownThread), ownsThread_(true) {
    thread_->setObjectName(QString::fromStdString(label_));
    context_ = new QObject;
    context_->moveToThread(thread_);
    thread_->start();
}

QtQueue::~QtQueue() {
    if (!ownsThread_) {
        close();
        return;
    }
    // The context is deleted and the loop told to quit by one queued task, so tasks posted
    // before this still run and the context never outlives its loop.
    QObject* ctx = context_;
    QThread* thread = thread_;
    QMetaObject::invokeMethod(
        ctx,
        [ctx, thread] {
            delete ctx;
            thread->quit();
        },
        Qt::QueuedConnection);
    if (QThread::currentThread() == thread_) {
        // The last owner let go from inside one of this queue's tasks: the thread cannot wait
        // for itself; it is joined later.
        adopt(thread_);
        return;
    }
    thread_->wait();
    delete thread_;
}

void QtQueue::post(Task task) { tryPost(std::move(task)); }

bool QtQueue::tryPost(Task task) {
    {
        std::lock_guard lock(postMutex_);
        if (!closed_) {
            QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
            return true;
        }
    }
    // Dropped outside the lock: what the task holds may post again as it goes.
    task = nullptr;
    return false;
}

void QtQueue::close() {
    QObject* ctx = nullptr;
    {
        std::lock_guard lock(postMutex_);
        if (closed_) return;
        closed_ = true;
        ctx = context_;
        context_ = nullptr;
    }
    delete ctx;
}

TimerHandle QtQueue::postAfter(Duration delay, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
    if (ms.count() < 0) ms = {};
    QObject* ctx = context_;
    auto fire = [cancelled, task = std::move(task)] {
        if (!cancelled->load()) task();
    };
    // Qt timers belong to the thread that starts them, so start it on the queue's own thread.
    post(
        [ctx, ms, fire = std::move(fire)]() mutable { startOwnedTimer(ctx, ms, std::move(fire)); });
    return TimerHandle(cancelled);
}

TimerHandle QtQueue::postAfterContinuous(Duration delay, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    if (delay < Duration::zero()) delay = Duration::zero();
    QObject* ctx = context_;
    auto fire = [cancelled, task = std::move(task)] {
        if (!cancelled->load()) task();
    };
    post([ctx, delay, fire = std::move(fire)]() mutable {
        // Qt's timers stop while the machine sleeps; a CLOCK_BOOTTIME timer does not.
        int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: a monotonic timer is the closest remaining choice.
            startOwnedTimer(ctx, std::chrono::ceil<std::chrono::milliseconds>(delay),
                            std::move(fire));
            return;
        }
        itimerspec when{};
        auto whole = std::chrono::duration_cast<std::chrono::seconds>(delay);
        when.it_value.tv_sec = whole.count();
        when.it_value.tv_nsec = static_cast<long>((delay - whole).count());
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
        ::timerfd_settime(fd, 0, &when, nullptr);
        auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, ctx);
        auto open = std::make_shared<bool>(true);
        QObject::connect(notifier, &QSocketNotifier::activated, ctx,
                         [notifier, fd, open, fire = std::move(fire)] {
                             notifier->setEnabled(false);
                             notifier->deleteLater();
                             *open = false;
                             ::close(fd);
                             fire();
                         });
        // A queue that ends first takes the notifier with its context; the descriptor goes too.
        QObject::connect(notifier, &QObject::destroyed, [fd, open] {
            if (*open) ::close(fd);
        });
    });
    return TimerHandle(cancelled);
}

bool QtQueue::isCurrent() const { return QThread::currentThread() == thread_; }

void QtQueue::runSync(const Task& task) {
    if (isCurrent()) {
        task();
        return;
    }
    noteSyncWait(currentQueueLabel(), label_);
    QSemaphore done;
    if (!tryPost([&] {
            task();
            done.release();
        })) {
        return;  // closed: nothing will ever run it
    }
    done.acquire();
}

QtScheduler::QtScheduler()
    : main_(new QtQueue("korvaline.main")), threads_(std::make_shared<Threads>()) {}

QtScheduler::~QtScheduler() {
    // Work still in flight on other queues (a cloud call that has not timed out) may be the
    // last owner of its queue, or hold it through a task or timer pending here. Closing the
    // main queue lets those go now and drops every later completion on the thread that
    // finishes, so those threads end; they must end before the process's own clean-up, which
    // their tasks may touch (the clock, OpenSSL). Bounded so a stuck call cannot hang the exit.
    main_->close();
    bool ended = false;
    {
        std::unique_lock lock(threads_->mutex);
        ended = threads_->ended.wait_for(lock, std::chrono::seconds(10),
                                         [this] { return threads_->running == 0; });
    }
    reapOrphans(true);
    // A thread past the limit may still post here: the closed queue must outlive it.
    if (!ended) {
        static std::vector<std::unique_ptr<QtQueue>> stillReachable;
        stillReachable.push_back(std::move(main_));
    }
}

std::shared_ptr<Queue> QtScheduler::makeSerialQueue(std::string label) {
    reapOrphans(false);
    return std::shared_ptr<Queue>(new QtQueue(std::move(label), new QueueThread(threads_)));
}

}  // namespace kv
