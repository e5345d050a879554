// The resource stream read beside the main one: a second handle of the same reader on the
// file beside the main handle's source ("korvantis.resources.log" beside the live log,
// "HH.resources.lz4" beside "HH.lz4"), walked up to each full pass of the main stream before
// that pass is handed out, so that both streams are read together in time order.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/korvantis_guard.h"
#include "base/korvantis_util.h"
#include "client/client_handle.h"
#include "log/korvantis_log.h"

namespace {

// The resource handle's damage is its own: it throws to the walk below, which drops the rest
// of that file; the main stream's figures are sound, so it is told as a notice of the main
// handle (printed on standard error without a notice callback), once per file, never through
// the main handle's error callback.
void _quiet(Korvantis_Client *, const char *, void *) {}

void _damage_tell(Korvantis_Client *client, Korvantis_Client *r, uint64_t offset,
                  const char *message)
{
   if (r->damage_set) return;
   r->damage_set = EINA_TRUE;
   client_damage_notice(client, client->header.time, r->path, r->is_archive, offset, message);
}

// The message of a failure thrown while decoding.
std::string _failure_text(const std::exception_ptr &failure)
{
   try {
      std::rethrow_exception(failure);
   } catch (const Client_Fatal &fatal) {
      return std::string(fatal.message, strnlen(fatal.message, sizeof(fatal.message)));
   } catch (...) {
   }
   return "damaged";
}

Korvantis_Client *_reader_for(Korvantis_Client *client)
{
   std::string path = korvantis_stream_sibling_path(client->path, "resources");
   if (path.empty()) return nullptr;
   Korvantis_Client *r = client->resources;
   if (!r) {
      r = client_state_new(nullptr);
      if (!r) return nullptr;
      r->format = &korvantis_resource_format;
      r->error_cb.func = _quiet;
      r->window = EINA_TRUE;
      client->resources = r;
   }
   if (!r->path || path != r->path) {
      if (!client_source_replace(r, path.c_str())) return nullptr;
   }
   return r;
}

// An archive is decoded whole, once, checked against its index and checksums as the main
// stream's archives are: the frames before damage (a block that fails its checksum, a broken
// frame) are walked on, passes after passes; the rest of the file is dropped.
void _archive_load(Korvantis_Client *client, Korvantis_Client *r)
{
   if (r->size != 0) return;
   Archive_Contents contents;
   korvantis_log_archive_read(r->path, &contents);
   r->size = 1;  // looked at: a missing archive is not looked for again
   if (contents.damaged) _damage_tell(client, r, contents.offset, contents.message.c_str());
   if (!contents.data || contents.size == 0) return;
   size_t complete = 0;
   std::exception_ptr failure;
   client_frames_decode(r, reinterpret_cast<const uint8_t *>(contents.data), contents.size, false,
                        &complete, &failure);
   if (failure)
      _damage_tell(client, r,
                   korvantis_log_archive_offset(contents, complete == SIZE_MAX ? 0 : complete),
                   _failure_text(failure).c_str());
}

// Walks the decoded records up to `time`; those after it stay for the next walk.
void _walk_upto(Korvantis_Client *r, uint32_t time)
{
   if (r->buffer.length == 0) return;
   r->time_end = time;
   bool stopped = client_records_walk(r, true);
   if (!stopped || r->buffer.position >= r->buffer.length) client_records_free(r);
}

// Compressed bytes of a live log decoded at a time, as the main reader reads its live log.
constexpr size_t _window = 1 << 20;

// A live log: its whole frames written since the last look, walked up to `time` window by
// window (a frame longer than a window widens it), so that a reader that starts late in the
// hour holds a window of the file, not all of it. Reading stops once the stream has passed
// `time` (the records after it wait for the next walk); an incomplete last frame waits.
void _live_upto(Korvantis_Client *client, Korvantis_Client *r, uint32_t time)
{
   _walk_upto(r, time);
   if (r->fd == -1 && !client_file_open(r)) return;
   struct stat st;
   if (fstat(r->fd, &st) != 0) return;
   if (uint64_t(st.st_size) < uint64_t(r->offset)) {
      // Cut back under the reader: read again from its start.
      client_start_over(r);
      if (!client_file_open(r) || fstat(r->fd, &st) != 0) return;
   }
   size_t window = _window;
   std::vector<uint8_t> bytes;
   while (r->buffer.length == 0 && uint64_t(st.st_size) > uint64_t(r->offset)) {
      size_t left = size_t(uint64_t(st.st_size) - uint64_t(r->offset));
      size_t n = std::min(left, window);
      bytes.resize(n);
      ssize_t got = pread(r->fd, bytes.data(), n, off_t(r->offset));
      if (got <= 0) return;
      size_t complete = 0;
      std::exception_ptr failure;
      client_frames_decode(r, bytes.data(), size_t(got), true, &complete, &failure);
      if (complete != SIZE_MAX) r->offset += int64_t(complete);
      _walk_upto(r, time);
      if (failure) {
         r->dropped = EINA_TRUE;
         _damage_tell(client, r, uint64_t(r->offset), _failure_text(failure).c_str());
      }
      if (failure || complete == SIZE_MAX) return;
      if (complete == 0) {
         if (size_t(got) == left) return;
         window *= 2;
      }
   }
}

// True when the live log under the handle's path is another file than the one it reads (the
// daemon rotated it).
bool _live_replaced(const Korvantis_Client *r)
{
   struct stat st;
   if (r->fd == -1) return false;
   if (stat(r->path, &st) != 0) return false;
   return st.st_dev != r->fd_dev || st.st_ino != r->fd_ino;
}

void _read_upto(Korvantis_Client *client, Korvantis_Client *r, uint32_t time)
{
   if (r->is_archive) {
      _archive_load(client, r);
      _walk_upto(r, time);
      return;
   }
   if (r->dropped) return;
   _live_upto(client, r, time);
   if (!_live_replaced(r)) return;
   // The old file is read to its end (its rotation's close), then the new one from its start.
   _live_upto(client, r, UINT32_MAX);
   std::string path = r->path;
   client_source_replace(r, path.c_str());
   _live_upto(client, r, time);
}

}  // namespace

bool client_is_resource_reader(const Korvantis_Client *client)
{
   return client->format == &korvantis_resource_format;
}

void client_resources_upto(Korvantis_Client *client, uint32_t time)
{
   if (!client->path || client_is_resource_reader(client)) return;
   Korvantis_Client *r = _reader_for(client);
   if (!r) return;
   Client_Fatal_Scope scope(r);
   try {
      _read_upto(client, r, time);
   } catch (const Client_Fatal &fatal) {
      r->dropped = EINA_TRUE;
      client_records_free(r);
      _damage_tell(client, r, uint64_t(r->offset), fatal.message);
   }
   if (r->close_pending && r->close_time < time) {
      r->close_pending = EINA_FALSE;
      client_lists_free(r);
   }
}

const Korvantis_Resources *korvantis_client_resources_get(Korvantis_Client *client)
{
   static const Korvantis_Resources none = {};
   if (!client) return &none;
   return client->resources ? &client->resources->resources_state : &client->resources_state;
}

const char *korvantis_client_process_cgroup_get(Korvantis_Client *client, int32_t pid)
{
   if (!client || !client->resources) return nullptr;
   return korvantis_guard("client", static_cast<const char *>(nullptr), [&]() -> const char * {
      const char *path = nullptr;
      client_objects_each(
         client->resources, RESOURCE_PROCESS_CGROUPS, pid, true,
         [&](uint8_t *record) { path = reinterpret_cast<const Process_Cgroup *>(record)->path; });
      return path;
   });
}
