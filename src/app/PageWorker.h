// A page's one worker thread: a new run starts only after the last one was joined, and
// `finished` is posted to the page's GUI thread after each run (dropped if the page is gone).
// The page joins it before anything the worker uses is destroyed.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <thread>

namespace velmora {

class PageWorker {
public:
    PageWorker() = default;
    PageWorker(const PageWorker&) = delete;
    PageWorker& operator=(const PageWorker&) = delete;
    ~PageWorker() { join(); }

    void start(QObject* page, std::function<void()> body, std::function<void()> finished) {
        join();
        done_ = false;
        thread_ = std::thread([this, page, body = std::move(body), finished = std::move(finished)] {
            body();
            done_ = true;
            QPointer<QObject> guard = page;
            QMetaObject::invokeMethod(
                page, [guard, finished] { if (guard) finished(); }, Qt::QueuedConnection);
        });
    }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    // Started and not joined yet (it may have finished its run).
    bool joinable() const { return thread_.joinable(); }
    // Its run has not ended.
    bool running() const { return thread_.joinable() && !done_; }

private:
    std::thread thread_;
    std::atomic<bool> done_{true};
};

} // namespace velmora
