// The address the exporter serves on.
#pragma once

#include <string>

// An address to listen on: a host (an IPv4 or IPv6 literal, or a name) and a port.
struct Exporter_Listen {
   std::string host;
   int port = 0;
};

// "ADDRESS:PORT", the address of IPv6 in brackets ("[::1]:9911"); port 0 takes any free port.
// False when the text is not of that shape.
bool exporter_listen_parse(const std::string &text, Exporter_Listen *out);

// Text of an address as exporter_listen_parse reads it.
std::string exporter_listen_text(const Exporter_Listen &listen);
