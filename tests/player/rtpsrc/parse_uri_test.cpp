// krtp URI parsing: every accepted form and every failure, with the log lines that explain it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtpsrc_test_support.h"
#include "tilu_gst_plugin_rtpsrc.h"

namespace {

constexpr GstDebugLevel D = GST_LEVEL_DEBUG;
constexpr GstDebugLevel E = GST_LEVEL_ERROR;

struct ExpectedLine {
  GstDebugLevel level;
  std::string text;
};

struct ParseCase {
  const char* uri;
  bool ok;
  const char* host;
  guint16 port;
  std::vector<ExpectedLine> log;
};

// "got location", "parse IPV4 address", "host set to" for a location without user information.
std::vector<ExpectedLine> v4(const std::string& location, const std::string& address, const std::string& host) {
  return {{D, "got location '" + location + "'"}, {D, "parse IPV4 address '" + address + "'"},
          {D, "host set to '" + host + "'"}};
}
std::vector<ExpectedLine> v6(const std::string& location, const std::string& address, const std::string& host) {
  return {{D, "got location '" + location + "'"}, {D, "parse IPV6 address '" + address + "'"},
          {D, "host set to '" + host + "'"}};
}

const std::vector<ParseCase>& cases() {
  static const std::vector<ParseCase> table = {
      // accepted forms
      {"krtp://239.0.0.1:5000", true, "239.0.0.1", 5000, v4("239.0.0.1:5000", "239.0.0.1:5000", "239.0.0.1")},
      {"krtp://@239.0.0.1:5000", true, "239.0.0.1", 5000, v4("@239.0.0.1:5000", "239.0.0.1:5000", "239.0.0.1")},
      {"krtp://user@239.0.0.1:5000", true, "239.0.0.1", 5000,
       v4("user@239.0.0.1:5000", "239.0.0.1:5000", "239.0.0.1")},
      {"krtp://239.0.0.1", true, "239.0.0.1", 0, v4("239.0.0.1", "239.0.0.1", "239.0.0.1")},
      {"krtp://name:5000", true, "name", 5000, v4("name:5000", "name:5000", "name")},
      {"KRTP://239.0.0.1:5000", true, "239.0.0.1", 5000, v4("239.0.0.1:5000", "239.0.0.1:5000", "239.0.0.1")},
      {"krtp://[ff15::1]:5000", true, "ff15::1", 5000, v6("[ff15::1]:5000", "[ff15::1]:5000", "ff15::1")},
      {"krtp://[ff15::1]", true, "ff15::1", 0, v6("[ff15::1]", "[ff15::1]", "ff15::1")},
      {"krtp://user@[ff15::1]:5000", true, "ff15::1", 5000,
       v6("user@[ff15::1]:5000", "[ff15::1]:5000", "ff15::1")},
      {"krtp://[]:5000", true, "", 5000, v6("[]:5000", "[]:5000", "")},
      {"krtp://%5Bff15::1%5D:5000", true, "ff15::1", 5000, v6("[ff15::1]:5000", "[ff15::1]:5000", "ff15::1")},
      {"krtp://", true, "", 0, v4("", "", "")},
      // user information: only the first "@" ends it
      {"krtp://user:secret@239.0.0.1:5000", true, "239.0.0.1", 5000,
       v4("user:secret@239.0.0.1:5000", "239.0.0.1:5000", "239.0.0.1")},
      {"krtp://a@b@239.0.0.1:5000", true, "b@239.0.0.1", 5000,
       v4("a@b@239.0.0.1:5000", "b@239.0.0.1:5000", "b@239.0.0.1")},
      {"krtp://user@", true, "", 0, v4("user@", "", "")},
      // ports: the low 16 bits of a signed 64-bit decimal reading
      {"krtp://239.0.0.1:70000", true, "239.0.0.1", 4464, v4("239.0.0.1:70000", "239.0.0.1:70000", "239.0.0.1")},
      {"krtp://239.0.0.1:65535", true, "239.0.0.1", 65535,
       v4("239.0.0.1:65535", "239.0.0.1:65535", "239.0.0.1")},
      {"krtp://239.0.0.1:65536", true, "239.0.0.1", 0, v4("239.0.0.1:65536", "239.0.0.1:65536", "239.0.0.1")},
      {"krtp://239.0.0.1:-1", true, "239.0.0.1", 65535, v4("239.0.0.1:-1", "239.0.0.1:-1", "239.0.0.1")},
      {"krtp://239.0.0.1:abc", true, "239.0.0.1", 0, v4("239.0.0.1:abc", "239.0.0.1:abc", "239.0.0.1")},
      {"krtp://239.0.0.1:", true, "239.0.0.1", 0, v4("239.0.0.1:", "239.0.0.1:", "239.0.0.1")},
      {"krtp://239.0.0.1:+5000", true, "239.0.0.1", 5000,
       v4("239.0.0.1:+5000", "239.0.0.1:+5000", "239.0.0.1")},
      {"krtp://239.0.0.1:5000abc", true, "239.0.0.1", 5000,
       v4("239.0.0.1:5000abc", "239.0.0.1:5000abc", "239.0.0.1")},
      // beyond 64 bits the reading saturates: G_MAXINT64 keeps 0xffff, G_MININT64 0
      {"krtp://239.0.0.1:99999999999999999999", true, "239.0.0.1", 65535,
       v4("239.0.0.1:99999999999999999999", "239.0.0.1:99999999999999999999", "239.0.0.1")},
      {"krtp://239.0.0.1:-99999999999999999999", true, "239.0.0.1", 0,
       v4("239.0.0.1:-99999999999999999999", "239.0.0.1:-99999999999999999999", "239.0.0.1")},
      {"krtp://239.0.0.1:5000/path", true, "239.0.0.1", 5000,
       v4("239.0.0.1:5000/path", "239.0.0.1:5000/path", "239.0.0.1")},
      // the last ":" separates, even one in a path
      {"krtp://239.0.0.1:5000/a:7", true, "239.0.0.1:5000/a", 7,
       v4("239.0.0.1:5000/a:7", "239.0.0.1:5000/a:7", "239.0.0.1:5000/a")},
      // inside brackets a colon never counts; after them the last one does
      {"krtp://[ff15::1]x:5000", true, "ff15::1", 5000, v6("[ff15::1]x:5000", "[ff15::1]x:5000", "ff15::1")},
      {"krtp://[ff15::1]:70000", true, "ff15::1", 4464, v6("[ff15::1]:70000", "[ff15::1]:70000", "ff15::1")},

      // failures
      {"krtp://[ff15::1:5000", false, nullptr, 0,
       {{D, "got location '[ff15::1:5000'"},
        {D, "parse IPV6 address '[ff15::1:5000'"},
        {E, "error parsing uri krtp://[ff15::1:5000"}}},
      {"krtp://user@[ff15::1", false, nullptr, 0,
       {{D, "got location 'user@[ff15::1'"},
        {D, "parse IPV6 address '[ff15::1'"},
        {E, "error parsing uri krtp://user@[ff15::1"}}},
      {"rtp://239.0.0.1:5000", false, nullptr, 0,
       {{E, "error parsing uri rtp://239.0.0.1:5000: wrong protocol (rtp != krtp)"}}},
      {"udp://@239.0.0.1:5000", false, nullptr, 0,
       {{E, "error parsing uri udp://@239.0.0.1:5000: wrong protocol (udp != krtp)"}}},
      {"krtpx://239.0.0.1:5000", false, nullptr, 0,
       {{E, "error parsing uri krtpx://239.0.0.1:5000: wrong protocol (krtpx != krtp)"}}},
      {"239.0.0.1:5000", false, nullptr, 0, {{E, "error parsing uri 239.0.0.1:5000: no protocol"}}},
      {"", false, nullptr, 0, {{E, "error parsing uri : no protocol"}}},
      {nullptr, false, nullptr, 0, {{E, "error parsing uri (null): no protocol"}}},
      // no location (no "://", or an invalid escape in it): no log line
      {"krtp:239.0.0.1:5000", false, nullptr, 0, {}},
      {"krtp://%zz:5000", false, nullptr, 0, {}},
      {"krtp://239.0.0.1%2F:5000", false, nullptr, 0, {}},
  };
  return table;
}

std::string describe(const std::vector<rtpsrctest::LogCapture::Line>& lines) {
  std::string out;
  for (const auto& l : lines) out += std::string(gst_debug_level_get_name(l.level)) + " " + l.text + "\n";
  return out;
}

TEST(KrtpUriParse, EveryFormAndFailure) {
  for (const ParseCase& c : cases()) {
    SCOPED_TRACE(c.uri ? c.uri : "(null uri)");
    rtpsrctest::LogCapture log;

    gchar sentinel[] = "untouched";
    gchar* host = sentinel;
    guint16 port = 4242;
    gboolean ok = gst_tilu_rtpsrc_parse_uri(c.uri, &host, &port);

    ASSERT_EQ(bool(ok), c.ok);
    if (c.ok) {
      ASSERT_NE(host, sentinel);
      EXPECT_STREQ(host, c.host);
      EXPECT_EQ(port, c.port);
      g_free(host);
    } else {
      EXPECT_EQ(host, sentinel);
      EXPECT_EQ(port, 4242);
    }

    auto lines = log.lines();
    ASSERT_EQ(lines.size(), c.log.size()) << describe(lines);
    for (size_t i = 0; i < lines.size(); i++) {
      EXPECT_EQ(lines[i].level, c.log[i].level) << lines[i].text;
      EXPECT_EQ(lines[i].text, c.log[i].text);
      EXPECT_FALSE(lines[i].has_object) << "the parser logs without an object";
    }
  }
}

}  // namespace
