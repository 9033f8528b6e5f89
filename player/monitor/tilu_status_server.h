// The wall's status endpoint (--status-addr): an HTTP server on the main loop (libsoup's) that
// answers GET and HEAD of /metrics (Prometheus's text format) and /status.json, read from the
// records the wall keeps. Nothing is served from the file system.
#pragma once

#include <glib.h>

#include <memory>
#include <string>

struct TiluPlayer;
struct TiluStatusServer;

// "[HOST:]PORT": a bare port listens on the loopback address only; an IPv6 host goes in brackets
// ("[::1]:9150"). False, with the reason, for anything else.
bool tilu_status_parse_addr(const char* text, std::string* host, guint16* port, std::string* error);

// Listens on addr and answers from player's records until freed. Null, with the reason, when the
// address does not parse or cannot be bound (a port in use, an address of no interface).
TiluStatusServer* tilu_status_server_new(TiluPlayer* player, const char* addr, std::string* error);
void tilu_status_server_free(TiluStatusServer* server);

struct TiluStatusServerDeleter {
  void operator()(TiluStatusServer* server) const noexcept { tilu_status_server_free(server); }
};
using TiluStatusServerPtr = std::unique_ptr<TiluStatusServer, TiluStatusServerDeleter>;

// The process's resident memory in bytes, 0 when it cannot be read.
guint64 tilu_status_resident_bytes();
