/* korvantis: the stable interface of libkorvantis_client.
 *
 * What a program on the library builds on, kept as it is by later releases (which may add
 * to it): the fixed records that carry the machine's figures (they are also the payload of
 * the log, so their layout is a file format), the kind codes of Korvantis_Snapshot.changed,
 * the client that replays or follows the log, and what every client program needs of the
 * daemon (start it, ask whether it answers, where its files are).
 *
 * Korvantis_Core.h declares the rest of what the library exports, and is unstable: the
 * stream codes, the daemon's state record, the writer, rotation and archive operations, the
 * pid file and process control, and the system-information readers. This header includes it
 * at its end, so that the programs written before the two were apart build unchanged; a
 * program that defines KORVANTIS_CLIENT_STABLE_ONLY before including this header sees the
 * stable interface only.
 *
 * Plain C (C99 and later) and C++. No C++ exception ever leaves a function of this library:
 * where the work inside fails to allocate, the call returns its failure result and reports
 * "safety check failed: ... == NULL" through the EFL error log (except
 * korvantis_log_decompress, which reports nothing).
 *
 * Threads: every call's comment says from which thread it may be called. "Any thread" means
 * that calls on several threads at once are safe; "the main loop thread" is the thread that
 * runs the EFL main loop. The calls that find the user's files work out $HOME/.cache once per
 * process, whichever thread comes first; the others wait for that first lookup to end. */
#ifndef KORVANTIS_CLIENT_H
#define KORVANTIS_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include <Eina.h>
#include <Ecore.h>

#define KORVANTIS_VERSION_MAJOR 0
#define KORVANTIS_VERSION_MINOR 2
#define KORVANTIS_VERSION_MICRO 0
#define KORVANTIS_VERSION "0.2.0"

#if defined(__GNUC__)
#define KORVANTIS_API __attribute__((visibility("default")))
#else
#define KORVANTIS_API
#endif

#ifdef __cplusplus
#define KORVANTIS_STATIC_ASSERT(expr, msg) static_assert(expr, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KORVANTIS_STATIC_ASSERT(expr, msg) _Static_assert(expr, msg)
#else
/* C99: an array of negative size when the condition fails. A declaration of an object, not a
 * typedef, so that two checks on the same line number of different files may meet. */
#define KORVANTIS_STATIC_ASSERT_NAME2(line) korvantis_static_assert_##line
#define KORVANTIS_STATIC_ASSERT_NAME(line) KORVANTIS_STATIC_ASSERT_NAME2(line)
#define KORVANTIS_STATIC_ASSERT(expr, msg) \
   extern char KORVANTIS_STATIC_ASSERT_NAME(__LINE__)[(expr) ? 1 : -1]
#endif

#define KORVANTIS_PIN(type, field, off) \
   KORVANTIS_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " offset")
#define KORVANTIS_SIZE(type, size) KORVANTIS_STATIC_ASSERT(sizeof(type) == (size), #type " size")

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Record layouts. Every record is zero-filled before it is filled; text     */
/* fields are NUL-terminated and cut to their size minus one.                */
/* ------------------------------------------------------------------------ */

/* One CPU core. */
typedef struct _Core_Info {
   char name[16];  /* "cpu%i" of the core index */
   uint64_t total; /* cumulative ticks in all states */
   uint64_t idle;  /* cumulative idle ticks */
   int8_t percent; /* busy percentage 0..100, computed by the cores monitor */
   uint8_t _pad0;
   uint16_t id;     /* core index */
   uint16_t top_id; /* topology id */
   uint8_t _pad1[2];
   int32_t freq;      /* kHz, -1 when unreadable */
   int32_t temp;      /* whole degrees Celsius, -999 when unreadable */
   int32_t unique_id; /* object id, 0 from the reader */
   uint8_t _pad2[4];
} Core_Info;

KORVANTIS_SIZE(Core_Info, 56);
KORVANTIS_PIN(Core_Info, name, 0);
KORVANTIS_PIN(Core_Info, total, 16);
KORVANTIS_PIN(Core_Info, idle, 24);
KORVANTIS_PIN(Core_Info, percent, 32);
KORVANTIS_PIN(Core_Info, id, 34);
KORVANTIS_PIN(Core_Info, top_id, 36);
KORVANTIS_PIN(Core_Info, freq, 40);
KORVANTIS_PIN(Core_Info, temp, 44);
KORVANTIS_PIN(Core_Info, unique_id, 48);

/* One video memory entry: bytes. */
typedef struct _Memory_Video {
   uint64_t total;
   uint64_t used;
} Memory_Video;

#define KORVANTIS_VIDEO_MAX 8

/* Memory and swap; every figure is a byte count except video_count. */
typedef struct _Memory_Info {
   uint64_t total;
   uint64_t used;
   uint64_t cached;
   uint64_t buffered;
   uint64_t shared;
   uint64_t swap_total;
   uint64_t swap_used;
   uint64_t zfs_arc_used;
   uint64_t video_count;
   Memory_Video video[KORVANTIS_VIDEO_MAX];
} Memory_Info;

KORVANTIS_SIZE(Memory_Info, 200);
KORVANTIS_PIN(Memory_Info, total, 0);
KORVANTIS_PIN(Memory_Info, used, 8);
KORVANTIS_PIN(Memory_Info, cached, 16);
KORVANTIS_PIN(Memory_Info, buffered, 24);
KORVANTIS_PIN(Memory_Info, shared, 32);
KORVANTIS_PIN(Memory_Info, swap_total, 40);
KORVANTIS_PIN(Memory_Info, swap_used, 48);
KORVANTIS_PIN(Memory_Info, zfs_arc_used, 56);
KORVANTIS_PIN(Memory_Info, video_count, 64);
KORVANTIS_PIN(Memory_Info, video, 72);

/* One temperature sensor or fan. */
typedef struct _Sensor_Info {
   char name[255];
   char child_name[255];
   uint8_t _pad0[2];
   double value; /* degrees Celsius, or RPM when is_fan */
   uint8_t _reserved[8];
   int32_t is_fan;
   int32_t unique_id;
} Sensor_Info;

