/* korvantis: the unstable interface of libkorvantis_client.
 *
 * UNSTABLE: any release may change or remove what is declared here, the layout of the
 * daemon's state record Korvantis included. It serves the daemon, the library's own tools and
 * the tests; third-party programs must not rely on it, nor on the layout of Korvantis.
 * Korvantis_Client.h is the stable interface, and this header includes it for the records.
 *
 * It declares the codes and fixed sizes of the log stream, the daemon's settings and state
 * record that the writer operations receive, the writer, lock, rotation and archive
 * operations, the live log's path, the pid file and process control of the daemon, and the
 * system-information readers. Threads: as in Korvantis_Client.h, every call's comment says
 * from which thread it may be called. */
#ifndef KORVANTIS_CORE_H
#define KORVANTIS_CORE_H

#ifdef KORVANTIS_CLIENT_STABLE_ONLY
#error "Korvantis_Core.h is not part of the stable interface (KORVANTIS_CLIENT_STABLE_ONLY)"
#endif

#include "Korvantis_Client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Stream codes, shared by the writer and the reader.                         */
/* ------------------------------------------------------------------------ */

typedef enum _Event_Type {
   EVENT_MESSAGE = 1,
   EVENT_BROADCAST = 2,
   EVENT_SNAPSHOT = 3,
   EVENT_CLOSE = 4,
   EVENT_ROTATE = 5,
} Event_Type;

typedef enum _Message_Kind {
   MESSAGE_RESERVED = 1,
   MESSAGE_REFRESH = 2,
   MESSAGE_ADD = 3,
   MESSAGE_CHANGE = 4,
   MESSAGE_DEL = 5,
} Message_Kind;

typedef enum _Change_Type {
   CHANGE_FLOAT = 1,
   CHANGE_I8 = 2,
   CHANGE_I16 = 3,
   CHANGE_I32 = 4,
   CHANGE_I64 = 5,
   CHANGE_STRING = 7,
} Change_Type;

/* Sizes of the fixed stream records. */
#define KORVANTIS_EVENT_HEADER_SIZE 8
#define KORVANTIS_MESSAGE_HEADER_SIZE 12
#define KORVANTIS_BROADCAST_SIZE 28
/* 0xF00DCAFE four times, little-endian: found by a raw scan of the file. */
#define KORVANTIS_BROADCAST_MARKER_WORD 0xF00DCAFEu
#define KORVANTIS_BROADCAST_MARKER_SIZE 16

/* The message header of an EVENT_MESSAGE record, as the writer receives it. */
typedef struct _Message_Header {
   uint32_t kind;   /* Message_Kind */
   uint32_t type;   /* Message_Type */
   uint32_t number; /* count of records, or the object's id */
} Message_Header;

KORVANTIS_SIZE(Message_Header, 12);
KORVANTIS_PIN(Message_Header, kind, 0);
KORVANTIS_PIN(Message_Header, type, 4);
KORVANTIS_PIN(Message_Header, number, 8);

/* ------------------------------------------------------------------------ */
/* Daemon state.                                                              */
/* ------------------------------------------------------------------------ */

/* The persisted settings. */
typedef struct _Korvantis_Config {
   int32_t version;
   struct {
      uint8_t rotate_every_minute;
      uint8_t rotate_every_hour;
      uint8_t save_history;
   } log;
   int32_t interval; /* 1 normal, 2 fast, 3 medium, 4 slow */
   int32_t history_days;   /* days kept under days/ beside the last 24 hours, 0..366 */
   int32_t history_max_mb; /* bound on the whole log directory in MiB; 0: no bound */
   uint32_t cgroup_cap; /* the most control groups a pass records; 0: 512 */
} Korvantis_Config;

#define KORVANTIS_CONFIG_VERSION 65543
#define KORVANTIS_HISTORY_DAYS_DEFAULT 7
#define KORVANTIS_HISTORY_DAYS_MAX 366
#define KORVANTIS_HISTORY_MAX_MB_DEFAULT 2048

/* The pending bytes of the live log's current tick. */
typedef struct _Log_Buffer {
   int32_t fd;      /* live log, open for writing; -1 after close */
   uint8_t *data;   /* pending bytes; NULL when nothing is pending */
   uint32_t length; /* number of pending bytes */
} Log_Buffer;

