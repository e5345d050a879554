// The stream format, described once: frame constants, the broadcast marker, the size of
// every object record, the length of a record, and one field table per kind of object.
// The writer, the restart resume, the monitors and the client all take the format from
// here, so that what is written and what is read cannot drift apart.
#pragma once

#include <Korvantis_Client.h>

#include <cstddef>
#include <cstdint>

// LZ4 frame magic number, and the first four bytes of every frame as they lie in the file.
inline constexpr uint32_t KORVANTIS_FRAME_MAGIC = 0x184D2204u;
inline constexpr uint8_t KORVANTIS_FRAME_MAGIC_BYTES[4] = {0x04, 0x22, 0x4D, 0x18};
// The frame header the writer makes: magic, flags, block descriptor, header checksum.
inline constexpr size_t KORVANTIS_FRAME_HEADER_SIZE = 7;
// Magic and flag byte: the bytes that tell how long a frame header is.
inline constexpr size_t KORVANTIS_FRAME_HEADER_PREFIX = sizeof(KORVANTIS_FRAME_MAGIC_BYTES) + 1;
// The longest frame header: with a stored content size (8 bytes) and a dictionary id (4).
inline constexpr size_t KORVANTIS_FRAME_HEADER_MAX = KORVANTIS_FRAME_HEADER_SIZE + 8 + 4;
// Every block of a frame starts with a 4-byte little-endian size; this bit marks a block
// stored uncompressed.
inline constexpr size_t KORVANTIS_FRAME_BLOCK_HEADER_SIZE = 4;
inline constexpr uint32_t KORVANTIS_FRAME_BLOCK_UNCOMPRESSED = 0x80000000u;
// Block-size id the writer asks for (256 KiB); the frame library may record 4 instead.
inline constexpr unsigned KORVANTIS_FRAME_BLOCK_SIZE_ID = 5;

// Offsets inside an EVENT_MESSAGE record.
inline constexpr size_t KORVANTIS_MESSAGE_RECORD_SIZE =
   KORVANTIS_EVENT_HEADER_SIZE + KORVANTIS_MESSAGE_HEADER_SIZE;  // 20: also a whole DEL
inline constexpr size_t KORVANTIS_CHANGE_HEADER_SIZE = 4;
inline constexpr size_t KORVANTIS_CHANGE_VALUE_OFFSET =
   KORVANTIS_MESSAGE_RECORD_SIZE + KORVANTIS_CHANGE_HEADER_SIZE;  // 24

// The 16 bytes that mark a broadcast record.
extern const uint8_t korvantis_broadcast_marker[KORVANTIS_BROADCAST_MARKER_SIZE];

// Output chunk size of an LZ4 frame's block-size id; 0 for an id a reader refuses.
size_t stream_frame_chunk_size(unsigned block_size_id);

// Size of the frame header starting at data, told by its flag byte (7, plus 8 with a stored
// content size, plus 4 with a dictionary id); 0 when fewer than 5 bytes are given or they do
// not start with the frame magic.
size_t stream_frame_header_size(const uint8_t *data, size_t n);

// Memory travels in 4096-byte pages: a page count is a byte count shifted right by this.
inline constexpr unsigned KORVANTIS_STREAM_PAGE_SHIFT = 12;

// How a change value is written and applied.
enum Field_Encoding : uint8_t {
   FIELD_INT,            // signed difference in the narrowest integer width, wraps at width
   FIELD_PAGES,          // memory: (new - old) as unsigned >> 12; applied << 12
   FIELD_PROCESS_PAGES,  // (new >> 12) - (old >> 12), signed; applied << 12
   FIELD_FLOAT,          // CHANGE_FLOAT difference; the sum is clamped at 0 from below
   FIELD_BYTE,           // CHANGE_I8 carrying the new value itself (the AC state)
   FIELD_TEXT,           // CHANGE_STRING: the new text with its NUL
   FIELD_FLAG,           // integer difference of 0/1; set to old + difference != 0
   FIELD_DOUBLE,         // a double holding a whole number; integer difference added
};

// How the writer takes an integer difference from the stored and the fresh value.
enum class Field_Difference : uint8_t {
   WIDENED,  // new - old of the values widened to 64 bits
   MODULO,   // modulo 2^(8 * width), as a non-negative number
   WRAPPED,  // in the field's own width (modulo 2^(8 * width)), then widened with its sign
};