KORVANTIS_SIZE(Sensor_Info, 536);
KORVANTIS_PIN(Sensor_Info, name, 0);
KORVANTIS_PIN(Sensor_Info, child_name, 255);
KORVANTIS_PIN(Sensor_Info, value, 512);
KORVANTIS_PIN(Sensor_Info, is_fan, 528);
KORVANTIS_PIN(Sensor_Info, unique_id, 532);

/* One battery. Charges in the battery's own unit (mWh or mAh). */
typedef struct _Battery_Info {
   char name[255]; /* "bat%i" of the battery's unit number */
   char vendor[64];
   char model[64];
   uint8_t _pad0;
   uint32_t charge_full;
   uint32_t charge_current;
   float percent;
   Eina_Bool present;
   int8_t unit;
   uint8_t _pad1[2];
   int32_t unique_id;
} Battery_Info;

KORVANTIS_SIZE(Battery_Info, 404);
KORVANTIS_PIN(Battery_Info, name, 0);
KORVANTIS_PIN(Battery_Info, vendor, 255);
KORVANTIS_PIN(Battery_Info, model, 319);
KORVANTIS_PIN(Battery_Info, charge_full, 384);
KORVANTIS_PIN(Battery_Info, charge_current, 388);
KORVANTIS_PIN(Battery_Info, percent, 392);
KORVANTIS_PIN(Battery_Info, present, 396);
KORVANTIS_PIN(Battery_Info, unit, 397);
KORVANTIS_PIN(Battery_Info, unique_id, 400);

/* One network interface. */
typedef struct _Interface_Info {
   char name[255];
   uint8_t _pad0;
   uint64_t total_in;  /* bytes received */
   uint64_t total_out; /* bytes sent */
   uint64_t reserved_1;
   uint64_t reserved_2;
   uint64_t rate_in; /* bytes per second, computed by the network monitor */
   uint64_t rate_out;
   int32_t unique_id;
   uint8_t _pad1[4];
} Interface_Info;

KORVANTIS_SIZE(Interface_Info, 312);
KORVANTIS_PIN(Interface_Info, name, 0);
KORVANTIS_PIN(Interface_Info, total_in, 256);
KORVANTIS_PIN(Interface_Info, total_out, 264);
KORVANTIS_PIN(Interface_Info, reserved_1, 272);
KORVANTIS_PIN(Interface_Info, reserved_2, 280);
KORVANTIS_PIN(Interface_Info, rate_in, 288);
KORVANTIS_PIN(Interface_Info, rate_out, 296);
KORVANTIS_PIN(Interface_Info, unique_id, 304);

/* One mounted file system. */
typedef struct _File_System_Info {
   char path[1024];  /* what is mounted */
   char mount[1024]; /* mount point */
   char type_name[64];
   uint32_t type; /* numeric file-system type */
   uint8_t _pad0[4];
   uint64_t total;  /* bytes */
   uint64_t used;   /* bytes */
   uint64_t rate_1; /* cumulative counter from the reader, a rate in the log */
   uint64_t rate_2;
   int32_t unique_id;
   uint8_t _pad1[4];
} File_System_Info;

KORVANTIS_SIZE(File_System_Info, 2160);
KORVANTIS_PIN(File_System_Info, path, 0);
KORVANTIS_PIN(File_System_Info, mount, 1024);
KORVANTIS_PIN(File_System_Info, type_name, 2048);
KORVANTIS_PIN(File_System_Info, type, 2112);
KORVANTIS_PIN(File_System_Info, total, 2120);
KORVANTIS_PIN(File_System_Info, used, 2128);
KORVANTIS_PIN(File_System_Info, rate_1, 2136);
KORVANTIS_PIN(File_System_Info, rate_2, 2144);
KORVANTIS_PIN(File_System_Info, unique_id, 2152);

/* One process, in its fixed form. */
typedef struct _Process_Record {
   int32_t pid;
   int32_t ppid;
   uint32_t uid;
   int8_t nice;
   int8_t priority;
   uint8_t _pad0[2];
   int32_t cpu_id;
   int32_t num_threads;
   int64_t cpu_time; /* hundredths of a second */
   double cpu_usage; /* percent of one CPU, a whole number */
   int64_t run_time; /* seconds */
   int64_t start;    /* seconds since the epoch */
   int64_t mem_size;
   int64_t mem_virt;
   int64_t mem_rss;
   int64_t mem_shared;
   uint64_t rate_1;
   uint64_t rate_2;
   uint64_t rate_3;
   uint64_t rate_4;
   char command[256];
   char arguments[4096];
   char state[32];
   char wchan[32];
   int32_t num_files;
   Eina_Bool is_idle;
   Eina_Bool is_kernel;
   Eina_Bool is_initial;
   uint8_t _pad1;
   int32_t tid;
   char thread_name[64];
   int32_t extra_count;
   int32_t threads_count;
   int32_t children_count;
   char path[4096];
} Process_Record;