/* A stream format: its kinds, record sizes and field tables; private to the library. */
typedef struct _Stream_Format Stream_Format;

/* One stream of the log: its live log (named after `name`: "korvantis.log" for the main
 * stream), the pending bytes of its tick, the period it is filed under, its rotation's
 * compression thread, and its format. korvantis->log is the daemon's main stream. */
typedef struct _Log_Stream {
   char *path;
   Log_Buffer *buffer;
   uint8_t hour; /* KORVANTIS_LOG_CLOSED when no live log is open */
   uint8_t minute;
   Eina_Thread *rotate_thread;
   int64_t period;   /* Unix time at which the local hour (minute) the live log is filed
                        under began; hour and minute are its local time */
   int64_t archived; /* period of the newest live log archived by this run; 0 for none */
   uint32_t checked; /* poll_time at which the live log was last looked at on the disk */
   Eina_Bool kept;   /* a rotation failed: the live log is kept and appended to */
   const char *name; /* what the stream's file names add to the main stream's; NULL for it */
   const Stream_Format *format; /* NULL: the main stream's */
} Log_Stream;

/* The monitors' previous samples and tables; private to the daemon. */
typedef struct _Monitor_Info Monitor_Info;

/* log.hour when no live log is open. */
#define KORVANTIS_LOG_CLOSED 255

/* The daemon's central state record. */
typedef struct _Korvantis {
   Ecore_Thread *thread; /* the sampling thread */
   Ecore_Event_Handler *exit_handler;
   int32_t lock_fd;
   Eina_List *unique_ids;
   Monitor_Info *info;
   uint32_t poll_time; /* wall-clock seconds at the start of the tick */
   uint32_t ticks;
   int32_t interval;
   int32_t interval_request;
   Eina_Bool snapshot;
   uint32_t snapshot_period;
   Korvantis_Config *config;
   Eina_Lock lock;
   int32_t pid;
   char *pidfile;
   Log_Stream log; /* the main stream */
   Ecore_Thread *batteries_thread;
   Ecore_Thread *power_thread;
   Ecore_Thread *sensors_thread;
   Log_Stream resources; /* the resource stream, korvantis.resources.log */
} Korvantis;

/* ------------------------------------------------------------------------ */
/* Log writer.                                                                */
/* ------------------------------------------------------------------------ */

/* The writer keeps no lock: a record's log is written by one thread at a time, "the writing
 * thread" below (in the daemon, the sampling thread while it runs). */

/* Appends bytes to the tick's buffer as they are. The writing thread. */
KORVANTIS_API void korvantis_log_write(Korvantis *korvantis, const void *data, uint32_t size);
/* Appends an event header; a broadcast adds the interval and the marker; the message header
 * follows only when 1 <= kind <= 5. The writing thread. */
KORVANTIS_API void korvantis_log_header(Korvantis *korvantis, Event_Type event, Message_Header msg);
/* Appends an event header, the message header and one object's bytes. The writing thread. */
KORVANTIS_API void korvantis_log_obj_write(Korvantis *korvantis, Event_Type event,
                                           Message_Header msg, const void *obj, size_t size);
/* Appends an event header, the message header and the bytes of every listed object; an empty
 * list appends nothing. The writing thread. */
KORVANTIS_API void korvantis_log_list_write(Korvantis *korvantis, Event_Type event,
                                            Message_Header msg, const Eina_List *list, size_t size);
/* Appends a change record carrying delta in the narrowest integer width. The writing
 * thread. */
KORVANTIS_API void korvantis_log_diff(Korvantis *korvantis, Message_Header msg, int64_t delta);
/* Compresses the pending bytes into one LZ4 frame and appends it to the live log. The writing
 * thread. */
KORVANTIS_API void korvantis_log_crush(Korvantis *korvantis);
/* Writes the pending bytes to the live log uncompressed. The writing thread. */
KORVANTIS_API void korvantis_log_flush(Korvantis *korvantis);
/* Creates or truncates the live log; returns its buffer, or NULL. The writing thread. */
KORVANTIS_API Log_Buffer *korvantis_log_open(Korvantis *korvantis);
/* Appends EVENT_CLOSE, writes the last frame and closes the live log. The writing thread. */
KORVANTIS_API void korvantis_log_close(Korvantis *korvantis);
/* Takes the single-instance lock or ends the process; returns the lock descriptor. Any
 * thread. */
