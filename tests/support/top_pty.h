// korvantis_top on a pseudo-terminal of the test's own, 100x30: what it writes read back as it
// comes, keys written to it, and its end waited for.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support.h"

namespace kvtest {

struct Pty_Run {
   pid_t pid = -1;
   int master = -1;
   std::string out;
   ~Pty_Run()
   {
      if (pid > 0) kvtest::stop_pid(pid);
      if (master >= 0) close(master);
   }
   // Reads what the program wrote until `what` is in it (after `from`) or the time is up.
   bool read_until(const std::string &what, std::chrono::milliseconds limit, size_t from = 0)
   {
      auto end = std::chrono::steady_clock::now() + limit;
      while (out.find(what, from) == std::string::npos) {
         if (std::chrono::steady_clock::now() > end) return false;
         if (!read_some(50)) return out.find(what, from) != std::string::npos;
      }
      return true;
   }
   // False at the end of the output.
   bool read_some(int ms)
   {
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return true;
      char buf[8192];
      ssize_t n = read(master, buf, sizeof(buf));
      if (n <= 0) return !(n < 0 && errno == EIO) && n != 0;
      out.append(buf, size_t(n));
      return true;
   }
   // Reads to the end of the output and waits for the program; its status as run() has it.
   int finish(std::chrono::milliseconds limit)
   {
      auto end = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < end && read_some(50)) {
      }
      int status = -1;
      if (kvtest::wait_for(
             [&] {
                int ws = 0;
                if (waitpid(pid, &ws, WNOHANG) != pid) return false;
                status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
                return true;
             },
             limit))
         pid = -1;
      return status;
   }
};

// Starts the program with its arguments under TERM=term, with NO_COLOR set or not.
inline void pty_start(Pty_Run &run, const std::string &program,
                      const std::vector<std::string> &arguments, const std::string &term,
                      bool no_colour = false)
{
   // The child only calls exec: its argument vector is made before the fork.
   std::vector<char *> argv;
   std::string name = "korvantis_top";
   argv.push_back(name.data());
   std::vector<std::string> args = arguments;
   for (std::string &a : args) argv.push_back(a.data());
   argv.push_back(nullptr);
   struct winsize ws = {};
   ws.ws_row = 30;
   ws.ws_col = 100;
   run.pid = forkpty(&run.master, nullptr, nullptr, &ws);
   ASSERT_GE(run.pid, 0) << strerror(errno);
   if (run.pid == 0) {
      setenv("TERM", term.c_str(), 1);
      if (no_colour)
         setenv("NO_COLOR", "1", 1);
      else
         unsetenv("NO_COLOR");
      execv(program.c_str(), argv.data());
      _exit(127);
   }
}

}  // namespace kvtest
