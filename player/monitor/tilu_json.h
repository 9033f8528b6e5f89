// The monitor's JSON (the alarm log's lines, the status document) is made with json-glib; these
// are the two steps every document repeats.
#pragma once

#include <json-glib/json-glib.h>

#include <memory>
#include <string>

#include "glib_ptr.h"

// A string member. The playlist's captions and attributes are bytes as the file has them: what
// is not UTF-8 becomes U+FFFD, so that the document stays JSON that a parser accepts.
inline void tilu_json_add_string(JsonBuilder* builder, const char* name, const char* value) {
  json_builder_set_member_name(builder, name);
  glibx::CharPtr valid(g_utf8_make_valid(value ? value : "", -1));
  json_builder_add_string_value(builder, valid.get());
}

// The builder's document as compact text.
inline std::string tilu_json_text(JsonBuilder* builder) {
  auto root = std::unique_ptr<JsonNode, void (*)(JsonNode*)>(json_builder_get_root(builder), json_node_unref);
  auto generator = glibx::Ref<JsonGenerator>::adopt(json_generator_new());
  json_generator_set_root(generator.get(), root.get());
  glibx::CharPtr text(json_generator_to_data(generator.get(), nullptr));
  return text.get();
}
