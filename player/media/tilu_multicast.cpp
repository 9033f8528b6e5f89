#include "tilu_multicast.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Linux's socket options, named here for C libraries whose headers lack them.
#ifndef IP_MULTICAST_ALL
#define IP_MULTICAST_ALL 49
#endif
#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif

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

glibx::Ref<GSocket> tilu_multicast_group_socket(GInetAddress* group, guint16 port, GError** error) {
  using glibx::Ref;
  const GSocketFamily family = g_inet_address_get_family(group);
  auto socket = Ref<GSocket>::adopt(g_socket_new(family, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, error));
  if (!socket) return nullptr;
  const int fd = g_socket_get_fd(socket.get());
  const int off = 0;
  const bool all_off = family == G_SOCKET_FAMILY_IPV4
                           ? setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) == 0
                           : setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &off, sizeof off) == 0;
  if (!all_off) {
    _tilu_multicast_fail(error, std::string("cannot turn multicast-all off: ") + g_strerror(errno));
    return nullptr;
  }
  auto bind_address = Ref<GSocketAddress>::adopt(g_inet_socket_address_new(group, port));
  // Reuse: every tile and the main video of one channel bind the same group and port.
  if (!g_socket_bind(socket.get(), bind_address.get(), TRUE, error)) return nullptr;
  return socket;
}

glibx::Ref<GSocket> tilu_multicast_ssm_socket(GInetAddress* group, guint16 port, GInetAddress* source,
                                              const char* iface, GError** error) {
  if (g_inet_address_get_family(source) != g_inet_address_get_family(group)) {
    glibx::CharPtr s(g_inet_address_to_string(source)), g(g_inet_address_to_string(group));
    _tilu_multicast_fail(error, std::string("source ") + s.get() + " and group " + g.get() +
                                    " are not of one address family");
    return nullptr;
  }
  glibx::Ref<GSocket> socket = tilu_multicast_group_socket(group, port, error);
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
    if (glibx::Ref<GSocket> socket = tilu_multicast_group_socket(group.get(), guint16(port), nullptr))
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
