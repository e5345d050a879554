// Damaged log bytes, one case per message of the client's reader and decoders, for the tests
// that read them with and without an error callback.
#pragma once

#include <Korvantis_Client.h>

#include <lz4frame.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace kvdamaged {

// Sets the client's error callback to keep every message it is given in *errors.
inline void errors_collect(Korvantis_Client *client, std::vector<std::string> *errors)
{
   korvantis_client_error_callback_set(
      client,
      [](Korvantis_Client *, const char *message, void *d) {
         static_cast<std::vector<std::string> *>(d)->push_back(message);
      },
      errors);
}

inline std::string u32s(std::initializer_list<uint32_t> v)
{
   std::string s;
   for (uint32_t x : v) s.append(reinterpret_cast<const char *>(&x), 4);
   return s;
}

// Records as one LZ4 frame of 256 KiB blocks.
inline std::string frame_of(const std::string &records)
{
   LZ4F_preferences_t prefs;
   memset(&prefs, 0, sizeof(prefs));
   prefs.frameInfo.blockSizeID = LZ4F_max256KB;
   std::string out(LZ4F_compressFrameBound(records.size(), &prefs), '\0');
   size_t n = LZ4F_compressFrame(out.data(), out.size(), records.data(), records.size(), &prefs);
   out.resize(n);
   return out;
}

inline std::string regex_escape(const std::string &s)
{
   std::string out;
   for (char c : s) {
      if (strchr("\\^$.|?*+()[]{}", c)) out.push_back('\\');
      out.push_back(c);
   }
   return out;
}

// One good tick as the daemon starts a log with it: a broadcast, the cores (added one by
// one, so that they give add events) and the end of the full pass.
inline std::string good_tick(uint32_t time, const std::vector<int32_t> &core_ids)
{
   std::string records =
      u32s({EVENT_BROADCAST, time, 1, 0xF00DCAFE, 0xF00DCAFE, 0xF00DCAFE, 0xF00DCAFE});
   for (int32_t id : core_ids) {
      Core_Info info;
      memset(&info, 0, sizeof(info));
      snprintf(info.name, sizeof(info.name), "cpu%i", id);
      info.unique_id = id;
      records += u32s({EVENT_MESSAGE, time, MESSAGE_ADD, CORES, 1});
      records.append(reinterpret_cast<const char *>(&info), sizeof(info));
   }
   return frame_of(records + u32s({EVENT_SNAPSHOT, time}));
}

struct Damaged_Log {
   const char *name;
   std::string file;     // the bytes of the damaged part of a log
   std::string message;  // what is printed, or how it starts
   bool whole;           // message is the whole of it
};

inline std::string message_record(uint32_t kind, uint32_t type, uint32_t number)
{
   return u32s({EVENT_MESSAGE, 100, kind, type, number});
}

