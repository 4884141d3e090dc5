/*
 * Turns a YAML or JSON text into the configuration the edge gives its nodes. The text is parsed by
 * yaml-cpp and converted whole to a JSON tree first, so the checks that follow deal with one kind
 * of value. The first problem found stops the reading and comes back as an error naming the
 * source, with no partial result; keys that are not looked up are ignored.
 */
#include "tools/devedge/edge_config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "packages/base/dynamic.h"

namespace vumo::devedge {

namespace {

// A plain YAML scalar as JSON: null, a boolean, a number, else text. Quoted scalars
// (tag "!") stay text.
nlohmann::json scalarToJson(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  // Has to come first, or a quoted "null" or "2" would turn into null or a number.
  if (n.Tag() == "!") return s;
  if (s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (!s.empty()) {
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    // A number only if strtod used the whole text and stayed in range: 1.5 passes, while 1.2.3
    // stops early and stays text.
    if (errno == 0 && end == s.c_str() + s.size()) return d;
  }
  return s;
}

nlohmann::json yamlToJson(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return scalarToJson(n);
    case YAML::NodeType::Sequence: {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& e : n) arr.push_back(yamlToJson(e));
      return arr;
    }
    case YAML::NodeType::Map: {
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& kv : n) obj[kv.first.Scalar()] = yamlToJson(kv.second);
      return obj;
    }
    default:
      return nullptr;
  }
}

// Gives an empty string both for a missing key and for a value that is not text, so an unquoted 7
// as a name reads as empty.
std::string text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

Result<vumo::AdapterConfig> adapterFrom(const nlohmann::json& entry, size_t index,
                                        const std::string& name) {
  if (!entry.is_object()) return Errorf("{}: adapters[{}]: not a mapping", name, index);
  vumo::AdapterConfig a;
  a.set_type(text(entry, "type"));
  if (a.type().empty()) return Errorf("{}: adapters[{}]: type is required", name, index);
  a.set_name(text(entry, "name"));
  a.set_target(text(entry, "target"));
  auto enabled = entry.find("enabled");
  // A missing key means enabled. A value that is not a boolean means disabled: yes is text here,
  // as scalarToJson knows only the true and false spellings.
  a.set_enabled(enabled == entry.end() || (enabled->is_boolean() && enabled->get<bool>()));
  auto settings = entry.find("settings");
  if (settings != entry.end() && settings->is_object()) {
    *a.mutable_settings() = JsonToStruct(*settings);
  }
  return a;
}

}  // namespace

Result<EdgeConfig> ParseEdgeConfig(const std::string& content, const std::string& name) {
  nlohmann::json root;
  try {
    root = yamlToJson(YAML::Load(content));
  } catch (const YAML::Exception& e) {
    return Errorf("{}: {}", name, e.what());
  }
  if (root.is_array()) root = nlohmann::json{{"adapters", root}};
  // An empty file parses as null and gives a configuration without adapters.
  if (root.is_null()) root = nlohmann::json::object();
  if (!root.is_object()) return Errorf("{}: want a mapping or a list of adapters", name);

  EdgeConfig cfg;
  cfg.node_id = text(root, "node_id");
  cfg.alias = text(root, "alias");
  auto adapters = root.find("adapters");
  if (adapters != root.end() && !adapters->is_null()) {
    if (!adapters->is_array()) return Errorf("{}: adapters: want a list", name);
    for (size_t i = 0; i < adapters->size(); ++i) {
      auto a = adapterFrom((*adapters)[i], i, name);
      if (!a.ok()) return a.error();
      *cfg.payload.add_adapters() = std::move(*a);
    }
  }
  auto runtime = root.find("runtime");
  if (runtime != root.end() && runtime->is_object()) {
    auto* rt = cfg.payload.mutable_runtime();
    auto conc = runtime->find("concurrency");
    // The number is a double here, so a fraction is cut off: 3.7 becomes 3.
    if (conc != runtime->end() && conc->is_number()) rt->set_concurrency(conc->get<int32_t>());
    rt->set_workspace_root(text(*runtime, "workspace_root"));
  }
  return cfg;
}

Result<EdgeConfig> LoadEdgeConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Errorf("open {}: cannot read the file", path);
  std::stringstream buf;
  buf << in.rdbuf();
  return ParseEdgeConfig(buf.str(), path);
}

}  // namespace vumo::devedge
