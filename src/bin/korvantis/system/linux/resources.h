// Internal helpers of the resource readers, shared with the control group reader.
#pragma once

#include <Korvantis_Client.h>

// Parses a pressure file's text ("some avg10=0.52 avg60=... avg300=... total=N", and the same
// for "full"); each line found fills its record with present = 1. False when neither parses.
bool resources_pressure_parse(const char *text, Pressure_Line *some, Pressure_Line *full);
