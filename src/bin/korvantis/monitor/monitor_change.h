// Change records of one object, written through the stream's field tables: the monitors
// compare and write every field with the description the client decodes it with.
#pragma once

#include <Korvantis_Client.h>

#include "log/korvantis_log.h"
#include "log/korvantis_stream.h"

// Compares one field of the stored copy with the fresh record and writes a MESSAGE_CHANGE
// of the field's type with `number` when it moved; the stored copy then holds the value a
// reader of the log rebuilds. For a field with a stride, `number` also picks the entry.
// An integer difference is taken as the field's difference rule says (MODULO: a 32-bit
// charge down by 1 travels as 4294967295; WIDENED gives two's complement for 64-bit unsigned
// fields). Memory pages carry a remainder: a move under one page writes nothing and is not
// taken into the stored copy, so it adds up with the next moves. A floating-point field
// writes nothing for a move of at most the double epsilon, and its stored copy takes the
// fresh value all the same. Returns true when a record was written. The records go to
// `stream`, or to the main stream when it is null.
bool monitor_field_change(Korvantis *korvantis, const Stream_Field &field, uint32_t number,
                          uint8_t *stored, const uint8_t *fresh, Log_Stream *stream = nullptr);

// The changes of one object: monitor_field_change for every field of the kind in the order
// the table gives, the fields without a stride with `number`, then for each of the first
// `entries` entries (at most a field's count) the fields with a stride, with the entry's
// index. Returns true when at least one record was written.
bool monitor_fields_change(Korvantis *korvantis, const Stream_Kind &kind, uint32_t number,
                           uint8_t *stored, const uint8_t *fresh, uint32_t entries = 0,
                           Log_Stream *stream = nullptr);

// The whole pages a memory difference moves: n for a rise of n pages, 2^52 - n for a fall of
// n pages (the unsigned 64-bit difference shifted right by 12), 0 for a move under a page.
// `advanced` receives the stored value moved by exactly the pages written.
int64_t monitor_pages_delta(uint64_t stored, uint64_t fresh, uint64_t *advanced);
