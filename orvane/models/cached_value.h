// Whether a value found in the cache decodes as the answer that a query
// stores under its key, told without a query, a Redis command or a log line.
// The decoding is the one of the query's own read (cache::Decode, which
// cache::DoGet uses). A value that decodes is answered from as it is; one
// that does not sends the query to MySQL.
#pragma once

#include <string>

namespace orvane::models {

// Root, project and user daily queries: a list of MorlaData.
bool DailyValueDecodes(const std::string& text);
// Root, project and user sum queries: one MorlaData.
bool SumValueDecodes(const std::string& text);
// Root, project and user total queries: a total answer.
bool TotalValueDecodes(const std::string& text);
// Company daily query: an OverViewS.
bool CompanyDailyValueDecodes(const std::string& text);
// Company sum query: one OverView.
bool CompanySumValueDecodes(const std::string& text);

}  // namespace orvane::models
