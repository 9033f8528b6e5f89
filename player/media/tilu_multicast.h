// Multicast reception beyond what the framework's UDP source does by itself: a source-specific
// join for a location "SOURCE@GROUP:PORT", and the interface every join goes out on. Shared by
// the pipelines' udpsrc (udp:// entries) and the RTP element's (rtp:// and krtp:// entries).
#pragma once

#include <gio/gio.h>
#include <gst/gst.h>

#include "glib_ptr.h"

// The source of a URI "scheme://SOURCE@GROUP[:PORT]..." when SOURCE is an IPv4 literal or an
// IPv6 literal (bare or in brackets); nothing for "@GROUP", for a user name that is not an
// address, or for a URI without "@" before its host.
glibx::Ref<GInetAddress> tilu_multicast_source_of(const char* uri);

// A socket of multicast_group_socket (bound to group:port, multicast-all off, so that no other
// socket's membership brings it other groups' or other sources' datagrams) that has joined group
// for source alone, on the interface iface (NULL: where the routing table sends the group).
// Closing it leaves the group. Nothing, with the reason in *error, when any step fails.
glibx::Ref<GSocket> tilu_multicast_ssm_socket(GInetAddress* group, guint16 port, GInetAddress* source,
                                              const char* iface, GError** error);

// Readies a udpsrc that playbin or the RTP element has set up for uri: joins on iface when one
// is given; for a multicast group hands it a socket of multicast_group_socket (it joins on it
// itself), or for a source-specific uri one of tilu_multicast_ssm_socket with its own joining
// turned off. False, with the reason in *error, when the source-specific socket cannot be made:
// the source must then not play, since a join for any source would mix in the other senders.
bool tilu_multicast_setup_udpsrc(GstElement* udpsrc, const char* uri, const char* iface, GError** error);

// True when the system has a network interface of that name.
bool tilu_multicast_iface_exists(const char* name);