// One field that MESSAGE_CHANGE records carry.
struct Stream_Field {
   uint32_t type;    // its Message_Type code
   uint32_t kind;    // the Message_Type of the object it belongs to (CORES, MEMORY, ...)
   uint32_t offset;  // in the object's record
   uint32_t width;   // bytes of the field in the record
   uint32_t stride;  // nonzero: the field of entry `number` lies at offset + stride * number
   uint32_t count;   // with a stride: how many entries the record holds
   Field_Encoding encoding;
   bool is_signed;  // an integer field of a signed type (widened with its sign)
   Field_Difference difference = Field_Difference::WIDENED;
   // The writer writes an object's changes by ascending order, in table order within one
   // order; the entries of a field with a stride come after the kind's other fields.
   uint8_t order = 0;
};

// One kind of object, with the fields that change records carry for it.
struct Stream_Kind {
   uint32_t type;         // its Message_Type code (REFRESH, ADD and DEL)
   uint32_t record_size;  // bytes of one object
   int32_t id_offset;     // where the i32 id lies in the record; -1 when it has none
   const Stream_Field *fields;
   size_t field_count;
   uint8_t last_order;     // the highest write order of its fields
   uint32_t entries_most;  // the most entries a field with a stride holds; 0 without one
};

// A stream format: its kinds in the order of a full pass, each with its record size and field
// table. Every code from 1 to last_code belongs to one kind: the object codes rise with the
// kinds and each kind's field codes follow its object code.
struct _Stream_Format {
   const Stream_Kind *kinds;
   size_t kind_count;
   uint32_t last_code;
};

// The live log's and the archives' format: cores, memory, sensors, AC power, batteries,
// network interfaces, file systems, processes.
extern const Stream_Format korvantis_log_format;

// The resource stream's object codes (its own code space, from 1). Each kind's field codes
// follow its object code in the order of its field table (see docs/resource-stream.md).
enum Resource_Type : uint32_t {
   RESOURCE_PRESSURE = 1,          // one Pressure_Info; fields 2..6 by line (number: entry)
   RESOURCE_LOAD = 7,              // one Load_Info; fields 8..13
   RESOURCE_NET_COUNTERS = 14,     // one Net_Counters; fields 15..31
   RESOURCE_DISKS = 32,            // Disk_Info by id; fields 33..39
   RESOURCE_CGROUP_TREE = 40,      // one Cgroup_Tree; fields 41..44
   RESOURCE_CGROUPS = 45,          // Cgroup_Info by id; fields 46..60
   RESOURCE_PROCESS_CGROUPS = 61,  // Process_Cgroup by pid; field 62, its path
   RESOURCE_PROCESS_CGROUP_PATH = 62,
};

// The resource stream's format: pressure, load, TCP/UDP counters, disks, the cgroup walk,
// the cgroups and each process's cgroup, in the order of a pass.
extern const Stream_Format korvantis_resource_format;

// The kind an object code names; null for a field code or an unknown code.
const Stream_Kind *stream_kind(const Stream_Format &format, uint32_t type);
// The field a change code names; null for an object code or an unknown code.
const Stream_Field *stream_field(const Stream_Format &format, uint32_t type);
// The kind a field or object code belongs to; null for an unknown code.
const Stream_Kind *stream_kind_of(const Stream_Format &format, uint32_t type);
// Bytes of one object of a REFRESH or ADD message; 0 for a code that names a field.
size_t stream_object_size(const Stream_Format &format, uint32_t type);

// Bytes of the value of a change of this change type; 0 for CHANGE_STRING (its length is
// found by its NUL) and for a code that is not a change type.
size_t stream_change_value_size(uint32_t change_type);

// Length of the record that starts at p, with n bytes available; 0 when the bytes end
// inside it or it cannot be walked (unknown event, kind or change type, a text without its
// NUL). Never reads past p + n.
size_t stream_record_length(const Stream_Format &format, const uint8_t *p, size_t n);

// Event type of the last record of a run of whole records; 0 when the run is empty or
// cannot be walked to its end.
uint32_t stream_last_event(const Stream_Format &format, const uint8_t *p, size_t n);
