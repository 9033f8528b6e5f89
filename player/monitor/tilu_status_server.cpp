/*
 * Serves the wall's status over HTTP with libsoup. tilu_status_server_new parses [HOST:]PORT,
 * makes the server and registers one handler for every path, then listens. tilu_status_server_free
 * disconnects and deletes. Each request builds a fresh TiluStatusView from the player and renders
 * it as metrics text for /metrics or JSON for /status.json.
 */
#include "tilu_status_server.h"

#include <libsoup/soup.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "glib_ptr.h"
#include "tilu_metrics.h"
#include "tilu_player.h"

// player is borrowed from the caller, which must keep it alive while the server exists.
struct TiluStatusServer {
  glibx::Ref<SoupServer> server;
  TiluPlayer* player = nullptr;
};

namespace {

// The content type that marks text exposition format 0.0.4.
constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kJsonType[] = "application/json";

// A snapshot taken per request; the resident memory is read from /proc each time.
TiluStatusView view_of(const TiluPlayer* player) {
  TiluStatusView view;
  view.playlist = player->playlist.get();
  view.health = player->health.get();
  view.main_index = player->vid_idx;
  view.scan_round_seconds = player->scan_round_seconds;
  view.resident_bytes = tilu_status_resident_bytes();
  view.version = TILU_VERSION;
  return view;
}

// On the main loop, like everything that reads the records.
void on_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
  auto* status = static_cast<TiluStatusServer*>(data);
  const char* method = soup_server_message_get_method(message);
  const bool metrics = g_str_equal(path, "/metrics"), json = g_str_equal(path, "/status.json");
  if (!metrics && !json) {
    soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
    soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    soup_message_headers_append(soup_server_message_get_response_headers(message), "Allow", "GET, HEAD");
    return;
  }
  if (!status->player->playlist) {
    soup_server_message_set_status(message, SOUP_STATUS_SERVICE_UNAVAILABLE, nullptr);
    return;
  }
  // The body is a local string, hence SOUP_MEMORY_COPY for the response.
  const TiluStatusView view = view_of(status->player);
  const std::string body = metrics ? tilu_metrics_text(view) : tilu_status_json(view);
  soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
  // libsoup leaves the body out of the answer to HEAD itself.
  soup_server_message_set_response(message, metrics ? kMetricsType : kJsonType, SOUP_MEMORY_COPY, body.data(),
                                   body.size());
}

}  // namespace

bool tilu_status_parse_addr(const char* text, std::string* host, guint16* port, std::string* error) {
  std::string addr = text ? text : "";
  std::string port_text = addr;
  *host = "127.0.0.1";
  if (const size_t colon = addr.rfind(':'); colon != std::string::npos) {
    *host = addr.substr(0, colon);
    port_text = addr.substr(colon + 1);
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    if (host->empty() || (host->find(':') != std::string::npos && addr.front() != '[')) {
      *error = "\"" + addr + "\" is not [HOST:]PORT";
      return false;
    }
  }
  char* end = nullptr;
  const long value = port_text.empty() ? -1 : std::strtol(port_text.c_str(), &end, 10);
  if (value < 1 || value > 65535 || *end != '\0') {
    *error = "\"" + addr + "\" has no port from 1 to 65535";
    return false;
  }
  *port = guint16(value);
  return true;
}

// Returns an object the caller owns and releases with tilu_status_server_free, or nullptr with the
// reason in *error. A server header ending in a space makes libsoup append its own product token.
TiluStatusServer* tilu_status_server_new(TiluPlayer* player, const char* addr, std::string* error) {
  std::string host;
  guint16 port = 0;
  if (!tilu_status_parse_addr(addr, &host, &port, error)) return nullptr;
  auto address = glibx::Ref<GSocketAddress>::adopt(g_inet_socket_address_new_from_string(host.c_str(), port));
  if (!address) {
    *error = "\"" + host + "\" is not an IP address";
    return nullptr;
  }
  auto status = std::make_unique<TiluStatusServer>();
  status->player = player;
  status->server = glibx::Ref<SoupServer>::adopt(
      SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "server-header", "tilu/" TILU_VERSION " ", nullptr)));
  // A null path makes the handler see every path; on_request picks out the two it answers.
  soup_server_add_handler(status->server.get(), nullptr, on_request, status.get(), nullptr);
  glibx::Error listen_error;
  // On a failed listen, the unique_ptr frees the server and the record.
  if (!soup_server_listen(status->server.get(), address.get(), SoupServerListenOptions(0), listen_error.out())) {
    *error = std::string("cannot listen on ") + addr + ": " + listen_error.message();
    return nullptr;
  }
  return status.release();
}

// Accepts null. Disconnecting closes the listening sockets before the record is deleted.
void tilu_status_server_free(TiluStatusServer* server) {
  if (!server) return;
  soup_server_disconnect(server->server.get());
  delete server;
}

// The second field of statm is the resident size in pages, scaled here by the page size. An
// unreadable file gives 0, which the metrics treat as unknown.
guint64 tilu_status_resident_bytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  unsigned long long size = 0, resident = 0;
  const bool read = std::fscanf(statm, "%llu %llu", &size, &resident) == 2;
  std::fclose(statm);
  return read ? guint64(resident) * guint64(sysconf(_SC_PAGESIZE)) : 0;
}
