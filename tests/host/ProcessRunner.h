// Runs a program with arguments (no shell) and collects its output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

struct ProcessResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

// Starts the program with its standard output and error on pipes; the
// pid, or -1 (and no descriptors) when it cannot be started.
inline pid_t spawnWithPipes(const std::vector<std::string>& args, int* out, int* err) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return -1;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return -1;
  }
  *out = outPipe[0];
  *err = errPipe[0];
  return pid;
}

// Reads what is ready on the open descriptors into their sinks, waiting up
// to timeoutMs (-1: for ever); a descriptor at its end is closed and set to
// -1. False when none is left open.
inline bool readOutput(int* fds[2], std::string* sinks[2], int timeoutMs) {
  pollfd p[2] = {{*fds[0], POLLIN, 0}, {*fds[1], POLLIN, 0}};
  if (*fds[0] < 0 && *fds[1] < 0) return false;
  if (poll(p, 2, timeoutMs) <= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (*fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
    char buf[4096];
    ssize_t n = read(*fds[i], buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, std::size_t(n));
    } else {
      close(*fds[i]);
      *fds[i] = -1;
    }
  }
  return *fds[0] >= 0 || *fds[1] >= 0;
}

inline int exitStatus(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline ProcessResult runProcess(const std::vector<std::string>& args) {
  ProcessResult r;
  int out = -1, err = -1;
  pid_t pid = spawnWithPipes(args, &out, &err);
  if (pid < 0) return r;
  int* fds[2] = {&out, &err};
  std::string* sinks[2] = {&r.out, &r.err};
  while (readOutput(fds, sinks, -1)) {
  }
  r.status = exitStatus(pid);
  return r;
}

// A program that runs while the test looks at it; the destructor ends it
// (SIGKILL) if stop() was not called.
class RunningProcess {
 public:
  explicit RunningProcess(const std::vector<std::string>& args)
      : pid_(spawnWithPipes(args, &out_, &err_)) {}
  ~RunningProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      exitStatus(pid_);
    }
    for (int fd : {out_, err_})
      if (fd >= 0) close(fd);
  }
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  pid_t pid() const { return pid_; }
  const ProcessResult& output() const { return result_; }
  // Reads its output until it holds `text`; false when the program ends or
  // timeoutMs pass first.
  bool waitForOutput(const std::string& text, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int* fds[2] = {&out_, &err_};
    std::string* sinks[2] = {&result_.out, &result_.err};
    while (result_.out.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readOutput(fds, sinks, int(left.count()))) return false;
    }
    return true;
  }
  // Sends the signal and waits for the end; the output then holds everything.
  const ProcessResult& stop(int signal = SIGTERM) {
    if (pid_ <= 0) return result_;
    kill(pid_, signal);
    int* fds[2] = {&out_, &err_};
    std::string* sinks[2] = {&result_.out, &result_.err};
    while (readOutput(fds, sinks, -1)) {
    }
    result_.status = exitStatus(pid_);
    pid_ = -1;
    return result_;
  }

 private:
  int out_ = -1, err_ = -1;
  pid_t pid_;
  ProcessResult result_;
};
