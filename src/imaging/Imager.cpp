/*
 * Copies a source of known size into an image target in rescue passes, recording in a Mapfile what
 * each byte range became, and formats that map and its totals for display. runImage builds a Run,
 * which normalises the options, marks uncovered map ranges as never tried and saves the map before
 * reading anything. It then runs a skipping copy pass, a second copy pass without skipping,
 * trimming, scraping and the configured retries. Every read goes through copy, and tick runs
 * between reads for progress, timed saves, pause and stop. Each save flushes the target before the
 * MapKeeper writes the map, and finish saves once more before returning.
 */
#include "imaging/Imager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>

namespace velmora::imaging {

// Splits [0, size) into nearly equal blocks: one with any Bad byte is Bad, else one with any byte
// not Finished is NotTried. Example: size 10, count 4 gives bounds 0, 2, 5, 7, 10.
std::vector<BlockState> mapBlocks(const Mapfile& map, int64_t size, int count) {
    std::vector<BlockState> out;
    if (size <= 0 || count <= 0)
        return out;
    // With size below count, fewer blocks are made so that none is empty.
    const int64_t n = std::min<int64_t>(count, size);
    out.reserve(size_t(n));
    for (int64_t i = 0; i < n; ++i) {
        // In 128 bits: i * size overflows for the largest disks.
        int64_t from = int64_t((__int128(i) * size) / n), to = int64_t((__int128(i + 1) * size) / n);
        MapTotals t = map.totals(from, to);
        if (t.of(MapStatus::Bad) > 0)
            out.push_back(BlockState::Bad);
        else if (t.of(MapStatus::Finished) < to - from)
            out.push_back(BlockState::NotTried);
        else
            out.push_back(BlockState::Good);
    }
    return out;
}

// Below 1024 the exact byte count is shown; otherwise it divides by 1024 until under 1024 or at
// TiB, so 1536 gives "1.50 KiB" and anything larger stays in TiB.
std::string byteText(int64_t bytes) {
    char buf[48];
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%lld B", (long long)bytes);
        return buf;
    }
    double v = double(bytes);
    int u = -1;
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    std::snprintf(buf, sizeof buf, "%.2f %s", v, units[u]);
    return buf;
}

