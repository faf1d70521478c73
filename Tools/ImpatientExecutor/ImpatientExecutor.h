// Runs one piece of work on a background thread and waits for it only up to a time limit.
//
// When the work misses the limit the caller stops waiting, runs the optional timeout callback under
// the same limit (through a second executor), and goes on; the late work is neither stopped nor
// waited for and keeps running beside whatever the caller does next. Anything it shares with the
// caller must be safe for that.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace nolt {

class ImpatientExecutor {
public:
    using Block = std::function<void()>;

    // Makes an executor, sets the target block, the timeout and the timeout block, fires it once and
    // returns what fire returned: true when the work finished within timeout seconds.
    static bool executeBlock(Block targetBlock, double timeout, Block timeoutBlock = nullptr);

    // Submits the target block to the background queue and blocks the calling thread until it has
    // finished (true) or the deadline, taken before the submission, has passed (false). On a miss the
    // timeout block, if any, is run with the same limit and no timeout block of its own, so the
    // caller waits at most twice the timeout. A timeout of 0 or less, or NaN, does not wait.
    // Firing without a target block is a programming error: the program ends with
    // "Attempting to fire an ImpatientExecutor with a NULL target block!".
    bool fire();

    // The properties; each read or write is atomic with respect to the others.
    Block targetBlock() const;
    void setTargetBlock(Block block);
    double timeout() const;
    void setTimeout(double seconds);
    Block timeoutBlock() const;
    void setTimeoutBlock(Block block);

private:
    mutable std::mutex mutex_;
    Block targetBlock_;
    double timeout_ = 0;
    Block timeoutBlock_;
};

}  // namespace nolt