KORVANTIS_API int korvantis_log_lock(void);
/* Removes the lock file and releases the lock. Any thread. */
KORVANTIS_API void korvantis_log_unlock(int fd);

/* Rotation and archives. */

/* Rotates the live log once the clock has passed its hour (or minute), and starts a new one
 * in place of a live log that was removed; true when a new live log was opened. The writing
 * thread (the compression of the old one runs on a thread of its own). */
KORVANTIS_API Eina_Bool korvantis_log_rotate(Korvantis *korvantis);
/* Compresses a rotated copy into path.lz4 and path.lz4.size, then writes the checksums of
 * both into path.lz4.sum; true when the archive and its index are complete. Any thread. */
KORVANTIS_API Eina_Bool korvantis_log_compress(const char *path, Eina_Bool background);
/* Decompresses an archive, checking its checksums where it has ones that belong to it; a new
 * buffer owned by the caller, or NULL (size 0) when it is missing or damaged. Any thread. */
KORVANTIS_API char *korvantis_log_decompress(const char *path, int32_t *size);

/* ------------------------------------------------------------------------ */
/* Paths, pid file and process control.                                       */
/* ------------------------------------------------------------------------ */

/* The live log, $HOME/.cache/korvantis/korvantis.log: a new string owned by the caller, or
 * NULL; the log directory is made when it is missing. Any thread. */
KORVANTIS_API char *korvantis_log_path(void);
/* Writes the daemon's pid into the pid file; stores its path in korvantis->pidfile. The
 * thread that owns the record. */
KORVANTIS_API Eina_Bool korvantis_pidfile_create(Korvantis *korvantis);
/* Removes the pid file named by korvantis->pidfile and frees it. The thread that owns the
 * record. */
KORVANTIS_API void korvantis_pidfile_delete(Korvantis *korvantis);
/* Stops the daemon named by the pid file; true when no daemon of the pid file is left. Any
 * thread; it waits up to 5 seconds for the daemon to end. */
KORVANTIS_API Eina_Bool korvantis_terminate(void);
/* Prints the banner and ends the process with status 0. Any thread. */
#if defined(__GNUC__)
__attribute__((noreturn))
#endif
KORVANTIS_API void
korvantis_about(void);

/* ------------------------------------------------------------------------ */
/* System information.                                                        */
/* ------------------------------------------------------------------------ */

/* The readers may be called from any thread at once (what they cache is locked); a list or
 * record handed to them is the caller's and used by one thread at a time. */

/* The root under which the readers find proc/ and sys/ ("/" by default). Setting it also
 * clears every cache the readers keep. Any thread. */
KORVANTIS_API void korvantis_system_root_set(const char *root);

/* KORVANTIS_SYSTEM_DECLARATIONS */

/* CPU cores. Lists are Eina_Lists of Core_Info records owned by the caller. */

/* Number of CPUs the machine has (online or not); 0 when it cannot be read. Any thread. */
KORVANTIS_API int cores_count(void);
/* The same count as cores_count, from the same cache. Any thread. */
KORVANTIS_API int cores_online_count(void);
/* New list with one Core_Info per CPU (name, id, top_id set); NULL when the count is unknown.
 * Any thread. */
KORVANTIS_API Eina_List *cores_find(void);
/* Fills total, idle (ticks since boot), freq (kHz, -1) and temp (degrees C, -999) of each core.
 * Any thread. */
KORVANTIS_API void cores_update(Eina_List *cores);
/* Sets top_id = id in every record. Any thread. */
KORVANTIS_API void cores_topology(Eina_List *cores);
/* Current frequency of one CPU in kHz, or -1. Any thread. */
KORVANTIS_API int core_id_frequency(int id);
/* Current frequency of CPU 0 in kHz, or -1. Any thread. */
KORVANTIS_API int cores_frequency(void);
/* 0 with the lowest and highest frequency the CPUs support in kHz; -1, outputs untouched. Any
 * thread. */