// Any phase character other than the four listed, '+' included, reads as "finished".
std::string statusLine(const ImageStats& s) {
    const char* phase = s.phase == '?'   ? "copying"
                        : s.phase == '*' ? "trimming"
                        : s.phase == '/' ? "scraping"
                        : s.phase == '-' ? "retrying"
                                         : "finished";
    char buf[256];
    std::snprintf(buf, sizeof buf, "pass %d %s, %s/s, rescued %s, bad %s in %lld areas, %lld read errors, last good read %.0f s ago",
                  s.pass, phase, byteText(int64_t(s.rate)).c_str(), byteText(s.rescued).c_str(),
                  byteText(s.bad).c_str(), (long long)s.badAreas, (long long)s.readErrors, s.sinceGoodRead);
    return buf;
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// These errors mean the device itself is gone rather than a sector being unreadable, so they end
// the run instead of marking ranges. ENOMEDIUM and ESHUTDOWN are checked only where the platform
// defines them.
bool sourceGone(int err) {
    if (err == ENODEV || err == ENXIO || err == ENOTCONN)
        return true;
#if defined(ENOMEDIUM) && defined(ESHUTDOWN)
    if (err == ENOMEDIUM || err == ESHUTDOWN)
        return true;
#endif
    return false;
}

class Run {
public:
    Run(readWriteInterface& source, int64_t size, ImageTarget& target, Mapfile& map, MapKeeper* keeper,
        const ImageOptions& options, const ImageControl& control)
        : source_(source), size_(size), target_(target), map_(map), keeper_(keeper), o_(options), c_(control) {
        // A cluster below one sector becomes one sector, and the rest is rounded down to whole
        // sectors: with 512-byte sectors, 1000 becomes 512.
        if (o_.sectorSize <= 0)
            o_.sectorSize = 512;
        o_.clusterSize = std::max(o_.sectorSize, o_.clusterSize / o_.sectorSize * o_.sectorSize);
        o_.minSkip = std::max(o_.sectorSize, o_.minSkip / o_.sectorSize * o_.sectorSize);
        // The default largest skip is 1% of the source, kept between 64 KiB and 1 GiB: a 500 GB
        // source gets 1 GiB.
        if (o_.maxSkip <= 0)
            o_.maxSkip = std::clamp<int64_t>(size / 100, 64 << 10, int64_t(1) << 30);
        o_.maxSkip = std::max(o_.minSkip, o_.maxSkip / o_.sectorSize * o_.sectorSize);
        // Aligned for devices opened without the cache.
        buffer_.reset(static_cast<uint8_t*>(
            ::operator new(size_t(o_.clusterSize + 4095) / 4096 * 4096, std::align_val_t(4096), std::nothrow)));
        start_ = lastGood_ = lastReport_ = lastSave_ = Clock::now();
    }

    ImageResult run() {
        if (!buffer_)
            return finish(ImageResult::End::WriteFailed, "not enough memory for the copy buffer");
        // The map covers [0, size): what it does not cover yet is still to be tried.
        if (map_.empty())
            map_.set(0, size_, MapStatus::NonTried);
        // A saved map may cover less than this source; its uncovered ends are added as never
        // tried.
        if (map_.start() > 0)
            map_.set(0, std::min(map_.start(), size_), MapStatus::NonTried);
        if (map_.end() < size_)
            map_.set(map_.end(), size_ - map_.end(), MapStatus::NonTried);

        // A map from the start: an image without one could not be continued.
        if (!save())
            return finish(end_, message_);
        // Only a map saved during the first copy pass resumes at its position; in every other case
        // the pass starts at 0, and findNext skips ranges already handled.
        int64_t resumeAt = map_.currentStatus == '?' && map_.currentPass <= 1 ? std::clamp<int64_t>(map_.currentPos, 0, size_) : 0;
        // Order matters: pass 2 reads what pass 1 jumped over, trimming works on what both passes
        // left NonTrimmed, and scraping takes trimming's middles.
        if (!copyPass(1, resumeAt, true) || !copyPass(2, 0, false) || !trim() || !scrape())
            return finish(end_, message_);
        for (int r = 1; r <= o_.retries; ++r)
            if (!retry(r))
                return finish(end_, message_);
        map_.currentStatus = '+';
        map_.currentPos = 0;
        return finish(ImageResult::End::Finished, "");
    }

private:
    enum class Read { Good, Bad, Failed };

    // Reads [pos, pos + n) and writes what arrived to the image; `good` is how many bytes from
    // pos did (whole sectors). Failed: the run must end (end_ set).
    Read copy(int64_t pos, int64_t n, int64_t& good) {
        // Cleared so the error read below belongs to this read alone.
        source_.lastError = 0;
        good = source_.readPrefix(o_.sourceOffset + pos, buffer_.get(), uint32_t(n));
        if (good < n)
            good = good / o_.sectorSize * o_.sectorSize;
        if (good > 0) {
            if (!target_.write(pos, buffer_.get(), size_t(good))) {
                end_ = ImageResult::End::WriteFailed;
                message_ = std::string("cannot write the image: ") + std::strerror(target_.lastError);
                return Read::Failed;
            }
            lastGood_ = Clock::now();
            rescuedThisRun_ += good;
        }
        if (good == n)
            return Read::Good;
        int err = source_.lastError;
        if (sourceGone(err)) {
            end_ = ImageResult::End::SourceLost;
            message_ = std::string("the source went away: ") + std::strerror(err);
            // The prefix that did arrive is recorded here, because the caller returns at once on
            // Failed.
            map_.set(pos, good, MapStatus::Finished);
            return Read::Failed;
        }
        ++readErrors_;
        return Read::Bad;
    }

    // For one-sector reads, where any shortfall means the whole sector failed.
    Read copy(int64_t pos, int64_t n) {
        int64_t good = 0;
        return copy(pos, n, good);
    }

    // Between reads: progress, a map save when due, pause and stop. False ends the run.
    bool tick() {
        auto now = Clock::now();
        // Progress goes out at most every 200 ms.
        if (now - lastReport_ >= std::chrono::milliseconds(200))
            report(now);
        if (seconds(now - lastSave_) >= o_.saveSeconds && !save())
            return false;
        // A pause is not entered once stop is requested; wait is given the stop flag so it can
        // return on stop.
        if (c_.pause && c_.pause->paused() && !(c_.stop && c_.stop->load())) {
            // A paused run keeps its map saved: the pause may end with the power.
            if (!save())
                return false;
            c_.pause->wait(c_.stop);
        }
        if (c_.stop && c_.stop->load()) {
            end_ = ImageResult::End::Stopped;
            return false;
        }
        return true;
    }

    bool save() {
        // Set before the flush, so a failed save is not retried on every tick.
        lastSave_ = Clock::now();
        // The image's bytes first: the map never claims bytes that are not on the disk yet.
        if (!target_.flush()) {
            end_ = ImageResult::End::WriteFailed;
            message_ = std::string("cannot write the image: ") + std::strerror(target_.lastError);
            return false;
        }
        std::string why;
        if (keeper_ && !keeper_->save(map_, why)) {
            end_ = ImageResult::End::MapFailed;
            message_ = why;
            return false;
        }
        return true;
    }

    ImageStats stats(Clock::time_point now) {
        ImageStats s;
        MapTotals t = map_.totals(0, size_);
        s.size = size_;
        s.rescued = t.of(MapStatus::Finished);
        s.nonTried = t.of(MapStatus::NonTried);
        s.nonTrimmed = t.of(MapStatus::NonTrimmed);
        s.nonScraped = t.of(MapStatus::NonScraped);
        s.bad = t.of(MapStatus::Bad);
        s.badAreas = t.areasOf(MapStatus::Bad);
        s.readErrors = readErrors_;
        s.elapsed = seconds(now - start_);
        s.sinceGoodRead = seconds(now - lastGood_);
        s.averageRate = s.elapsed > 0 ? double(rescuedThisRun_) / s.elapsed : 0;
        samples_.push_back({now, rescuedThisRun_});
        // The rate is measured over about the last three seconds: the oldest sample is dropped
        // while the next one is at least 3 s old, and at least two are kept. With samples at 0, 1
        // and 2 s and now at 4 s, the 0 s sample goes and the rate covers 3 s.
        while (samples_.size() > 2 && seconds(now - samples_[1].first) >= 3.0)
            samples_.pop_front();
        double dt = seconds(now - samples_.front().first);
        s.rate = dt > 0 ? double(rescuedThisRun_ - samples_.front().second) / dt : s.averageRate;
        s.pass = map_.currentPass;
        s.phase = map_.currentStatus;
        return s;
    }

    void report(Clock::time_point now) {
        lastReport_ = now;
        ImageStats s = stats(now);
        if (c_.progress) {
            // Position counts every byte with a final state, rescued or bad, against the range of
            // size_ set in setPhase.
            c_.progress->setPosition(s.rescued + s.bad);
            c_.progress->setStatus(statusLine(s));
        }
        if (c_.observer)
            c_.observer(s, map_);
    }

    ImageResult finish(ImageResult::End end, const std::string& message) {
        ImageResult r;
        r.end = end;
        r.message = message;
        // Whatever ended the run, the map says what was done (a failed save was tried already).
        if (end != ImageResult::End::MapFailed && end != ImageResult::End::WriteFailed && !save()) {
            r.end = end_;
            r.message = message_;
        } else if (end == ImageResult::End::WriteFailed && keeper_ && target_.flush()) {
            // A full disk: what was written before it filled is durable and worth recording.
            std::string why;
            // The result of this save is not checked; the write failure stays the reported end.
            keeper_->save(map_, why);
        }
        r.stats = stats(Clock::now());
        report(Clock::now());
        return r;
    }

    int64_t sectorEnd(int64_t pos, int64_t limit) const {
        // Next sector boundary after pos, capped at limit: pos 1000, 512-byte sectors, limit 4096
        // gives 1024.
        int64_t next = (pos / o_.sectorSize + 1) * o_.sectorSize;
        return std::min(next, limit);
    }

    void setPhase(char status, int pass) {
        map_.currentStatus = status;
        map_.currentPass = pass;
        if (c_.progress)
            c_.progress->setRange(0, size_);
    }

    // Large reads over what was never tried. With skipping, an error jumps ahead and leaves
    // the jumped-over part for the next pass.
    bool copyPass(int pass, int64_t from, bool skipping) {
        setPhase('?', pass);
        int64_t pos = from, skip = o_.minSkip;
        while (auto a = map_.findNext(pos, MapStatus::NonTried, size_)) {
            // Reads run to the next cluster boundary, so an unaligned start realigns: cluster
            // 65536, area at 70000 gives n = 61072.
            int64_t n = std::min(a->end(), (a->pos / o_.clusterSize + 1) * o_.clusterSize) - a->pos;
            map_.currentPos = a->pos;
            int64_t good = 0;
            Read r = copy(a->pos, n, good);
            if (r == Read::Failed)
                return false;
            map_.set(a->pos, good, MapStatus::Finished);
            if (r == Read::Good) {
                pos = a->pos + n;
                skip = o_.minSkip;
            } else {
                // What arrived before the read broke off is rescued; the rest of the cluster
                // goes to trimming.
                int64_t failedAt = a->pos + good;
                int64_t failedEnd = a->pos + n;
                map_.set(failedAt, failedEnd - failedAt, MapStatus::NonTrimmed);
                pos = failedEnd;
                if (skipping) {
                    // The jump is capped at the end of the source so pos + skip cannot pass size_.
                    // Each consecutive error doubles the jump up to maxSkip, and a good read
                    // resets it. What was jumped over stays NonTried for pass 2.
                    pos = pos > size_ - skip ? size_ : pos + skip;
                    skip = std::min(skip * 2, o_.maxSkip);
                }
            }
            if (!tick())
                return false;
        }
        return true;
    }

    // The failed pieces, one sector at a time from each edge up to the first bad sector; the
    // middle is left for scraping.
    bool trim() {
        setPhase('*', 1);
        int64_t pos = 0;
        while (auto a = map_.findNext(pos, MapStatus::NonTrimmed, size_)) {
            int64_t s = a->pos, e = a->end();
            // Taken before e shrinks, so the search resumes past the whole original piece.
            pos = e;
            while (s < e) {
                int64_t n = sectorEnd(s, e) - s;
                map_.currentPos = s;
                Read r = copy(s, n);
                if (r == Read::Failed)
                    return false;
                map_.set(s, n, r == Read::Good ? MapStatus::Finished : MapStatus::Bad);
                s += n;
                if (!tick())
                    return false;
                if (r == Read::Bad)
                    break;
            }
            while (e > s) {
                // The last sector before e, never below s, so the backward reads cannot overlap
                // what the forward reads covered.
                int64_t b = std::max(s, (e - 1) / o_.sectorSize * o_.sectorSize);
                map_.currentPos = b;
                Read r = copy(b, e - b);
                if (r == Read::Failed)
                    return false;
                map_.set(b, e - b, r == Read::Good ? MapStatus::Finished : MapStatus::Bad);
                e = b;
                if (!tick())
                    return false;
                if (r == Read::Bad)
                    break;
            }
            if (s < e)
                map_.set(s, e - s, MapStatus::NonScraped);
        }
        return true;
    }

    // Every sector of `status` read once more: good ones are rescued, the rest are bad.
    bool sectorPass(MapStatus status) {
        int64_t pos = 0;
        while (auto a = map_.findNext(pos, status, size_)) {
            int64_t n = sectorEnd(a->pos, a->end()) - a->pos;
            map_.currentPos = a->pos;
            Read r = copy(a->pos, n);
            if (r == Read::Failed)
                return false;
            map_.set(a->pos, n, r == Read::Good ? MapStatus::Finished : MapStatus::Bad);
            // pos moves past each sector, so one just marked Bad is not read again in the same
            // pass.
            pos = a->pos + n;
            if (!tick())
                return false;
        }
        return true;
    }

    bool scrape() {
        setPhase('/', 1);
        return sectorPass(MapStatus::NonScraped);
    }

    bool retry(int pass) {
        // Each retry pass rereads every Bad sector once; the pass number is what the status line
        // shows.
        setPhase('-', pass);
        return sectorPass(MapStatus::Bad);
    }

    struct FreeDeleter {
        // Must match the aligned operator new used for buffer_.
        void operator()(uint8_t* p) const { ::operator delete(p, std::align_val_t(4096)); }
    };

    readWriteInterface& source_;
    int64_t size_;
    ImageTarget& target_;
    Mapfile& map_;
    MapKeeper* keeper_;
    ImageOptions o_;
    const ImageControl& c_;
    std::unique_ptr<uint8_t, FreeDeleter> buffer_;
    Clock::time_point start_, lastGood_, lastReport_, lastSave_;
    std::deque<std::pair<Clock::time_point, int64_t>> samples_;
    int64_t readErrors_ = 0;
    int64_t rescuedThisRun_ = 0;
    ImageResult::End end_ = ImageResult::End::Stopped;
    std::string message_;
};

} // namespace

ImageResult runImage(readWriteInterface& source, int64_t size, ImageTarget& target, Mapfile& map, MapKeeper* keeper,
                     const ImageOptions& options, const ImageControl& control) {
    // An empty or unknown size returns SourceLost without touching the map or the target.
    if (size <= 0) {
        ImageResult r;
        r.end = ImageResult::End::SourceLost;
        r.message = "the source is empty or of unknown size";
        return r;
    }
    Run run(source, size, target, map, keeper, options, control);
    return run.run();
}

} // namespace velmora::imaging
