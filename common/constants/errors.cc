/*
 * Turns an error record into text or JSON and builds records from catalogue codes. Json() reaches
 * to_json through nlohmann's argument-dependent lookup, so the two must stay in one namespace.
 */
#include "common/constants/errors.h"

#include <memory>
#include <nlohmann/json.hpp>

namespace constants {

std::string Error::ErrorText() const { return std::to_string(Code.Value()) + " - " + Message; }

std::string Error::Json() const {
  // By default dump throws on invalid UTF-8; the replace handler prevents that.
  return nlohmann::json(*this).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ErrorRef NewError(ErrorCode code) {
  return std::make_shared<const Error>(Error{code, code.String()});
}

framework::Error ToFrameworkError(const Error& error) {
  return framework::Error::New(error.ErrorText());
}

void to_json(nlohmann::json& json, const Error& error) {
  json = nlohmann::json{{"code", error.Code.Value()}, {"msg", error.Message}};
}

}  // namespace constants
