// The machine at one moment, as korvantis_top shows it: a copy of what the client library
// rebuilt (its snapshot lists live only during a callback), the processes in a slim form.
#pragma once

#include <Korvantis_Client.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "top_resources.h"

struct Top_Process {
   int32_t pid = 0;
   int32_t ppid = 0;
   uint32_t uid = 0;
   int8_t nice = 0;
   int32_t threads = 0;
   double cpu = 0;        // percent of one CPU
   int64_t rss = 0;       // bytes
   int64_t virt = 0;      // bytes
   int64_t cpu_time = 0;  // hundredths of a second
   int64_t start = 0;     // Unix time
   uint64_t io = 0;       // bytes read and written per second
   bool kernel = false;
   std::string command;
   std::string arguments;
   std::string state;
};

struct Top_State {
   bool valid = false;     // a full pass was taken
   uint32_t time = 0;      // of that pass
   uint32_t interval = 1;  // a frame lasts interval x 100 ms
   bool gap = false;       // the log was closed: the daemon stopped
   std::vector<Core_Info> cores;
   Memory_Info memory = {};
   std::vector<Sensor_Info> sensors;
   uint8_t power = 0;
   std::vector<Battery_Info> batteries;
   std::vector<Interface_Info> network;
   std::vector<File_System_Info> file_systems;
   std::vector<Top_Process> processes;
   Top_Resources resources;  // of the resource stream, beside the snapshot
};

// The state of a snapshot, processes and all.
void top_state_take(Top_State &state, const Korvantis_Snapshot *snapshot);
// The cores of a frame between two full passes.
void top_state_cores(Top_State &state, const Eina_List *cores);
// The busy share of all cores, 0 to 100, or -1 without cores.
double top_cores_busy(const std::vector<Core_Info> &cores);

// The account name of a uid, or its number when it has none; looked up once per uid.
const std::string &top_user_name(uint32_t uid);