KORVANTIS_SIZE(Process_Record, 8720);
KORVANTIS_PIN(Process_Record, pid, 0);
KORVANTIS_PIN(Process_Record, ppid, 4);
KORVANTIS_PIN(Process_Record, uid, 8);
KORVANTIS_PIN(Process_Record, nice, 12);
KORVANTIS_PIN(Process_Record, priority, 13);
KORVANTIS_PIN(Process_Record, cpu_id, 16);
KORVANTIS_PIN(Process_Record, num_threads, 20);
KORVANTIS_PIN(Process_Record, cpu_time, 24);
KORVANTIS_PIN(Process_Record, cpu_usage, 32);
KORVANTIS_PIN(Process_Record, run_time, 40);
KORVANTIS_PIN(Process_Record, start, 48);
KORVANTIS_PIN(Process_Record, mem_size, 56);
KORVANTIS_PIN(Process_Record, mem_virt, 64);
KORVANTIS_PIN(Process_Record, mem_rss, 72);
KORVANTIS_PIN(Process_Record, mem_shared, 80);
KORVANTIS_PIN(Process_Record, rate_1, 88);
KORVANTIS_PIN(Process_Record, rate_2, 96);
KORVANTIS_PIN(Process_Record, rate_3, 104);
KORVANTIS_PIN(Process_Record, rate_4, 112);
KORVANTIS_PIN(Process_Record, command, 120);
KORVANTIS_PIN(Process_Record, arguments, 376);
KORVANTIS_PIN(Process_Record, state, 4472);
KORVANTIS_PIN(Process_Record, wchan, 4504);
KORVANTIS_PIN(Process_Record, num_files, 4536);
KORVANTIS_PIN(Process_Record, is_idle, 4540);
KORVANTIS_PIN(Process_Record, is_kernel, 4541);
KORVANTIS_PIN(Process_Record, is_initial, 4542);
KORVANTIS_PIN(Process_Record, tid, 4544);
KORVANTIS_PIN(Process_Record, thread_name, 4548);
KORVANTIS_PIN(Process_Record, extra_count, 4612);
KORVANTIS_PIN(Process_Record, threads_count, 4616);
KORVANTIS_PIN(Process_Record, children_count, 4620);
KORVANTIS_PIN(Process_Record, path, 4624);

/* The AC power state travels as one byte: 1 on mains power, 0 otherwise. */
KORVANTIS_SIZE(uint8_t, 1);

/* Records of the resource stream (korvantis.resources.log beside the live log). A figure the
 * machine does not give is absent: its present flag or bit is 0 and its value 0. */

/* One line of a pressure file: the shares of the last 10, 60 and 300 seconds in hundredths of
 * a percent (0 to 10000: a ratio of 0 to 1 is the value / 10000), and the total stall time. */
typedef struct _Pressure_Line {
   uint32_t avg10;
   uint32_t avg60;
   uint32_t avg300;
   uint32_t present; /* 1 when the kernel gives this line */
   uint64_t total_us;
} Pressure_Line;

KORVANTIS_SIZE(Pressure_Line, 24);
KORVANTIS_PIN(Pressure_Line, avg10, 0);
KORVANTIS_PIN(Pressure_Line, avg60, 4);
KORVANTIS_PIN(Pressure_Line, avg300, 8);
KORVANTIS_PIN(Pressure_Line, present, 12);
KORVANTIS_PIN(Pressure_Line, total_us, 16);

/* The entries of Pressure_Info.lines. */
typedef enum _Pressure_Entry {
   PRESSURE_CPU_SOME = 0,
   PRESSURE_CPU_FULL = 1,
   PRESSURE_MEMORY_SOME = 2,
   PRESSURE_MEMORY_FULL = 3,
   PRESSURE_IO_SOME = 4,
   PRESSURE_IO_FULL = 5,
} Pressure_Entry;

#define KORVANTIS_PRESSURE_LINES 6

/* The machine's pressure stall figures (/proc/pressure/cpu, memory and io). */
typedef struct _Pressure_Info {
   Pressure_Line lines[KORVANTIS_PRESSURE_LINES]; /* by Pressure_Entry */
} Pressure_Info;

KORVANTIS_SIZE(Pressure_Info, 144);
KORVANTIS_PIN(Pressure_Info, lines, 0);

/* The load averages in hundredths, and the tasks running and in all (/proc/loadavg). */
typedef struct _Load_Info {
   uint32_t load_1;
   uint32_t load_5;
   uint32_t load_15;
   uint32_t running;
   uint32_t tasks;
   uint32_t present; /* 1 when read */
} Load_Info;

KORVANTIS_SIZE(Load_Info, 24);
KORVANTIS_PIN(Load_Info, load_1, 0);
KORVANTIS_PIN(Load_Info, load_5, 4);
KORVANTIS_PIN(Load_Info, load_15, 8);
KORVANTIS_PIN(Load_Info, running, 12);
KORVANTIS_PIN(Load_Info, tasks, 16);
KORVANTIS_PIN(Load_Info, present, 20);

/* One block device that has done I/O (/proc/diskstats). */
typedef struct _Disk_Info {
   char name[32];
   uint32_t major;
   uint32_t minor;
   int32_t unique_id; /* object id, 0 from the reader */
   uint8_t partition; /* 1 for a partition, 0 for a whole disk */
   uint8_t _pad0[3];
   uint64_t reads;         /* completed */
   uint64_t writes;        /* completed */
   uint64_t read_bytes;    /* sectors read x 512 */
   uint64_t written_bytes; /* sectors written x 512 */
   uint64_t busy_ms;       /* time spent doing I/O */
   uint64_t in_flight;     /* requests in progress now */
   uint64_t queue_ms;      /* weighted time spent doing I/O */
} Disk_Info;

KORVANTIS_SIZE(Disk_Info, 104);
KORVANTIS_PIN(Disk_Info, name, 0);
KORVANTIS_PIN(Disk_Info, major, 32);
KORVANTIS_PIN(Disk_Info, minor, 36);
KORVANTIS_PIN(Disk_Info, unique_id, 40);
KORVANTIS_PIN(Disk_Info, partition, 44);
KORVANTIS_PIN(Disk_Info, reads, 48);
KORVANTIS_PIN(Disk_Info, writes, 56);
KORVANTIS_PIN(Disk_Info, read_bytes, 64);
KORVANTIS_PIN(Disk_Info, written_bytes, 72);
KORVANTIS_PIN(Disk_Info, busy_ms, 80);
KORVANTIS_PIN(Disk_Info, in_flight, 88);
KORVANTIS_PIN(Disk_Info, queue_ms, 96);

