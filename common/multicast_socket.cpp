/*
 * Builds the UDP socket for one multicast group: made in the group's address family, set to reuse
 * addresses and to receive only groups it joins itself, then bound to group:port through raw
 * setsockopt and bind calls; any failure returns nothing, with the reason in *error.
 */
#include "multicast_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

// Linux's socket options, named here for C libraries whose headers lack them.
#ifndef IP_MULTICAST_ALL
#define IP_MULTICAST_ALL 49
#endif
#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif

glibx::Ref<GSocket> multicast_group_socket(GInetAddress* group, guint16 port, GError** error) {
  using glibx::Ref;
  const GSocketFamily family = g_inet_address_get_family(group);
  auto socket = Ref<GSocket>::adopt(g_socket_new(family, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, error));
  if (!socket) return nullptr;
  auto bind_address = Ref<GSocketAddress>::adopt(g_inet_socket_address_new(group, port));
  struct sockaddr_storage native;
  const gssize length = g_socket_address_get_native_size(bind_address.get());
  // The native address must fit sockaddr_storage; a failed conversion sets *error itself, while a
  // non-positive size returns with no error set.
  if (length <= 0 || !g_socket_address_to_native(bind_address.get(), &native, sizeof native, error)) return nullptr;
  const int fd = g_socket_get_fd(socket.get());
  const int on = 1, off = 0;
  // Not GLib's bind with reuse: that sets SO_REUSEPORT, which is not what sharing needs here.
  const bool ready =
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
      (family == G_SOCKET_FAMILY_IPV4 ? setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off)
                                      : setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &off, sizeof off)) == 0 &&
      bind(fd, reinterpret_cast<struct sockaddr*>(&native), socklen_t(length)) == 0;
  if (!ready) {
    // errno is read at once, before g_strerror or g_set_error can overwrite it.
    const int saved = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "cannot bind a socket to the group: %s",
                g_strerror(saved));
    return nullptr;
  }
  return socket;
}
