// A UDP socket for one multicast group's datagrams, shared by the player's and the scanner's UDP
// sources.
#pragma once

#include <gio/gio.h>

#include "glib_ptr.h"

// A UDP socket bound to group:port itself, with multicast-all off. A source bound to the any
// address shares its port with every group sent to it (the usual IPTV plan sends every channel
// to one port), and with multicast-all on gets the datagrams of groups other sockets joined: two
// channels would swap or mix their pictures. Bound to the group it gets that group's datagrams
// only, of the groups it joins itself; SO_REUSEADDR lets every tile, main video or snapshot of the
// channel bind it too. Nothing, with the reason in *error (may be NULL), when it cannot be made.
glibx::Ref<GSocket> multicast_group_socket(GInetAddress* group, guint16 port, GError** error);
