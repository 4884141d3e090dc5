#include "packages/base/dynamic.h"

namespace vumo {

nlohmann::json StructToJson(const pb::Struct& s) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : s.fields()) {
    out[key] = ValueToJson(value);
  }
  return out;
}

nlohmann::json ValueToJson(const pb::Value& v) {
  switch (v.kind_case()) {
    case pb::Value::kNumberValue:
      return v.number_value();
    case pb::Value::kStringValue:
      return v.string_value();
    case pb::Value::kBoolValue:
      return v.bool_value();
    case pb::Value::kStructValue:
      return StructToJson(v.struct_value());
    case pb::Value::kListValue: {
      nlohmann::json out = nlohmann::json::array();
      const auto& values = v.list_value().values();
      out.get_ref<nlohmann::json::array_t&>().reserve(values.size());
      for (const auto& item : values) {
        out.push_back(ValueToJson(item));
      }
      return out;
    }
    case pb::Value::kNullValue:
    case pb::Value::KIND_NOT_SET:
      break;
  }
  // A value with no kind set carries nothing; it reads as null like an explicit null.
  return nullptr;
}

namespace {

// Builds in place: a chat history is hundreds of nested values, and filling each one
// where it lives avoids a temporary and a move per value.
void FillStruct(const nlohmann::json& j, pb::Struct* out);

void FillValue(const nlohmann::json& j, pb::Value* out) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      out->set_bool_value(j.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      out->set_number_value(j.get<double>());
      break;
    case nlohmann::json::value_t::string:
      out->set_string_value(j.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::object:
      FillStruct(j, out->mutable_struct_value());
      break;
    case nlohmann::json::value_t::array: {
      auto* list = out->mutable_list_value()->mutable_values();
      list->Reserve(static_cast<int>(j.size()));
      for (const auto& item : j) {
        FillValue(item, list->Add());
      }
      break;
    }
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      // Binary and discarded values have no Struct form; they travel as null.
      out->set_null_value(pb::NULL_VALUE);
      break;
  }
}

void FillStruct(const nlohmann::json& j, pb::Struct* out) {
  auto* fields = out->mutable_fields();
  for (const auto& [key, value] : j.get_ref<const nlohmann::json::object_t&>()) {
    FillValue(value, &(*fields)[key]);
  }
}

}  // namespace

pb::Struct JsonToStruct(const nlohmann::json& j) {
  pb::Struct out;
  if (j.is_object()) FillStruct(j, &out);
  return out;
}

pb::Value JsonToValue(const nlohmann::json& j) {
  pb::Value out;
  FillValue(j, &out);
  return out;
}

}  // namespace vumo