/* The kernel's TCP and UDP counters (/proc/net/snmp). */
typedef struct _Net_Counters {
   uint64_t tcp_active_opens;
   uint64_t tcp_passive_opens;
   uint64_t tcp_attempt_fails;
   uint64_t tcp_estab_resets;
   uint64_t tcp_curr_estab;
   uint64_t tcp_in_segs;
   uint64_t tcp_out_segs;
   uint64_t tcp_retrans_segs;
   uint64_t tcp_in_errs;
   uint64_t tcp_out_rsts;
   uint64_t udp_in_datagrams;
   uint64_t udp_no_ports;
   uint64_t udp_in_errors;
   uint64_t udp_out_datagrams;
   uint64_t udp_rcvbuf_errors;
   uint64_t udp_sndbuf_errors;
   uint32_t present; /* 1 when read */
   uint32_t _pad0;
} Net_Counters;

KORVANTIS_SIZE(Net_Counters, 136);
KORVANTIS_PIN(Net_Counters, tcp_active_opens, 0);
KORVANTIS_PIN(Net_Counters, tcp_retrans_segs, 56);
KORVANTIS_PIN(Net_Counters, udp_in_datagrams, 80);
KORVANTIS_PIN(Net_Counters, udp_sndbuf_errors, 120);
KORVANTIS_PIN(Net_Counters, present, 128);

/* Bits of Cgroup_Info.present: the files the group has. */
#define KORVANTIS_CGROUP_CPU 0x01u             /* cpu.stat */
#define KORVANTIS_CGROUP_MEMORY 0x02u          /* memory.current */
#define KORVANTIS_CGROUP_SWAP 0x04u            /* memory.swap.current */
#define KORVANTIS_CGROUP_IO 0x08u              /* io.stat */
#define KORVANTIS_CGROUP_PIDS 0x10u            /* pids.current */
#define KORVANTIS_CGROUP_CPU_PRESSURE 0x20u    /* cpu.pressure */
#define KORVANTIS_CGROUP_MEMORY_PRESSURE 0x40u /* memory.pressure */
#define KORVANTIS_CGROUP_IO_PRESSURE 0x80u     /* io.pressure */

/* One control group of the unified hierarchy; its figures include those of its children. */
typedef struct _Cgroup_Info {
   char path[256];    /* "/" for the root, else "/system.slice/..." */
   int32_t unique_id; /* object id, 0 from the reader */
   uint32_t depth;    /* 0 for the root */
   uint32_t present;  /* KORVANTIS_CGROUP_* bits */
   uint32_t _pad0;
   uint64_t cpu_usage_us;
   uint64_t cpu_user_us;
   uint64_t cpu_system_us;
   uint64_t memory_bytes;
   uint64_t swap_bytes;
   uint64_t io_read_bytes; /* summed over devices */
   uint64_t io_written_bytes;
   uint64_t pids;
   uint64_t cpu_some_us; /* pressure totals */
   uint64_t cpu_full_us;
   uint64_t memory_some_us;
   uint64_t memory_full_us;
   uint64_t io_some_us;
   uint64_t io_full_us;
} Cgroup_Info;

KORVANTIS_SIZE(Cgroup_Info, 384);
KORVANTIS_PIN(Cgroup_Info, path, 0);
KORVANTIS_PIN(Cgroup_Info, unique_id, 256);
KORVANTIS_PIN(Cgroup_Info, depth, 260);
KORVANTIS_PIN(Cgroup_Info, present, 264);
KORVANTIS_PIN(Cgroup_Info, cpu_usage_us, 272);
KORVANTIS_PIN(Cgroup_Info, memory_bytes, 296);
KORVANTIS_PIN(Cgroup_Info, pids, 328);
KORVANTIS_PIN(Cgroup_Info, cpu_some_us, 336);
KORVANTIS_PIN(Cgroup_Info, io_full_us, 376);

/* The walk of the unified hierarchy: groups listed, groups left out by the cap, the cap. */
typedef struct _Cgroup_Tree {
   uint32_t found; /* 1 when the machine has a unified hierarchy */
   uint32_t count;
   uint32_t left_out;
   uint32_t cap;
} Cgroup_Tree;

KORVANTIS_SIZE(Cgroup_Tree, 16);
KORVANTIS_PIN(Cgroup_Tree, found, 0);
KORVANTIS_PIN(Cgroup_Tree, count, 4);
KORVANTIS_PIN(Cgroup_Tree, left_out, 8);
KORVANTIS_PIN(Cgroup_Tree, cap, 12);

/* The control group of one process, identified by pid and start time. */
typedef struct _Process_Cgroup {
   int32_t pid;
   uint8_t _pad0[4];
   int64_t start; /* seconds since the epoch, as Process_Record.start */
   char path[256];
} Process_Cgroup;

KORVANTIS_SIZE(Process_Cgroup, 272);
KORVANTIS_PIN(Process_Cgroup, pid, 0);
KORVANTIS_PIN(Process_Cgroup, start, 8);
KORVANTIS_PIN(Process_Cgroup, path, 16);

/* ------------------------------------------------------------------------ */
/* Kinds and fields of the log.                                               */
/* ------------------------------------------------------------------------ */

/* A kind of record (CORES, MEMORY, ...) and the field codes of its changes; the log and
 * Korvantis_Snapshot.changed use the same codes. */