KORVANTIS_API int cores_frequency_min_max(int *min, int *max);
/* Temperature of one CPU in whole degrees Celsius, or -999. Any thread. */
KORVANTIS_API int core_id_temperature(int id);
/* Always 0; the fixed scale 0 to 100 degrees Celsius. Any thread. */
KORVANTIS_API int cores_temperature_min_max(int *min, int *max);

/* Memory. */

/* Fills a caller-owned record with memory, swap, ARC and video memory figures in bytes. Any
 * thread. */
KORVANTIS_API void memory_info(Memory_Info *info);

/* Sensors, batteries and AC power. Lists are owned by the caller. */

/* New list of Sensor_Info: every temperature sensor and fan with its value read. Any thread. */
KORVANTIS_API Eina_List *sensors_find(void);
/* True when the sensor was read and its value updated; false leaves the value. Any thread. */
KORVANTIS_API Eina_Bool sensor_update(Sensor_Info *sensor);
/* Reads every sensor of the list as sensor_update does. Any thread. */
KORVANTIS_API void sensors_update(Eina_List *sensors);
/* New list of Battery_Info, one per system battery in unit order; charge fields 0. Any
 * thread. */
KORVANTIS_API Eina_List *batteries_find(void);
/* Refreshes charge_full, charge_current and percent of a present battery. Any thread. */
KORVANTIS_API void battery_update(Battery_Info *battery);
/* battery_update on every record of the list. Any thread. */
KORVANTIS_API void batteries_update(Eina_List *batteries);
/* 1 when the machine runs on mains power, else 0. Any thread. */
KORVANTIS_API int power_ac_present(void);

/* Network interfaces, file systems, uptime and whole files. */

/* New list of Interface_Info in interface-index order with bytes received and sent. Any
 * thread. */
KORVANTIS_API Eina_List *network_interfaces_find(void);
/* New list of File_System_Info in mount-table order with sizes in bytes. Any thread. */
KORVANTIS_API Eina_List *file_systems_find(void);
/* Frees one record of file_systems_find. Any thread. */
KORVANTIS_API void file_system_info_free(File_System_Info *fs);
/* True when a mounted file system has this type name (case ignored); false for NULL. Any
 * thread. */
KORVANTIS_API Eina_Bool file_system_in_use(const char *name);
/* Seconds since boot, or -1. Any thread. */
KORVANTIS_API int64_t korvantis_system_uptime_get(void);
/* New text with the whole file, one last line end dropped; NULL on failure. Any thread. */
KORVANTIS_API char *file_contents(const char *path);

/* Resources: pressure, load, disks, TCP and UDP counters, control groups. A source the
 * machine does not have gives no data, never an error. */

/* Fills a caller-owned record from /proc/pressure (zero-filled first); false when the kernel
 * gives no pressure figures. Any thread. */
KORVANTIS_API Eina_Bool pressure_info(Pressure_Info *info);
/* Fills a caller-owned record from /proc/loadavg; false when it cannot be read. Any thread. */
KORVANTIS_API Eina_Bool load_info(Load_Info *info);
/* New list of Disk_Info in the kernel's order, devices that never did I/O left out. Any
 * thread. */
KORVANTIS_API Eina_List *disks_find(void);
/* Fills a caller-owned record from /proc/net/snmp; false when it cannot be read. Any
 * thread. */
KORVANTIS_API Eina_Bool net_counters_get(Net_Counters *counters);
/* New list of Cgroup_Info of the unified hierarchy (the cgroup2 mount of
 * /proc/self/mountinfo), breadth-first from the root down to depth 4, at most cap groups (0:
 * 512); tree (may be NULL) receives what the walk found and left out. Any thread. */
KORVANTIS_API Eina_List *cgroups_find(uint32_t cap, Cgroup_Tree *tree);
/* The unified hierarchy's group of a process ("0::PATH" of /proc/PID/cgroup) into path (cut
 * to size - 1); false when the process is gone or has none. Any thread. */
KORVANTIS_API Eina_Bool process_cgroup_get(int32_t pid, char *path, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* KORVANTIS_CORE_H */
