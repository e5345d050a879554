// What wakes a follower: a watch of the live log's directory, through which the kernel tells
// at once that the live log grew, was truncated, replaced, moved away or removed, and a timer
// for the looks that no event announces (a live log that is missing, a directory without a
// watch). Both sit behind one epoll descriptor, the one a caller's loop waits on.
#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>

#include "client/client_handle.h"
#include "client/client_wake.h"

namespace {

std::atomic<bool> g_poll_only{false};

constexpr uint32_t _watch_mask = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// File systems whose files change on other machines too, where the kernel cannot tell every
// change (statfs(2) f_type): network and user-space file systems.
constexpr unsigned long _eventless[] = {
   0x6969,      // NFS
   0x517B,      // SMB
   0xFF534D42,  // CIFS
   0xFE534D42,  // SMB2
   0x65735546,  // FUSE
   0x00C36400,  // Ceph
   0x5346414F,  // AFS
   0x6B414653,  // kAFS
   0x73757245,  // Coda
   0x01021997,  // 9P
};

bool _reports_changes(const std::string &directory)
{
   struct statfs fs;
   if (statfs(directory.c_str(), &fs) != 0) return true;
   for (unsigned long type : _eventless)
      if ((unsigned long)(fs.f_type) == type) return false;
   return true;
}

void _close(int *fd)
{
   if (*fd != -1) close(*fd);
   *fd = -1;
}

bool _watch_add(Client_Wake *w)
{
   int wd = inotify_add_watch(w->inotify, w->directory.c_str(), _watch_mask);
   if (wd < 0) return false;
   w->watch = wd;
   w->events = _reports_changes(w->directory);
   return true;
}

bool _epoll_add(int epoll, int fd)
{
   struct epoll_event ev;
   memset(&ev, 0, sizeof(ev));
   ev.events = EPOLLIN;
   ev.data.fd = fd;
   return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

}  // namespace

void client_follow_poll_only_set(bool on)
{
   g_poll_only.store(on);
}

void client_wake_open(Client_Wake *w, const std::string &path)
{
   client_wake_close(w);
   if (g_poll_only.load() || path.empty() || path.back() == '/') return;
   // A relative path without a directory is in the current one.
   std::string full = path.find('/') == std::string::npos ? "./" + path : path;
   size_t slash = full.rfind('/');
   w->directory = slash ? full.substr(0, slash) : "/";
   w->name = full.substr(slash + 1);
   w->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
   w->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
   w->fd = epoll_create1(EPOLL_CLOEXEC);
   bool ok = w->inotify != -1 && w->timer != -1 && w->fd != -1 && _epoll_add(w->fd, w->inotify) &&
             _epoll_add(w->fd, w->timer);
   // A directory that is not there yet is watched once it is; any other refusal (no watch
   // left, no right to watch) or a file system without events leaves the poll.
   if (ok && !_watch_add(w)) ok = errno == ENOENT;
   if (ok && w->watch != -1 && !w->events) ok = false;
   if (!ok) client_wake_close(w);
}

void client_wake_close(Client_Wake *w)
{
   _close(&w->fd);
   _close(&w->inotify);
   _close(&w->timer);
   w->watch = -1;
   w->events = false;
   w->timer_state = Client_Wake::OFF;
}

void client_wake_timer_set(Client_Wake *w, int state)
{
   if (w->timer == -1 || state == w->timer_state) return;
   struct itimerspec when;
   memset(&when, 0, sizeof(when));
   if (state == Client_Wake::NOW) {
      when.it_value.tv_nsec = 1;
   } else if (state == Client_Wake::POLL) {
      when.it_value.tv_nsec = KORVANTIS_CLIENT_POLL_MS * 1000000L;
      when.it_interval = when.it_value;
   }
   if (timerfd_settime(w->timer, 0, &when, nullptr) == 0) w->timer_state = state;
}

Client_Wake_Reasons client_wake_drain(Client_Wake *w)
{
   Client_Wake_Reasons r;
   if (w->fd == -1) {
      r.look = true;
      r.ticks = 1;
      return r;
   }
   alignas(struct inotify_event) char buf[4096];
   bool lost = false;
   for (;;) {
      ssize_t n = read(w->inotify, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (char *p = buf; p < buf + n;) {
         const struct inotify_event *ev = reinterpret_cast<const struct inotify_event *>(p);
         p += sizeof(*ev) + ev->len;
         if (ev->mask & IN_Q_OVERFLOW) {
            r.look = true;
         } else if (ev->wd == w->watch && w->watch != -1) {
            if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
               lost = true;
               r.look = true;
            } else if (ev->len && strcmp(ev->name, w->name.c_str()) == 0) {
               r.look = true;
            }
         }
      }
   }
   // The directory went (or was moved away): a new watch on the path, now or at a later step.
   if (lost) {
      inotify_rm_watch(w->inotify, w->watch);
      w->watch = -1;
   }
   uint64_t expired = 0;
   if (read(w->timer, &expired, sizeof(expired)) == ssize_t(sizeof(expired)) && expired) {
      r.look = true;
      r.ticks = expired;
      if (w->timer_state == Client_Wake::NOW) w->timer_state = Client_Wake::OFF;
   }
   // Watched from before the look that follows, so that no change after it goes untold.
   if (w->watch == -1 && _watch_add(w)) r.look = true;
   return r;
}

bool client_wake_needs_poll(const Client_Wake *w)
{
   return w->fd != -1 && (w->watch == -1 || !w->events);
}
