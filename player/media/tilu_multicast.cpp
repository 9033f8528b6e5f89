#include "tilu_multicast.h"

#include <net/if.h>

#include <cstring>
#include <string>

#include "multicast_socket.h"

namespace {

bool _tilu_multicast_fail(GError** error, const std::string& text) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
  return false;
}

}  // namespace

glibx::Ref<GInetAddress> tilu_multicast_source_of(const char* uri) {
  const char* location = uri ? std::strstr(uri, "://") : nullptr;
  if (!location) return nullptr;
  location += 3;
  // The user part ends at the first "@" before the path; an "@" later on belongs to the path.
  const size_t authority = std::strcspn(location, "/?#");
  const char* at = static_cast<const char*>(std::memchr(location, '@', authority));
  if (!at || at == location) return nullptr;
  std::string user(location, size_t(at - location));
  if (user.size() > 2 && user.front() == '[' && user.back() == ']') user = user.substr(1, user.size() - 2);
  return glibx::Ref<GInetAddress>::adopt(g_inet_address_new_from_string(user.c_str()));
}

glibx::Ref<GSocket> tilu_multicast_ssm_socket(GInetAddress* group, guint16 port, GInetAddress* source,
                                              const char* iface, GError** error) {
  if (g_inet_address_get_family(source) != g_inet_address_get_family(group)) {
    glibx::CharPtr s(g_inet_address_to_string(source)), g(g_inet_address_to_string(group));
    _tilu_multicast_fail(error, std::string("source ") + s.get() + " and group " + g.get() +
                                    " are not of one address family");
    return nullptr;
  }
  glibx::Ref<GSocket> socket = multicast_group_socket(group, port, error);
  if (!socket) return nullptr;
  if (!g_socket_join_multicast_group_ssm(socket.get(), group, source, iface, error)) return nullptr;
  return socket;
}

bool tilu_multicast_setup_udpsrc(GstElement* udpsrc, const char* uri, const char* iface, GError** error) {
  if (iface) g_object_set(udpsrc, "multicast-iface", iface, nullptr);
  glibx::Ref<GInetAddress> source = tilu_multicast_source_of(uri);
  gchar* address = nullptr;
  gint port = 0;
  g_object_get(udpsrc, "address", &address, "port", &port, nullptr);
  glibx::CharPtr owned_address(address);
  auto group = glibx::Ref<GInetAddress>::adopt(address ? g_inet_address_new_from_string(address) : nullptr);
  // A user part before a unicast host says nothing about multicast sources.
  if (!group || !g_inet_address_get_is_multicast(group.get()) || port <= 0 || port > 65535) return true;
  if (!source) {
    // A join for any source: udpsrc joins (on iface) on a socket that gets this group alone.
    // Without it, channels of other groups sent to the same port (the usual IPTV plan) reached
    // this source too whenever it joined on a named interface, and an RTP entry then played
    // whichever channel's SSRC came last.
    if (glibx::Ref<GSocket> socket = multicast_group_socket(group.get(), guint16(port), nullptr))
      g_object_set(udpsrc, "socket", socket.get(), "close-socket", TRUE, nullptr);
    return true;
  }
  glibx::Ref<GSocket> socket = tilu_multicast_ssm_socket(group.get(), guint16(port), source.get(), iface, error);
  if (!socket) {
    // Nothing at all rather than every source's datagrams: no join, and a port of its own.
    g_object_set(udpsrc, "auto-multicast", FALSE, "port", 0, nullptr);
    return false;
  }
  g_object_set(udpsrc, "socket", socket.get(), "close-socket", TRUE, "auto-multicast", FALSE, nullptr);
  return true;
}

bool tilu_multicast_iface_exists(const char* name) { return name && if_nametoindex(name) != 0; }
