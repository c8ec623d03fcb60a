/*
 * Forwards a worker's progress and status to the GUI thread as queued calls that run only while
 * the page still exists. setRange works out the scale that later setPosition calls divide by, and
 * both run in posting order on the GUI thread.
 */
#include "app/PostedProgress.h"

#include "app/RunReport.h"

#include <QMetaObject>
#include <QProgressBar>

#include <climits>

namespace velmora {

PostedProgress::PostedProgress(QObject* page, std::function<QProgressBar*()> bar,
                               std::function<void(const QString&)> status)
    : page_(page), bar_(std::move(bar)), status_(std::move(status)) {}

void PostedProgress::post(std::function<void()> f) {
    QPointer<QObject> guard = page_;
    if (!guard)
        return;
    QMetaObject::invokeMethod(
        guard.data(), [guard, f = std::move(f)] { if (guard) f(); }, Qt::QueuedConnection);
}

void PostedProgress::setRange(int64_t low, int64_t high) {
    lastPosition_ = -1;
    post([this, low, high] {
        // The bar counts in int; large ranges are scaled.
        scale_ = 1;
        // For example, with low 0 and high 10,000,000,000 the scale doubles up to 8, so the bar
        // runs from 0 to 1,250,000,000.
        while (high > low && (high - low) / scale_ > INT32_MAX)
            scale_ *= 2;
        if (QProgressBar* b = bar_())
            b->setRange(int(low / scale_), int(high / scale_));
    });
}

void PostedProgress::setPosition(int64_t position) {
    // A repeated position posts nothing. setRange and finish reset the last position to -1, so the
    // first position after them is always posted.
    if (lastPosition_.exchange(position) == position)
        return;
    post([this, position] {
        if (QProgressBar* b = bar_())
            b->setValue(int(position / scale_));
    });
}

void PostedProgress::finish() {
    lastPosition_ = -1;
    post([this] { fillBar(bar_()); });
}

void fillBar(QProgressBar* b) {
    if (!b)
        return;
    if (b->maximum() <= b->minimum())
        b->setRange(0, 1);
    b->setValue(b->maximum());
}

void PostedProgress::setStatus(const std::string& text) {
    QString t = QString::fromStdString(readableStatus(text));
    post([this, t] { status_(t); });
}

} // namespace velmora
