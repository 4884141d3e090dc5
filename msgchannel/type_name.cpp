#include "msgchannel/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <shared_mutex>
#include <typeindex>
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

namespace internal {

std::string NameFromCppType(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || demangled == nullptr) return "";
  std::string name;
  for (const char* p = demangled.get(); *p != '\0'; ++p) {
    if (p[0] == ':' && p[1] == ':') {
      name += '.';
      ++p;
    } else {
      name += *p;
    }
  }
  return name;
}

void RememberTypeName(const std::type_info& type, const std::string& name) {
  NameTable& t = Table();
  std::unique_lock lock(t.mu);
  t.names.try_emplace(std::type_index(type), std::make_unique<const std::string>(name));
}

}  // namespace internal

const std::string& TypeNameOf(const google::protobuf::Message& m) {
  NameTable& t = Table();
  {
    std::shared_lock lock(t.mu);
    auto it = t.names.find(std::type_index(typeid(m)));
    if (it != t.names.end()) return *it->second;
  }
  return m.GetDescriptor()->full_name();
}

}  // namespace vumo::msgchannel
