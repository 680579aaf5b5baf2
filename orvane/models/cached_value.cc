#include "orvane/models/cached_value.h"

#include <exception>
#include <vector>

#include "orvane/common/records.h"
#include "utils/json.h"
#include "utils/json_reader.h"

namespace orvane::models {
namespace {

template <class T>
bool decodes(const std::string& text) {
  T value{};
  utils::JsonReader reader(text);
  if (common::ReadJson(reader, &value) && reader.End()) return true;
  try {
    value = utils::Json::parse(text).template get<T>();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool DailyValueDecodes(const std::string& text) {
  return decodes<std::vector<common::MorlaData>>(text);
}
bool SumValueDecodes(const std::string& text) { return decodes<common::MorlaData>(text); }
bool TotalValueDecodes(const std::string& text) { return decodes<common::TotalRsp>(text); }
bool CompanyDailyValueDecodes(const std::string& text) { return decodes<common::OverViewS>(text); }
bool CompanySumValueDecodes(const std::string& text) { return decodes<common::OverView>(text); }

}  // namespace orvane::models
