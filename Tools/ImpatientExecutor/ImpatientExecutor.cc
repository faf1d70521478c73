#include "ImpatientExecutor.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "BackgroundQueue.h"

namespace nolt {

namespace {

using Clock = std::chrono::steady_clock;

// The limit as a count of nanoseconds, the product truncated toward zero; NaN counts as no time
// and anything beyond the range of the count as the largest count.
std::int64_t limitInNanoseconds(double seconds) {
    double ns = seconds * 1e9;
    if (std::isnan(ns)) return 0;
    if (ns >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (ns <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ns);
}

}  // namespace

bool ImpatientExecutor::executeBlock(Block targetBlock, double timeout, Block timeoutBlock) {
    auto executor = std::make_shared<ImpatientExecutor>();
    executor->setTargetBlock(std::move(targetBlock));
    executor->setTimeout(timeout);
    executor->setTimeoutBlock(std::move(timeoutBlock));
    return executor->fire();
}

bool ImpatientExecutor::fire() {
    Block work = targetBlock();
    if (!work) {
        std::fputs("Attempting to fire an ImpatientExecutor with a NULL target block!\n", stderr);
        std::abort();
    }
    double seconds = timeout();
    // The deadline is taken before the submission, so the time the submission takes counts.
    Clock::time_point now = Clock::now();
    std::int64_t ns = limitInNanoseconds(seconds);
    bool unbounded = ns > (Clock::time_point::max() - now).count();
    Clock::time_point deadline = unbounded ? Clock::time_point::max() : now + std::chrono::nanoseconds(ns);

    auto group = std::make_shared<CompletionGroup>();
    bool submitted = BackgroundQueue::submit(std::move(work), group);
    bool finished;
    if (unbounded) {
        group->wait();
        finished = true;
    } else {
        finished = group->waitUntil(deadline);
    }
    if (finished && submitted) return true;

    if (Block late = timeoutBlock()) executeBlock(std::move(late), seconds, nullptr);
    // The late work's thread holds the group until the work returns; nobody waits for it.
    return false;
}

ImpatientExecutor::Block ImpatientExecutor::targetBlock() const {
    std::lock_guard lock(mutex_);
    return targetBlock_;
}

void ImpatientExecutor::setTargetBlock(Block block) {
    std::lock_guard lock(mutex_);
    targetBlock_ = std::move(block);
}

double ImpatientExecutor::timeout() const {
    std::lock_guard lock(mutex_);
    return timeout_;
}

void ImpatientExecutor::setTimeout(double seconds) {
    std::lock_guard lock(mutex_);
    timeout_ = seconds;
}

ImpatientExecutor::Block ImpatientExecutor::timeoutBlock() const {
    std::lock_guard lock(mutex_);
    return timeoutBlock_;
}

void ImpatientExecutor::setTimeoutBlock(Block block) {
    std::lock_guard lock(mutex_);
    timeoutBlock_ = std::move(block);
}

}  // namespace nolt
