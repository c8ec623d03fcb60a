// Progress and status from a page's worker, posted to the GUI thread without waiting for it,
// so a page that closes while its worker runs never waits on a worker that waits on the page.
#pragma once

#include "host/Host.h"

#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>

class QObject;
class QProgressBar;

namespace velmora {

// Shows `bar` full (a busy bar becomes a full one).
void fillBar(QProgressBar* bar);

class PostedProgress final : public ProgressSink {
public:
    // `bar` and `status` are called on the GUI thread only, while `page` exists (the bar may be
    // made after this object).
    PostedProgress(QObject* page, std::function<QProgressBar*()> bar, std::function<void(const QString&)> status);

    void setRange(int64_t low, int64_t high) override;
    void setPosition(int64_t position) override;
    // Status texts show raw "%f" numbers as readable sizes.
    void setStatus(const std::string& text) override;
    // The work is over: the bar shows full (a busy bar too), whatever the worker last said.
    void finish();

    // Runs `f` on the GUI thread later, unless the page has gone by then.
    void post(std::function<void()> f);

private:
    QPointer<QObject> page_;
    std::function<QProgressBar*()> bar_;
    std::function<void(const QString&)> status_;
    int64_t scale_ = 1;                  // progress values per bar step (GUI thread)
    std::atomic<int64_t> lastPosition_{-1};  // a position already posted is not posted again
};

} // namespace velmora
