#pragma once
// Ordinary work on every CPU the process may use, for the benchmarks' busy-computer figures.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/runtime/cpus.h"

namespace kv::bench {

// One busy-loop process per usable CPU, at the priority this process has, for as long as it
// lives.
class BusyLoad {
  public:
    BusyLoad() {
        for (int i = 0; i < usableCpus(); ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                volatile std::uint64_t spins = 0;
                for (;;) spins = spins + 1;
            }
            if (pid > 0) children_.push_back(pid);
        }
        // Every child running before the measure starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ~BusyLoad() {
        for (const pid_t pid : children_) kill(pid, SIGKILL);
        for (const pid_t pid : children_) waitpid(pid, nullptr, 0);
    }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

  private:
    std::vector<pid_t> children_;
};

}  // namespace kv::bench