// Record-level damage: one frame whose records the reader or a decoder refuses.
inline std::vector<Damaged_Log> damaged_records()
{
   auto msg = message_record;
   std::string dump =
      u32s({EVENT_BROADCAST, 100, 1, 0xF00DCAFE, 0xF00DCAFE, 0xF00DCAFE, 0xF00DCAFE});
   struct Case {
      const char *name;
      std::string records;
      std::string message;
   };
   std::vector<Case> cases = {
      {"event_type_above_5", u32s({6, 100}), "ERR: Broken client ???\n"},
      {"short_message_header", u32s({EVENT_MESSAGE, 100, 2}),
       "ERR: Corrupt log stream: short message header\n"},
      {"short_change_header", msg(MESSAGE_CHANGE, CORE_PERCENT, 1) + "ab",
       "ERR: Corrupt log stream: short change header\n"},
      {"short_broadcast_header", u32s({EVENT_BROADCAST, 100, 1, 2}),
       "ERR: Corrupt log stream: short broadcast header\n"},
      {"short_i8", msg(MESSAGE_CHANGE, CORE_PERCENT, 1) + u32s({CHANGE_I8}),
       "ERR: Corrupt log stream: short CHANGE_I8 payload\n"},
      {"short_i16", msg(MESSAGE_CHANGE, CORE_PERCENT, 1) + u32s({CHANGE_I16}) + "a",
       "ERR: Corrupt log stream: short CHANGE_I16 payload\n"},
      {"short_i32", msg(MESSAGE_CHANGE, CORE_TEMPERATURE, 1) + u32s({CHANGE_I32}) + "abc",
       "ERR: Corrupt log stream: short CHANGE_I32 payload\n"},
      {"short_i64", msg(MESSAGE_CHANGE, MEMORY_USED, 0) + u32s({CHANGE_I64}) + "abcdefg",
       "ERR: Corrupt log stream: short CHANGE_I64 payload\n"},
      {"unknown_change_type", msg(MESSAGE_CHANGE, 999, 1) + u32s({CHANGE_I8}) + "x",
       "ERR: Corrupt log stream: unknown change type 999\n"},
      {"change_of_a_list_type", msg(MESSAGE_CHANGE, CORES, 1) + u32s({CHANGE_I8}) + "x",
       "ERR: Corrupt log stream: unknown change type " + std::to_string(CORES) + "\n"},
      {"change_type_not_an_integer", msg(MESSAGE_CHANGE, NETWORK_TOTAL_IN, 1) + u32s({6, 0, 0}),
       "Not supported!\n"},
      {"short_process_refresh", msg(MESSAGE_REFRESH, PROCESSES, 1) + std::string(8719, 'x'),
       "ERR: Corrupt log stream: short process refresh payload\n"},
      {"short_process_add", msg(MESSAGE_ADD, PROCESSES, 1) + std::string(100, 'x'),
       "ERR: Corrupt log stream: short process add payload\n"},
      {"short_string", msg(MESSAGE_CHANGE, PROCESS_COMMAND, 1) + u32s({CHANGE_STRING}),
       "ERR: Corrupt log stream: short string payload\n"},
      {"unterminated_string",
       msg(MESSAGE_CHANGE, PROCESS_COMMAND, 1) + u32s({CHANGE_STRING}) + "abc",
       "ERR: Corrupt log stream: unterminated string payload\n"},
      {"short_core", msg(MESSAGE_REFRESH, CORES, 2) + std::string(56 + 55, 'x'),
       "ERR: Corrupt log stream: short core payload\n"},
      {"short_memory", msg(MESSAGE_REFRESH, MEMORY, 1) + std::string(199, 'x'),
       "ERR: Corrupt log stream: short memory payload\n"},
      {"short_sensor", msg(MESSAGE_ADD, SENSORS, 1) + std::string(535, 'x'),
       "ERR: Corrupt log stream: short sensor payload\n"},
      {"short_power", msg(MESSAGE_REFRESH, POWER, 1),
       "ERR: Corrupt log stream: short power payload\n"},
      {"short_power_change", msg(MESSAGE_CHANGE, POWER_AC, 0) + u32s({CHANGE_I8}),
       "ERR: Corrupt log stream: short power payload\n"},
      {"short_battery", msg(MESSAGE_REFRESH, BATTERIES, 1) + std::string(403, 'x'),
       "ERR: Corrupt log stream: short battery payload\n"},
      {"short_network", msg(MESSAGE_ADD, NETWORK, 1) + std::string(311, 'x'),
       "ERR: Corrupt log stream: short network payload\n"},
      {"short_file_system", msg(MESSAGE_REFRESH, FILE_SYSTEMS, 1) + std::string(2159, 'x'),
       "ERR: Corrupt log stream: short file system payload\n"},
      {"short_float", dump + msg(MESSAGE_CHANGE, SENSOR_VALUE, 1) + u32s({CHANGE_FLOAT}) + "abc",
       "ERR: Corrupt log stream: short float payload\n"},
      {"short_battery_float", msg(MESSAGE_CHANGE, BATTERY_PERCENT, 1) + u32s({CHANGE_FLOAT}) + "ab",
       "ERR: Corrupt log stream: short float payload\n"},
   };
   std::vector<Damaged_Log> out;
   for (const Case &c : cases) out.push_back({c.name, frame_of(c.records), c.message, true});
   return out;
}

// Frame-level damage: bytes the LZ4 frame decoder refuses.
inline std::vector<Damaged_Log> damaged_frames()
{
   // A frame without records, as a tick where nothing moved.
   std::string good = frame_of(std::string());
   // A valid frame header followed by a block whose size exceeds the frame's maximum.
   std::string bad_block = good.substr(0, 7) + u32s({0x7FFFFFFF}) + std::string(32, 'x');
   return {
      {"not_a_frame", "this is not an LZ4 frame at all", "ERR: getFrameInfo: ", false},
      {"garbage_after_a_frame", good + "garbage!garbage!", "ERR: getFrameInfo: ", false},
      // Block-size id 1 with a valid header checksum: the frame library itself refuses ids 0 to
      // 3, before the reader's own check of the id.
      {"block_size_id_1", std::string("\x04\x22\x4d\x18\x60\x10\x8e\0\0\0\0", 11),
       "ERR: getFrameInfo: ERROR_maxBlockSize_invalid\n", true},
      {"broken_block", bad_block + good, "ERR: decompress: ", false},
   };
}

inline std::vector<Damaged_Log> damaged_logs()
{
   std::vector<Damaged_Log> all = damaged_records();
   for (Damaged_Log &d : damaged_frames()) all.push_back(d);
   return all;
}

// What an error callback receives for a case: the message less its final newline. For a
// case known by its start only, the start.
inline std::string callback_message(const Damaged_Log &d)
{
   std::string m = d.message;
   if (d.whole && !m.empty() && m.back() == '\n') m.pop_back();
   return m;
}

// True when an error callback's message fits the case.
inline bool callback_message_fits(const Damaged_Log &d, const std::string &got)
{
   if (d.whole) return got == callback_message(d);
   return got.rfind(d.message, 0) == 0 && !got.empty() && got.back() != '\n';
}

}  // namespace kvdamaged
