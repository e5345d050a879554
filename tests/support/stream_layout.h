// The log stream's layout written out by hand from the record layouts and the stream format:
// the size and id of every kind of object, the offset, width and encoding of every field
// that change records carry, and the length of every change value. The tests take their
// expectations from here and never from the product's own stream tables, so that a wrong
// offset there fails a test (test_stream_tables) instead of quietly changing the format.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kvformat {

// Record sizes.
inline constexpr size_t EVENT_HEADER = 8;
inline constexpr size_t MESSAGE_RECORD = 20;  // event header and message header; a whole DEL
inline constexpr size_t CHANGE_HEADER = 4;
inline constexpr size_t BROADCAST = 28;
// Memory changes travel in 4096-byte pages.
inline constexpr unsigned PAGE_SHIFT = 12;

// One kind of object: what REFRESH and ADD messages carry, back to back.
struct Object {
   uint32_t code;  // Message_Type
   const char *name;
   size_t size;        // bytes of one record
   int32_t id_offset;  // the i32 id inside the record; -1 for memory and the AC state
};

// In the order of a full pass.
inline constexpr Object objects[] = {
   {1, "CORES", 56, 48},
   {5, "MEMORY", 200, -1},
   {15, "SENSORS", 536, 532},
   {17, "POWER", 1, -1},
   {19, "BATTERIES", 404, 400},
   {23, "NETWORK", 312, 304},
   {28, "FILE_SYSTEMS", 2160, 2152},
   {33, "PROCESSES", 8720, 0},
};

// How a change value is applied.
enum Applied {
   INTEGER,     // signed difference added at the field's width
   PAGES,       // memory: unsigned difference >> 12, added << 12
   PAGE_COUNT,  // process memory: difference of the page counts, added << 12
   FLOAT,       // CHANGE_FLOAT difference, the sum clamped at 0
   NEW_VALUE,   // the byte is the new value (the AC state)
   TEXT,        // CHANGE_STRING
   FLAG,        // 0/1 difference; set when old + difference is nonzero
   DOUBLE,      // integer difference added to a double
};

// One field that MESSAGE_CHANGE records carry.
struct Field {
   uint32_t code;  // Message_Type
   const char *name;
   uint32_t kind;  // code of its kind of object
   size_t offset;
   size_t width;
   size_t stride;  // video memory: entry `number` lies at offset + stride * number
   size_t count;   // with a stride: entries in the record
   Applied applied;
   bool is_signed;  // for the integer ones: the field's type is signed
};

