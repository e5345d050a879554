// What wakes a follower (korvantis_client_wake.cpp): the kernel's events of the live log's
// directory and a timer, behind the one descriptor a caller's loop waits on.
#pragma once

#include <Korvantis_Client.h>

#include <cstdint>
#include <string>

struct Client_Wake {
   enum : int { OFF, NOW, POLL };
   // epoll over inotify and timer: what korvantis_client_follow_fd gives. All -1 where only
   // polling works.
   int fd = -1;
   int inotify = -1;
   int timer = -1;
   int watch = -1;       // the directory's watch; -1 while there is none
   bool events = false;  // the watched directory's file system tells every change
   int timer_state = OFF;
   std::string directory;
   std::string name;  // the live log's name in it
};

// What a step found when it woke.
struct Client_Wake_Reasons {
   bool look = false;   // the live log (or its directory) may have changed
   uint64_t ticks = 0;  // timer expirations since the last step
};

// Watches the directory of path (the live log) and makes the timer; with the descriptors
// left at -1 where the kernel's events cannot be had (the internal switch on, no watch left,
// a file system without events): the follower is then polled. A directory that does not
// exist yet is watched from the step that finds it.
void client_wake_open(Client_Wake *w, const std::string &path);
void client_wake_close(Client_Wake *w);
// The timer: OFF, NOW (one expiration at once: a step to come) or POLL (every
// KORVANTIS_CLIENT_POLL_MS).
void client_wake_timer_set(Client_Wake *w, int state);
// Reads every pending event and expiration. Where only polling works, every step is a look.
Client_Wake_Reasons client_wake_drain(Client_Wake *w);
// True when the kernel's events do not tell every change now (no watch, or a file system
// without events): the timer has to poll.
bool client_wake_needs_poll(const Client_Wake *w);
