#include "platform/runtime/qt_scheduler.h"

#include <QCoreApplication>
#include <QObject>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <chrono>

namespace kv {

QtQueue::QtQueue(std::string label) : label_(std::move(label)), thread_(QThread::currentThread()) {
    context_ = new QObject;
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
        delete context_;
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
        // for itself, so it cleans up after its loop ends.
        QObject::connect(thread_, &QThread::finished, thread_, &QObject::deleteLater);
        return;
    }
    thread_->wait();
    delete thread_;
}

void QtQueue::post(Task task) {
    QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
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
    post([ctx, ms, fire = std::move(fire)] { QTimer::singleShot(ms, Qt::PreciseTimer, ctx, fire); });
    return TimerHandle(cancelled);
}

bool QtQueue::isCurrent() const { return QThread::currentThread() == thread_; }

void QtQueue::runSync(const Task& task) {
    if (isCurrent()) {
        task();
        return;
    }
    QSemaphore done;
    post([&] {
        task();
        done.release();
    });
    done.acquire();
}

QtScheduler::QtScheduler() : main_(new QtQueue("korvaline.main")) {}
QtScheduler::~QtScheduler() = default;

std::shared_ptr<Queue> QtScheduler::makeSerialQueue(std::string label) {
    return std::shared_ptr<Queue>(new QtQueue(std::move(label), new QThread));
}

}  // namespace kv
