// The timeout executor. Late work is made late by a gate the test opens, not by sleeping, so the
// results do not depend on how busy the machine is; the only timings checked are that a wait lasts
// at least its limit and that an early finish does not wait for it.
#include "ImpatientExecutor/ImpatientExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using nolt::ImpatientExecutor;

// A gate that work blocks on until the test opens it, and a counter of what passed it.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --waiting_;
        ++passed_;
        changed_.notify_all();
    }
    // Blocks until n pieces of work wait at the gate at the same time.
    void awaitWaiting(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ >= n; });
    }
    void awaitPassed(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return passed_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
    int passed_ = 0;
};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(ImpatientExecutor, EarlyFinishReturnsAtOnceOffTheCallersThread) {
    std::thread::id caller = std::this_thread::get_id();
    auto workThread = std::make_shared<std::thread::id>();
    std::atomic<bool> timeoutRan{false};
    auto start = Clock::now();
    bool finished = ImpatientExecutor::executeBlock([workThread] { *workThread = std::this_thread::get_id(); }, 60.0,
                                                    [&] { timeoutRan = true; });
    EXPECT_TRUE(finished);
    EXPECT_LT(secondsSince(start), 30.0);  // returned when the work ended, not when the limit ran out
    EXPECT_FALSE(timeoutRan.load());
    EXPECT_NE(*workThread, std::thread::id());
    EXPECT_NE(*workThread, caller);
}

TEST(ImpatientExecutor, LateWorkReturnsAfterTheLimitWithTheCallbackRunAndKeepsRunning) {
    auto gate = std::make_shared<Gate>();
    auto workDone = std::make_shared<std::atomic<bool>>(false);
    auto callbackThread = std::make_shared<std::thread::id>();
    auto callbackMutex = std::make_shared<std::mutex>();
    std::thread::id caller = std::this_thread::get_id();
    auto start = Clock::now();
    bool finished = ImpatientExecutor::executeBlock(
        [gate, workDone] {
            gate->pass();
            *workDone = true;
        },
        1.0,
        [callbackThread, callbackMutex] {
            std::lock_guard lock(*callbackMutex);
            *callbackThread = std::this_thread::get_id();
        });
    double waited = secondsSince(start);
    EXPECT_FALSE(finished);
    EXPECT_GE(waited, 1.0);
    {
        std::lock_guard lock(*callbackMutex);
        EXPECT_NE(*callbackThread, std::thread::id()) << "the timeout callback ran before fire returned";
        EXPECT_NE(*callbackThread, caller);
    }
    EXPECT_FALSE(workDone->load()) << "the late work was not waited for";
    gate->open();
    gate->awaitPassed(1);  // the abandoned work still runs to its end
}

TEST(ImpatientExecutor, BothLateReturnsAfterTwiceTheLimit) {
    auto gate = std::make_shared<Gate>();
    auto start = Clock::now();
    bool finished =
        ImpatientExecutor::executeBlock([gate] { gate->pass(); }, 0.25, [gate] { gate->pass(); });
    double waited = secondsSince(start);
    EXPECT_FALSE(finished);
    EXPECT_GE(waited, 0.5);
    gate->awaitWaiting(2);  // the work and the callback, both abandoned, both still running
    gate->open();
    gate->awaitPassed(2);
}

TEST(ImpatientExecutor, NoCallbackLateWorkOnlyReturnsFalse) {
    auto gate = std::make_shared<Gate>();
    EXPECT_FALSE(ImpatientExecutor::executeBlock([gate] { gate->pass(); }, 0.05));
    gate->open();
    gate->awaitPassed(1);
}

TEST(ImpatientExecutor, ZeroOrNegativeLimitDoesNotWaitAndStillRunsTheCallback) {
    for (double limit : {0.0, -1.0}) {
        auto gate = std::make_shared<Gate>();
        auto callbacks = std::make_shared<Gate>();
        callbacks->open();
        auto start = Clock::now();
        bool finished = ImpatientExecutor::executeBlock([gate] { gate->pass(); }, limit, [callbacks] { callbacks->pass(); });
        EXPECT_FALSE(finished) << limit;
        EXPECT_LT(secondsSince(start), 30.0) << limit;
        gate->open();
        gate->awaitPassed(1);
        // Under the same zero limit nobody waited for the callback, but it was started.
        callbacks->awaitPassed(1);
    }
}

TEST(ImpatientExecutor, FiftyLatePiecesAreOutstandingAtOnce) {
    auto gate = std::make_shared<Gate>();
    auto callbacks = std::make_shared<Gate>();
    callbacks->open();
    for (int i = 0; i < 50; ++i)
        EXPECT_FALSE(ImpatientExecutor::executeBlock([gate] { gate->pass(); }, 0.01, [callbacks] { callbacks->pass(); }));
    // All fifty wait at the gate at the same time: no piece waited for another to finish.
    gate->awaitWaiting(50);
    gate->open();
    gate->awaitPassed(50);
    callbacks->awaitPassed(50);
}

TEST(ImpatientExecutor, PropertiesAreKeptAsSet) {
    auto executor = std::make_shared<ImpatientExecutor>();
    EXPECT_FALSE(executor->targetBlock());
    EXPECT_FALSE(executor->timeoutBlock());
    int runs = 0;
    executor->setTargetBlock([&runs] { ++runs; });
    executor->setTimeout(0.5);
    EXPECT_EQ(executor->timeout(), 0.5);
    EXPECT_TRUE(executor->fire());
    EXPECT_EQ(runs, 1);
}

TEST(ImpatientExecutorDeathTest, FiringWithoutWorkEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ImpatientExecutor executor;
    executor.setTimeout(1.0);
    EXPECT_DEATH(executor.fire(), "Attempting to fire an ImpatientExecutor with a NULL target block!");
}

}  // namespace