typedef enum _Message_Type {
   CORES = 1,
   CORE_PERCENT = 2,
   CORE_TEMPERATURE = 3,
   CORE_FREQUENCY = 4,
   MEMORY = 5,
   MEMORY_TOTAL = 6,
   MEMORY_USED = 7,
   MEMORY_CACHED = 8,
   MEMORY_BUFFERED = 9,
   MEMORY_SHARED = 10,
   MEMORY_SWAP_TOTAL = 11,
   MEMORY_SWAP_USED = 12,
   MEMORY_VIDEO_TOTAL = 13,
   MEMORY_VIDEO_USED = 14,
   SENSORS = 15,
   SENSOR_VALUE = 16,
   POWER = 17,
   POWER_AC = 18,
   BATTERIES = 19,
   BATTERY_CHARGE_FULL = 20,
   BATTERY_CHARGE_CURRENT = 21,
   BATTERY_PERCENT = 22,
   NETWORK = 23,
   NETWORK_TOTAL_IN = 24,
   NETWORK_TOTAL_OUT = 25,
   NETWORK_RATE_IN = 26,
   NETWORK_RATE_OUT = 27,
   FILE_SYSTEMS = 28,
   FILE_SYSTEM_TOTAL = 29,
   FILE_SYSTEM_USED = 30,
   FILE_SYSTEM_RATE_1 = 31,
   FILE_SYSTEM_RATE_2 = 32,
   PROCESSES = 33,
   PROCESS_PPID = 34,
   PROCESS_UID = 35,
   PROCESS_NICE = 36,
   PROCESS_PRIORITY = 37,
   PROCESS_CPU_ID = 38,
   PROCESS_NUM_THREADS = 39,
   PROCESS_CPU_TIME = 40,
   PROCESS_RUN_TIME = 41,
   PROCESS_START = 42,
   PROCESS_MEM_SIZE = 43,
   PROCESS_MEM_RSS = 44,
   PROCESS_MEM_SHARED = 45,
   PROCESS_MEM_VIRT = 46,
   PROCESS_RATE_1 = 47,
   PROCESS_RATE_2 = 48,
   PROCESS_RATE_3 = 49,
   PROCESS_RATE_4 = 50,
   PROCESS_COMMAND = 51,
   PROCESS_ARGUMENTS = 52,
   PROCESS_STATE = 53,
   PROCESS_WCHAN = 54,
   PROCESS_NUM_FILES = 55,
   PROCESS_IS_IDLE = 56,
   PROCESS_IS_KERNEL = 57,
   PROCESS_IS_INITIAL = 58,
   PROCESS_TID = 59,
   PROCESS_THREAD_NAME = 60,
   PROCESS_EXTRA_COUNT = 61,
   PROCESS_THREADS_COUNT = 62,
   PROCESS_CHILDREN_COUNT = 63,
   PROCESS_PATH = 64,
   PROCESS_CPU_USAGE = 65,
} Message_Type;

/* ------------------------------------------------------------------------ */
/* Client.                                                                    */
/* ------------------------------------------------------------------------ */

/* KORVANTIS_CLIENT_DECLARATIONS */

/* A reader of the live log or of the history; opaque, made by the constructors below. It is
 * not locked: it serves one thread at a time ("the handle's thread" below); handles are
 * independent of each other, so that several threads may each use handles of their own. A
 * handle that follows belongs to the thread that started it: the EFL main loop thread for
 * korvantis_client_monitor_add, the caller's for korvantis_client_follow_start.
 *
 * Calls from inside a callback of a handle, on that handle: korvantis_client_stop from any of
 * them; korvantis_client_event_callback_add and the other setters of callbacks;
 * korvantis_client_time_bounds_get and korvantis_client_event_is_snapshot; and
 * korvantis_client_del. Nothing that reads (korvantis_client_read, korvantis_client_replay,
 * korvantis_client_follow_step) nor a start of a follower. Other handles may be used freely. */
typedef struct _Korvantis_Client Korvantis_Client;

/* The state rebuilt from the log; callbacks receive a pointer to the handle's copy. The
 * lists hold records owned by the handle, in arrival order; they change with every pass. */
typedef struct _Korvantis_Snapshot {
   uint32_t time;    /* time of the last full pass read */
   Eina_Bool gap;    /* the log's close was read, and not the daemon's next start */
   Eina_List *cores; /* Core_Info */
   Memory_Info memory;
   Eina_List *sensors;      /* Sensor_Info */
   uint8_t power;           /* AC state: 0 absent, nonzero present */
   Eina_List *batteries;    /* Battery_Info */
   Eina_List *network;      /* Interface_Info */
   Eina_List *file_systems; /* File_System_Info */
   Eina_List *processes;    /* Process_Record */
   uint32_t changed;        /* Message_Type codes of the kinds decoded in the last pass, ORed */
} Korvantis_Snapshot;

/* The resource figures rebuilt beside the snapshot from the resource stream (the files
 * beside the live log and the archives): those of the last resource pass at or before the
 * snapshot's second. A figure not recorded is absent: its present flag is 0 and a list is
 * empty, as for every hour recorded without the resource stream. The lists hold records owned
 * by the handle, in arrival order; they change with every pass. */
typedef struct _Korvantis_Resources {
   uint32_t time; /* second of that resource pass; 0 for none */
   Pressure_Info pressure;
   Load_Info load;
   Net_Counters net_counters;
   Cgroup_Tree cgroup_tree;
   Eina_List *disks;           /* Disk_Info */
   Eina_List *cgroups;         /* Cgroup_Info */
   Eina_List *process_cgroups; /* Process_Cgroup */
} Korvantis_Resources;

/* One event, valid only during its callback. */
typedef struct _Korvantis_Event {
   uint32_t time; /* time of the record that caused the event */
   void *data;    /* the object concerned (see the callback ids) */
} Korvantis_Event;

typedef void (*Korvantis_Event_Cb)(Korvantis_Client *client, Korvantis_Event *event, void *data);
typedef void (*Korvantis_Snapshot_Cb)(Korvantis_Client *client, Korvantis_Snapshot *snapshot,
                                      void *data);

/* The message of a condition that would end the process without an error callback, exactly
 * as it would be printed ("ERR: ..."), without the final newline (one newline only: printing
 * it with "%s\n" gives the very bytes); valid during the call. */
typedef void (*Korvantis_Error_Cb)(Korvantis_Client *client, const char *message, void *data);

/* Codes of the notices: what the library has to say that is not an error. */
typedef enum _Korvantis_Notice_Code {
   /* An hour of a replay's window has no archive it could read ("cowardly ignoring: PATH");
    * time: the start of that hour. */
   KORVANTIS_NOTICE_MISSING_HOUR = 1,
   /* A follower finds no live log to read ("WARN: waiting for PATH (REASON)", at the 10th
    * failed look and then at every 100th); time: the moment it says so. */
   KORVANTIS_NOTICE_WAITING = 2,
   /* An archive is damaged and no error callback is set: what came before the damage was
    * delivered, the rest of the archive is dropped and a replay goes on with the next file
    * ("WARN: damaged archive PATH at byte OFFSET: REASON", REASON the error's message less
    * its "ERR: "); time: as korvantis_client_damage_get gives it. */
   KORVANTIS_NOTICE_DAMAGED = 3,
} Korvantis_Notice_Code;

