// A follower driven by a loop of the test's own, as any program's loop would drive it: poll(2)
// on the follower's descriptor, or a sleep of KORVANTIS_CLIENT_POLL_MS where it has none, then
// korvantis_client_follow_step. No EFL main loop.
#pragma once

#include <Korvantis_Client.h>

#include <poll.h>

#include <chrono>
#include <functional>

namespace kvfollow {

// Waits for the follower to be woken (at most `wait`) and steps it; false when nothing woke
// it. Where it has no descriptor every call steps.
inline bool wait_and_step(Korvantis_Client *client, std::chrono::milliseconds wait)
{
   int fd = korvantis_client_follow_fd(client);
   if (fd < 0) {
      poll(nullptr, 0, KORVANTIS_CLIENT_POLL_MS);
      korvantis_client_follow_step(client);
      return true;
   }
   struct pollfd p = {fd, POLLIN, 0};
   if (poll(&p, 1, int(wait.count())) <= 0 || !(p.revents & POLLIN)) return false;
   korvantis_client_follow_step(client);
   return true;
}

// Runs the loop until cond holds or the limit passes.
inline bool loop_until(Korvantis_Client *client, const std::function<bool()> &cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(20))
{
   auto deadline = std::chrono::steady_clock::now() + limit;
   while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      wait_and_step(client, std::chrono::milliseconds(50));
   }
   return true;
}

// Runs the loop for a while, whatever happens.
inline void loop_for(Korvantis_Client *client, std::chrono::milliseconds span)
{
   loop_until(
      client, [] { return false; }, span);
}

}  // namespace kvfollow
