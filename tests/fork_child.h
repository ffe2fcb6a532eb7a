// Test support for fork(): runs a piece of a test in a child process made by fork() and hands its
// text answer back to the parent, with a deadline. A child that hangs (a lock or thread pool
// inherited from the parent, the fault these tests exist for) is killed and reported as hung, so a
// regression fails the test instead of stalling the suite.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>

namespace ombrix_test {

struct ForkedChild {
  bool finished = false;  // false: killed at the deadline
  int exit_code = -1;     // 0: `work` returned; 1: it threw (`output` is the exception's text)
  std::string output;
};

// Runs `work` in a forked child; its result (or exception text) becomes `output`. The child ends
// with _exit, so nothing of the parent's state is torn down twice.
inline ForkedChild RunInForkedChild(const std::function<std::string()>& work,
                                    std::chrono::seconds deadline = std::chrono::seconds(30)) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_ends[0]);
    int code = 0;
    std::string text;
    try {
      text = work();
    } catch (const std::exception& error) {
      text = error.what();
      code = 1;
    }
    for (size_t written = 0; written < text.size();) {
      const ssize_t n = write(pipe_ends[1], text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    _exit(code);
  }
  close(pipe_ends[1]);
  ForkedChild child;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd readable{pipe_ends[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = read(pipe_ends[0], buffer, sizeof buffer);
    if (n <= 0) {
      child.finished = true;  // the child closed its end: it has ended
      break;
    }
    child.output.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_ends[0]);
  if (!child.finished) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (child.finished && WIFEXITED(status)) child.exit_code = WEXITSTATUS(status);
  child.finished = child.finished && WIFEXITED(status);
  return child;
}

}  // namespace ombrix_test