inline constexpr Field fields[] = {
   {2, "CORE_PERCENT", 1, 32, 1, 0, 0, INTEGER, true},
   {3, "CORE_TEMPERATURE", 1, 44, 4, 0, 0, INTEGER, true},
   {4, "CORE_FREQUENCY", 1, 40, 4, 0, 0, INTEGER, true},
   {6, "MEMORY_TOTAL", 5, 0, 8, 0, 0, PAGES, false},
   {7, "MEMORY_USED", 5, 8, 8, 0, 0, PAGES, false},
   {8, "MEMORY_CACHED", 5, 16, 8, 0, 0, PAGES, false},
   {9, "MEMORY_BUFFERED", 5, 24, 8, 0, 0, PAGES, false},
   {10, "MEMORY_SHARED", 5, 32, 8, 0, 0, PAGES, false},
   {11, "MEMORY_SWAP_TOTAL", 5, 40, 8, 0, 0, PAGES, false},
   {12, "MEMORY_SWAP_USED", 5, 48, 8, 0, 0, PAGES, false},
   {13, "MEMORY_VIDEO_TOTAL", 5, 72, 8, 16, 8, PAGES, false},
   {14, "MEMORY_VIDEO_USED", 5, 80, 8, 16, 8, PAGES, false},
   {16, "SENSOR_VALUE", 15, 512, 8, 0, 0, FLOAT, true},
   {18, "POWER_AC", 17, 0, 1, 0, 0, NEW_VALUE, false},
   {20, "BATTERY_CHARGE_FULL", 19, 384, 4, 0, 0, INTEGER, false},
   {21, "BATTERY_CHARGE_CURRENT", 19, 388, 4, 0, 0, INTEGER, false},
   {22, "BATTERY_PERCENT", 19, 392, 4, 0, 0, FLOAT, true},
   {24, "NETWORK_TOTAL_IN", 23, 256, 8, 0, 0, INTEGER, false},
   {25, "NETWORK_TOTAL_OUT", 23, 264, 8, 0, 0, INTEGER, false},
   {26, "NETWORK_RATE_IN", 23, 288, 8, 0, 0, INTEGER, false},
   {27, "NETWORK_RATE_OUT", 23, 296, 8, 0, 0, INTEGER, false},
   {29, "FILE_SYSTEM_TOTAL", 28, 2120, 8, 0, 0, INTEGER, false},
   {30, "FILE_SYSTEM_USED", 28, 2128, 8, 0, 0, INTEGER, false},
   {31, "FILE_SYSTEM_RATE_1", 28, 2136, 8, 0, 0, INTEGER, false},
   {32, "FILE_SYSTEM_RATE_2", 28, 2144, 8, 0, 0, INTEGER, false},
   {34, "PROCESS_PPID", 33, 4, 4, 0, 0, INTEGER, true},
   {35, "PROCESS_UID", 33, 8, 4, 0, 0, INTEGER, false},
   {36, "PROCESS_NICE", 33, 12, 1, 0, 0, INTEGER, true},
   {37, "PROCESS_PRIORITY", 33, 13, 1, 0, 0, INTEGER, true},
   {38, "PROCESS_CPU_ID", 33, 16, 4, 0, 0, INTEGER, true},
   {39, "PROCESS_NUM_THREADS", 33, 20, 4, 0, 0, INTEGER, true},
   {40, "PROCESS_CPU_TIME", 33, 24, 8, 0, 0, INTEGER, true},
   {41, "PROCESS_RUN_TIME", 33, 40, 8, 0, 0, INTEGER, true},
   {42, "PROCESS_START", 33, 48, 8, 0, 0, INTEGER, true},
   {43, "PROCESS_MEM_SIZE", 33, 56, 8, 0, 0, PAGE_COUNT, true},
   {44, "PROCESS_MEM_RSS", 33, 72, 8, 0, 0, PAGE_COUNT, true},
   {45, "PROCESS_MEM_SHARED", 33, 80, 8, 0, 0, PAGE_COUNT, true},
   {46, "PROCESS_MEM_VIRT", 33, 64, 8, 0, 0, PAGE_COUNT, true},
   {47, "PROCESS_RATE_1", 33, 88, 8, 0, 0, INTEGER, false},
   {48, "PROCESS_RATE_2", 33, 96, 8, 0, 0, INTEGER, false},
   {49, "PROCESS_RATE_3", 33, 104, 8, 0, 0, INTEGER, false},
   {50, "PROCESS_RATE_4", 33, 112, 8, 0, 0, INTEGER, false},
   {51, "PROCESS_COMMAND", 33, 120, 256, 0, 0, TEXT, false},
   {52, "PROCESS_ARGUMENTS", 33, 376, 4096, 0, 0, TEXT, false},
   {53, "PROCESS_STATE", 33, 4472, 32, 0, 0, TEXT, false},
   {54, "PROCESS_WCHAN", 33, 4504, 32, 0, 0, TEXT, false},
   {55, "PROCESS_NUM_FILES", 33, 4536, 4, 0, 0, INTEGER, true},
   {56, "PROCESS_IS_IDLE", 33, 4540, 1, 0, 0, FLAG, false},
   {57, "PROCESS_IS_KERNEL", 33, 4541, 1, 0, 0, FLAG, false},
   {58, "PROCESS_IS_INITIAL", 33, 4542, 1, 0, 0, FLAG, false},
   {59, "PROCESS_TID", 33, 4544, 4, 0, 0, INTEGER, true},
   {60, "PROCESS_THREAD_NAME", 33, 4548, 64, 0, 0, TEXT, false},
   {61, "PROCESS_EXTRA_COUNT", 33, 4612, 4, 0, 0, INTEGER, true},
   {62, "PROCESS_THREADS_COUNT", 33, 4616, 4, 0, 0, INTEGER, true},
   {63, "PROCESS_CHILDREN_COUNT", 33, 4620, 4, 0, 0, INTEGER, true},
   {64, "PROCESS_PATH", 33, 4624, 4096, 0, 0, TEXT, false},
   {65, "PROCESS_CPU_USAGE", 33, 32, 8, 0, 0, DOUBLE, true},
};

// Bytes of one object of a kind; 0 for a code that names a field or nothing.
constexpr size_t object_size(uint32_t code)
{
   for (const Object &o : objects)
      if (o.code == code) return o.size;
   return 0;
}

// Bytes of a change value by change type: FLOAT 4, I8 1, I16 2, I32 4, I64 8. 0 for
// CHANGE_STRING (up to and with its NUL) and for the unassigned code 6 and beyond.
constexpr size_t change_value_size(uint32_t change_type)
{
   switch (change_type) {
      case 1:
         return 4;
      case 2:
         return 1;
      case 3:
         return 2;
      case 4:
         return 4;
      case 5:
         return 8;
      default:
         return 0;
   }
}
inline constexpr uint32_t CHANGE_STRING_CODE = 7;

// LZ4 frames as the reader takes them: the output chunk of each block-size id it accepts.
struct Block_Size {
   unsigned id;
   size_t chunk;
};
inline constexpr Block_Size block_sizes[] = {
   {0, 65536}, {4, 65536}, {5, 262144}, {6, 1048576}, {7, 4194304},
};

inline constexpr uint8_t frame_magic[4] = {0x04, 0x22, 0x4D, 0x18};
inline constexpr uint8_t broadcast_marker[16] = {
   0xFE, 0xCA, 0x0D, 0xF0, 0xFE, 0xCA, 0x0D, 0xF0, 0xFE, 0xCA, 0x0D, 0xF0, 0xFE, 0xCA, 0x0D, 0xF0,
};

}  // namespace kvformat
