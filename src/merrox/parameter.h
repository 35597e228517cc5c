#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

// Typed reads of the deployed parameter dictionary: an object whose values are
// booleans, numbers, texts or lists of texts (screen parameters are always text).
namespace orvane::merrox {

using Params = json::Json;

// Each returns the caller's value when it is set (not empty, not 0, true),
// else the default when the key is absent, else the value when it has the
// expected type, else an error naming the key and the value.
Result<std::string> ParseStringValue(const Params& params, std::string_view key, std::string_view def,
                                     std::string_view callerValue);
// Numbers are cut toward zero; values beyond the 64-bit range are clamped.
Result<int64_t> ParseIntValue(const Params& params, std::string_view key, int64_t def, int64_t callerValue);
Result<double> ParseFloatValue(const Params& params, std::string_view key, double def, double callerValue);
Result<bool> ParseBoolValue(const Params& params, std::string_view key, bool def, bool callerValue);
Result<std::optional<std::vector<std::string>>> ParseArrayValue(
    const Params& params, std::string_view key, const std::optional<std::vector<std::string>>& def,
    const std::optional<std::vector<std::string>>& callerValue);

// A text parameter holding a decimal 64-bit integer; the default when absent.
// A value that is not text is an error.
Result<int64_t> ParseIntScreenParam(const Params& params, std::string_view key, int64_t def);
// A text parameter holding a boolean ("1", "t", "true", ... "0", "f", "false"...);
// the default when absent. A value that is not text is an error.
Result<bool> ParseBoolScreenParam(const Params& params, std::string_view key, bool def);

// Boolean text as "1", "t", "T", "TRUE", "true", "True" and the false forms.
Result<bool> ParseBoolText(std::string_view text);
Result<int64_t> ParseIntText(std::string_view text);

// The default text form of a parameter value: texts as they are, numbers in
// the shortest %g form, lists as [a b].
std::string ValueText(const json::Json& value);

// Copy of the parameters with "api_key" masked, for logs and status.
Params MaskApiKey(const Params& params);
std::string MaskSecret(std::string_view secret);

}  // namespace orvane::merrox