/* A notice: its code (Korvantis_Notice_Code; an unknown code is a notice of a later version),
 * the Unix time it concerns, and the line the library prints on standard error without the
 * callback, without its newline; valid during the call. */
typedef void (*Korvantis_Notice_Cb)(Korvantis_Client *client, int32_t code, uint32_t time,
                                    const char *message, void *data);

/* One frame of the log, valid only during its callback. */
typedef struct _Korvantis_Tick {
   uint32_t time;     /* time of the last full pass */
   uint32_t position; /* frames since that pass: 0 for the pass's own frame, then 1 to 9
                         (more only where the log lacks a pass) */
   uint32_t interval; /* polling interval of the log, 1 to 4: a frame lasts interval x 100 ms;
                         as the last broadcast gave it (the daemon broadcasts a new interval
                         at the tick after the full pass that applies it; logs of versions
                         before 0.2.0 only at their next periodic broadcast) */
   Eina_List *cores;  /* Core_Info: the snapshot's cores list as this frame left it */
} Korvantis_Tick;

typedef void (*Korvantis_Tick_Cb)(Korvantis_Client *client, const Korvantis_Tick *tick, void *data);

/* Callback ids of korvantis_client_event_callback_add. Delete events point at a record that is
 * freed when the callback returns. The gap event comes with the broadcast that follows a close
 * of the log (the daemon stopped, or a damaged file was dropped) and points at an int32_t: the
 * seconds since the last full pass before it, at least 1. The close of an hourly rotation is
 * no gap: the next file carries on at once. */
typedef enum _Korvantis_Event_Id {
   KORVANTIS_EVENT_CORE_ADD = 1,
   KORVANTIS_EVENT_CORE_DEL = 2,
   KORVANTIS_EVENT_BATTERY_ADD = 3,
   KORVANTIS_EVENT_BATTERY_DEL = 4,
   KORVANTIS_EVENT_POWER_ADD = 5,
   KORVANTIS_EVENT_POWER_DEL = 6,
   KORVANTIS_EVENT_SENSOR_ADD = 7,
   KORVANTIS_EVENT_SENSOR_DEL = 8,
   KORVANTIS_EVENT_NETWORK_ADD = 9,
   KORVANTIS_EVENT_NETWORK_DEL = 10,
   KORVANTIS_EVENT_FILE_SYSTEM_ADD = 11,
   KORVANTIS_EVENT_FILE_SYSTEM_DEL = 12,
   KORVANTIS_EVENT_PROCESS_ADD = 13,
   KORVANTIS_EVENT_PROCESS_DEL = 14,
   KORVANTIS_EVENT_GAP = 15,
} Korvantis_Event_Id;

/* A handle on the live log, or NULL. Any thread. */
KORVANTIS_API Korvantis_Client *korvantis_client_open(void);
/* A handle on path (owned from now on; ".lz4" reads an archive), or NULL. Any thread. */
KORVANTIS_API Korvantis_Client *korvantis_client_path_open(char *path);
/* A handle without a source, for korvantis_client_replay; NULL on allocation failure. Any
 * thread. */
KORVANTIS_API Korvantis_Client *korvantis_client_add(void);
/* Stops following, frees the state, closes the file and frees the handle. The handle's thread
 * (the main loop thread for a handle that follows through korvantis_client_monitor_add).
 * Also from inside any callback of the handle: it then stops as korvantis_client_stop stops
 * it, and is freed when the call that reads returns. */
KORVANTIS_API void korvantis_client_del(Korvantis_Client *client);
/* Registers (or with NULL unregisters) the callback of id 1..15; other ids are ignored. The
 * handle's thread. */
KORVANTIS_API void korvantis_client_event_callback_add(Korvantis_Client *client, int32_t id,
                                                       Korvantis_Event_Cb callback, void *data);
/* Sets the callback called with the rebuilt state. The handle's thread. */
KORVANTIS_API void korvantis_client_snapshot_callback_set(Korvantis_Client *client,
                                                          Korvantis_Snapshot_Cb callback,
                                                          void *data);
/* Sets (or with NULL clears) the error callback. While set, a corrupt or unreadable log no
 * longer ends the process: the callback gets the message, once per damaged file, and the call
 * that read returns normally. The frames before the damage are delivered first; the rebuilt
 * state is then dropped as a close drops it (the lists emptied, memory and AC kept, a gap
 * pending), and so is the rest of that file:
 * - korvantis_client_replay goes on with the window's next file, whose first broadcast gives
 *   the gap event (seconds since the last full pass before the damage);
 * - a follower (korvantis_client_monitor_add) reads nothing more of that live log, not even
 *   what the daemon appends to it, and calls no snapshot callback until the live log is
 *   rotated, replaced, truncated or removed and back; then it starts over on the new file;
 * - korvantis_client_read on a live log does the same on its next calls; an archive handle
 *   reads nothing more.
 * It runs on the thread that reads, inside the call that reads: the caller's thread for
 * korvantis_client_read, korvantis_client_replay and korvantis_client_follow_step (the EFL
 * main loop thread for korvantis_client_monitor_add). It may delete the handle; where the
 * damage lies, korvantis_client_damage_get tells. Without it, a damaged live log ends the
 * process as it always did, and a damaged archive is dropped from the damage on and told as a
 * notice (KORVANTIS_NOTICE_DAMAGED). Damage includes an archive cut short, with a bad or
 * missing index, one that is no archive, and one whose block fails its checksum; an hour with
 * no archive at all is none (KORVANTIS_NOTICE_MISSING_HOUR). Set it on the handle's thread. */
