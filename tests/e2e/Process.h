#pragma once
// A child process for end-to-end tests: started with its standard output and
// error captured in memory files, waited for with a bound, and killed when
// the test lets go of it, so that no test leaves a binary running.

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/UniqueFd.h"

extern char** environ;

class Process {
public:
    // Starts argv[0] (a path) with the rest as its arguments.
    explicit Process(const std::vector<std::string>& argv)
        : out_(memfd_create("stdout", MFD_CLOEXEC)), err_(memfd_create("stderr", MFD_CLOEXEC)) {
        if (argv.empty() || !out_.valid() || !err_.valid()) return;
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_.get(), STDERR_FILENO);
        pid_t pid = -1;
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
        posix_spawn_file_actions_destroy(&actions);
    }

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    Process(Process&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)),
          exitCode_(other.exitCode_),
          out_(std::move(other.out_)),
          err_(std::move(other.err_)) {}
    Process& operator=(Process&&) = delete;

    ~Process() { kill(); }

    bool started() const { return pid_ > 0; }

    // True until the process has ended.
    bool running() {
        reap(WNOHANG);
        return started() && !exitCode_;
    }

    // The exit status (128 + the signal number if a signal ended it), or
    // nothing if the process is still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return exitCode_;
    }

    void kill() {
        if (!running()) return;
        ::kill(pid_, SIGKILL);
        reap(0);
    }

    void signal(int number) {
        if (running()) ::kill(pid_, number);
    }

    // Everything written so far; also readable after the process has ended.
    std::string output() const { return readAll(out_); }
    std::string errors() const { return readAll(err_); }

    // Waits, within `limit`, until the output holds `text` after `from`: a
    // program's own buffering decides when a line reaches it.
    bool outputShows(const std::string& text, std::size_t from = 0,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::string seen = output();
            if (seen.size() > from && seen.find(text, from) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    void reap(int flags) {
        if (!started() || exitCode_) return;
        int status = 0;
        if (waitpid(pid_, &status, flags) != pid_) return;
        exitCode_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }

    static std::string readAll(const UniqueFd& fd) {
        std::string text;
        char chunk[4096];
        off_t offset = 0;
        for (ssize_t n; fd.valid() && (n = pread(fd.get(), chunk, sizeof chunk, offset)) > 0; offset += n) {
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text;
    }

    pid_t pid_ = -1;
    std::optional<int> exitCode_;
    UniqueFd out_;
    UniqueFd err_;
};
