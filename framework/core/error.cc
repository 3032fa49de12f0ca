#include "framework/core/error.h"

namespace framework {

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return payload_ ? payload_->text : kEmpty;
}

}  // namespace framework
