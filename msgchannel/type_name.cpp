#include "msgchannel/type_name.h"

#include <memory>
#include <shared_mutex>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace vumo::msgchannel {
namespace {

struct NameTable {
  std::shared_mutex mu;
  // Node-based, so a name handed out stays where it is while others are added.
  std::unordered_map<std::type_index, std::unique_ptr<const std::string>> names;
};

NameTable& Table() {
  static auto* table = new NameTable();  // used until the last packet of the process
  return *table;
}

}  // namespace

const std::string& TypeNameOf(const google::protobuf::MessageLite& m) {
  NameTable& t = Table();
  const std::type_index type(typeid(m));
  {
    std::shared_lock lock(t.mu);
    auto it = t.names.find(type);
    if (it != t.names.end()) return *it->second;
  }
  auto name = std::make_unique<const std::string>(m.GetTypeName());
  std::unique_lock lock(t.mu);
  return *t.names.try_emplace(type, std::move(name)).first->second;
}

}  // namespace vumo::msgchannel
