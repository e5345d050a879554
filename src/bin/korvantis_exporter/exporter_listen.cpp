// Parses and writes the exporter's listen address.
#include "exporter_listen.h"

#include <stdlib.h>

namespace {

bool _port(const std::string &text, int *port)
{
   // The cap of five digits keeps atoi within range: the largest text to reach it is 99999.
   if (text.empty() || text.size() > 5) return false;
   for (char c : text)
      if (c < '0' || c > '9') return false;
   int p = atoi(text.c_str());
   // Five digits can still be too many: 70000 passes the loop and is refused here.
   if (p > 65535) return false;
   *port = p;
   return true;
}

}  // namespace

bool exporter_listen_parse(const std::string &text, Exporter_Listen *out)
{
   std::string host, port;
   if (!text.empty() && text[0] == '[') {
      size_t close = text.find(']');
      // Something must follow the bracket, and it must be a colon: [::1]:9911 gives ::1 and 9911,
      // while a bare [::1] is refused.
      if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
         return false;
      host = text.substr(1, close - 1);
      port = text.substr(close + 2);
      if (host.find(':') == std::string::npos) return false;
   } else {
      size_t colon = text.rfind(':');
      if (colon == std::string::npos) return false;
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      // Unbracketed ::1:9911 would split at its last colon, so a host that still holds one is
      // refused.
      if (host.find(':') != std::string::npos) return false;
   }
   if (host.empty()) return false;
   for (char c : host)
      if (c == '/' || c == ' ' || c == '\t') return false;
   int p = 0;
   if (!_port(port, &p)) return false;
   // Written only once every check has passed, so a failed parse leaves the caller's value alone.
   out->host = host;
   out->port = p;
   return true;
}

std::string exporter_listen_text(const Exporter_Listen &listen)
{
   std::string host =
      listen.host.find(':') != std::string::npos ? "[" + listen.host + "]" : listen.host;
   return host + ":" + std::to_string(listen.port);
}