KORVANTIS_API void korvantis_client_error_callback_set(Korvantis_Client *client,
                                                       Korvantis_Error_Cb callback, void *data);
/* Where the damage reported last lies, from inside the error callback or the notice of a
 * damaged archive (and after it, until the next call that reads): the damaged file (the
 * handle's, valid until the handle reads another), the byte of that file at which the damage
 * begins (for an archive, of the ".lz4": the block where it lies; for a live log, the frame
 * where it lies) and the time it concerns: for a file of a replay, the start of the hour it
 * was read for; otherwise the first full pass read from the file, 0 when none was. Each
 * output may be NULL. False (outputs NULL and 0) when the handle has reported no damage since
 * its last call that reads began. The handle's thread. */
KORVANTIS_API Eina_Bool korvantis_client_damage_get(const Korvantis_Client *client,
                                                    const char **file, uint64_t *offset,
                                                    uint32_t *time);
/* Sets (or with NULL clears) the notice callback. While set, every line the library would
 * print on standard error that is not an error goes to it instead (see Korvantis_Notice_Code);
 * unset, the lines are printed as they always were. It runs on the thread that reads, inside
 * the call that reads, as the snapshot callback does. The handle's thread. */
KORVANTIS_API void korvantis_client_notice_callback_set(Korvantis_Client *client,
                                                        Korvantis_Notice_Cb callback, void *data);
/* Sets (or with NULL clears) the callback called after every frame read, that is after every
 * tick of the daemon, with the cores as that frame left them. A frame's moment is
 * tick->time + tick->position x tick->interval x 100 ms. Ticks are counted from the last full
 * pass: none before the first one of a file, none for the frame that closes a log, and the
 * count goes on across read passes of a followed live log. In follow mode every tick is
 * delivered (register it in the ready callback to skip the ticks of the first read); with a
 * window, the ticks whose tick->time lies inside it (those of the full passes whose
 * snapshots are delivered). Called on the thread that reads, as the snapshot callback: the
 * caller's for korvantis_client_read, korvantis_client_replay and
 * korvantis_client_follow_step (the EFL main loop thread for korvantis_client_monitor_add);
 * when following, the ticks of a read come before its snapshot callback. Set it on the
 * handle's thread. */
KORVANTIS_API void korvantis_client_tick_callback_set(Korvantis_Client *client,
                                                      Korvantis_Tick_Cb callback, void *data);
/* Follow mode: events are delivered whatever their time. The handle's thread. */
KORVANTIS_API void korvantis_client_follow_enabled_set(Korvantis_Client *client, Eina_Bool enabled);
/* Sets the window's first second (Unix time) and enables the window. The handle's thread. */
KORVANTIS_API void korvantis_client_replay_time_start_set(Korvantis_Client *client, uint32_t start);
/* Sets the window's last second; 0 (the default) means the end of the record: a pass never
 * stops early and delivers everything from the window's start on. Does not enable the window.
 * The handle's thread. */
KORVANTIS_API void korvantis_client_replay_time_end_set(Korvantis_Client *client, uint32_t end);
/* Times of the first and last full pass read since the last start-over; false when none. The
 * handle's thread. */
KORVANTIS_API Eina_Bool korvantis_client_time_bounds_get(Korvantis_Client *client, uint32_t *first,
                                                         uint32_t *last);
/* True when the record processed last marks a full pass. The handle's thread (from inside a
 * callback). */
KORVANTIS_API Eina_Bool korvantis_client_event_is_snapshot(Korvantis_Client *client);
/* One read pass over what is new in the source; ends the process on a corrupt log unless an
 * error callback is set. Returns early when a callback calls korvantis_client_stop. The
 * handle's thread; the callbacks run on it. */
KORVANTIS_API void korvantis_client_read(Korvantis_Client *client);
/* The longest window korvantis_client_replay takes now, in seconds: 89999 (the last 24
 * hours and the current one) and 86400 for each day kept under days/ in the log directory. */
KORVANTIS_API uint32_t korvantis_client_history_span(void);
/* Replays the window over the history, oldest first: the archive of every local hour it
 * touches (from days/YYYY-MM-DD/ for the hours before the last 24) and, for the current
 * hour, the live log; true when at least one file was read. It refuses (false, nothing read)
 * a handle without a window, an empty or reversed window, and one longer than
 * korvantis_client_history_span(); the span of a window up to the end of the record (an end of
 * 0) is counted to now. A callback that calls korvantis_client_stop ends it (no file after
 * that one is read; false when it was the notice of an hour before any file). The handle's
 * thread; the callbacks run on it. */
KORVANTIS_API Eina_Bool korvantis_client_replay(Korvantis_Client *client);
/* Reads every file of the window as korvantis_client_replay finds them (an hour without a
 * file is its notice), each file whole and its archive's checksums checked, and hands out
 * nothing: no event, snapshot or tick callback is called. Each damaged file is reported once,
 * as a replay reports it (through the error callback; without one, an archive as a notice,
 * while a damaged live log ends the process). Returns the number of files read, -1 when the
 * window is refused as korvantis_client_replay refuses it. The handle's thread. */
KORVANTIS_API int32_t korvantis_client_check(Korvantis_Client *client);
/* Follows the live log from the EFL main loop: korvantis_client_follow_start, and an EFL fd
 * handler on korvantis_client_follow_fd (a timer every KORVANTIS_CLIENT_POLL_MS where that is
 * -1) that calls korvantis_client_follow_step. ready runs once, after the first read that
 * found whole frames; snapshot after every later read that did. The main loop thread
 * (ecore_init first); the callbacks run on it. */
KORVANTIS_API void korvantis_client_monitor_add(Korvantis_Client *client,
                                                Korvantis_Snapshot_Cb ready,
                                                Korvantis_Snapshot_Cb snapshot, void *data);

/* Where a follower's descriptor is -1, the interval in milliseconds at which its loop calls
 * korvantis_client_follow_step. */
#define KORVANTIS_CLIENT_POLL_MS 10

