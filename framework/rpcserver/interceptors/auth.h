// The authentication interceptors: a call whose caller the authenticator refuses ends with the
// authenticator's status ("app/token required", "access denied", or in strict mode the lookup's
// error) before the rest of the chain runs. The stream form checks the stream's context once,
// before the handler.
#pragma once

#include <memory>

#include "framework/rpcserver/authenticator.h"
#include "framework/rpcserver/service_desc.h"

namespace framework::rpcserver::interceptors {

// The interceptors share `auth`: a handler may return through them after its owner is gone.
UnaryInterceptor UnaryAuth(std::shared_ptr<const Authenticator> auth);
StreamInterceptor StreamAuth(std::shared_ptr<const Authenticator> auth);

}  // namespace framework::rpcserver::interceptors
