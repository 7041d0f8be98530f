#pragma once

// Synchronous waits between queues go one way: a queue that waits for another is never waited
// for by it, directly or through others, or the two can block each other for good (the allowed
// order is in docs/ARCHITECTURE.md). Queues call noteSyncWait before a task of the queue labelled
// `waiter` blocks on the queue labelled `target`. In checked builds (debug and sanitizer builds)
// it remembers each pair and stops the program at the first wait against a direction already
// seen; elsewhere it does nothing. An empty waiter (a thread that is no queue's) and queues of one
// label are not checked.

#include <string>
#include <string_view>

namespace kv {

void noteSyncWait(std::string_view waiter, std::string_view target);
bool syncWaitsChecked();

// The label of the queue whose tasks run on this thread; empty on other threads.
const std::string& currentQueueLabel();
// Called once by a queue's thread (the main thread for the main queue) before its tasks run.
void setCurrentQueueLabel(std::string label);

}  // namespace kv
