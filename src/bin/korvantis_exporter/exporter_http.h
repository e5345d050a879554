// The exporter's HTTP side: GET /metrics on one address, served from threads of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "exporter_listen.h"

struct Exporter_Http;

// Binds the listening socket; NULL, with the reason in `error`, when that fails. `page` builds
// the body of GET /metrics on the thread serving the request.
std::unique_ptr<Exporter_Http, void (*)(Exporter_Http *)> exporter_http_bind(
   const Exporter_Listen &listen, std::function<std::string()> page, std::string *error);

// The port the socket is bound to.
int exporter_http_port(const Exporter_Http *http);

// Starts answering, on a thread of its own; false when the thread cannot be made.
bool exporter_http_start(Exporter_Http *http);

// Stops answering: closes the socket and joins every thread of the server. Freeing the
// server does it too.
void exporter_http_stop(Exporter_Http *http);