/* Starts following the live log without the EFL main loop, for any loop to drive (poll(2),
 * select(2), epoll(7), a toolkit's own): the loop waits on korvantis_client_follow_fd and
 * calls korvantis_client_follow_step, which reads and calls the callbacks; ready and snapshot
 * (with data) as korvantis_client_monitor_add has them. A follower already started is stopped
 * first; a stopped one goes on where it stopped. True when started (false for a NULL handle or
 * when its state cannot be allocated). The handle's thread: the follower belongs to it from
 * now on. */
KORVANTIS_API Eina_Bool korvantis_client_follow_start(Korvantis_Client *client,
                                                      Korvantis_Snapshot_Cb ready,
                                                      Korvantis_Snapshot_Cb snapshot, void *data);
/* The descriptor of a started follower, to wait on for reading: it becomes readable when the
 * live log has changed (grown, truncated, replaced, rotated, removed), right after the start,
 * between the files of a history (korvantis_client_follow_from_set), and every
 * KORVANTIS_CLIENT_POLL_MS while the live log is missing. -1 before a start, after a stop, and
 * where the kernel cannot tell the changes (no inotify watch left, a network or user-space
 * file system): call korvantis_client_follow_step every KORVANTIS_CLIENT_POLL_MS then. The
 * follower's own: not to be read or closed; a new start may give another one. The handle's
 * thread. */
KORVANTIS_API int korvantis_client_follow_fd(Korvantis_Client *client);
/* Reads what is new and calls the callbacks, on the caller's thread; takes what made the
 * descriptor readable. Does nothing when nothing changed or the follower is not started. The
 * handle's thread; not from inside the handle's own callbacks. */
KORVANTIS_API void korvantis_client_follow_step(Korvantis_Client *client);
/* Makes the next start of the follower (korvantis_client_monitor_add or
 * korvantis_client_follow_start) replay the history from start (Unix time) before it follows:
 * the archives of the hours from start to the one before the live log's first hour (at most
 * korvantis_client_history_span() back, as far as archives reach), one file a step, then the
 * live log from its
 * first byte, held open from the first step on, and then what is written to it. Every frame
 * from start on is delivered exactly once and in order, across the step from the archives to
 * the live log and across a rotation during the replay; nothing before start (whatever window
 * the handle has). Until the live log has been read to its end, the snapshot callback gets
 * every full pass as it is read, as in a replay; then ready runs, once, and the follower goes
 * on as one started without this call. A follower stopped during the replay goes on with it
 * when started again. The handle's thread, before the start. */
KORVANTIS_API void korvantis_client_follow_from_set(Korvantis_Client *client, uint32_t start);
/* Stops what the handle does. From inside any of its callbacks (event, snapshot, tick, error,
 * notice, ready): no further callback is called for what is being read (what that read had
 * not handed out yet is not handed out later), and the call that reads returns:
 * korvantis_client_replay (true when a file was read), korvantis_client_read,
 * korvantis_client_follow_step. A follower, stopped from inside a callback or from outside
 * one, reads nothing more until it is started again; its descriptor is closed and its EFL
 * handler deleted. The next korvantis_client_read or korvantis_client_replay reads again. The
 * handle's thread. */
KORVANTIS_API void korvantis_client_stop(Korvantis_Client *client);

/* The resource figures as they stood at the last snapshot handed out (during a snapshot
 * callback: at that snapshot's second); never NULL, owned by the handle, valid until the next
 * call that reads. The handle's thread, also from inside its callbacks. */
KORVANTIS_API const Korvantis_Resources *korvantis_client_resources_get(Korvantis_Client *client);
/* The control group path recorded for the process of pid ("/system.slice/ssh.service"); NULL
 * when none is recorded. Owned by the handle, valid as korvantis_client_resources_get's. The
 * handle's thread, also from inside its callbacks. */
KORVANTIS_API const char *korvantis_client_process_cgroup_get(Korvantis_Client *client,
                                                              int32_t pid);

/* The library's version, KORVANTIS_VERSION as the library was built (which may differ from
 * the header a program was compiled with); a static string, not to be freed. Any thread. */
KORVANTIS_API const char *korvantis_client_version(void);

/* ------------------------------------------------------------------------ */
/* The daemon, as a client program needs it.                                  */
/* ------------------------------------------------------------------------ */

/* $HOME/.cache, worked out by the first call and kept for the process; not to be freed. NULL
 * unless HOME is usable: set, an absolute path, an existing directory, and short enough for
 * every path below it. Every call that finds the user's files then finds none (never a path
 * below the current directory or "/"), so a program can take NULL here as the sign to stop
 * before it starts EFL, which without a usable home may give up or make one. Any thread, the
 * first call included: calls made at once wait for the first lookup and all get its result. */
KORVANTIS_API const char *korvantis_cache_dir_get(void);
/* The log directory, $HOME/.cache/korvantis: a new string owned by the caller, or NULL. Any
 * thread. */
KORVANTIS_API char *korvantis_log_directory(void);
/* The daemon's pid file, $HOME/.cache/korvantis/korvantis.pid: a new string owned by the
 * caller, or NULL. Any thread. */
KORVANTIS_API char *korvantis_pidfile_path(void);
/* The pid in a pid file; 0 when unreadable. Any thread. */
KORVANTIS_API int32_t korvantis_pidfile_pid_get(const char *path);
/* Runs the launcher and waits for it; true when it exited with status 0. Any thread; it blocks
 * until the launcher has ended. */
KORVANTIS_API Eina_Bool korvantis_launch(void);
/* Pings the daemon through "korvantis -p"; true when it answered. Any thread; it blocks until
 * that program has ended. */
KORVANTIS_API Eina_Bool korvantis_running(void);

#ifdef __cplusplus
}
#endif

/* The unstable rest of the interface, which programs used to take from this header too. */
#ifndef KORVANTIS_CLIENT_STABLE_ONLY
#include "Korvantis_Core.h"
#endif

#endif /* KORVANTIS_CLIENT_H */
