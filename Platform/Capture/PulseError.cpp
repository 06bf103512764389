/*
 * Maps a libpulse error number to a PulseError: a few numbers select a specific Code, and any
 * other becomes operationFailed. The message joins the caller's context and libpulse's description
 * with ": ".
 */
#include "Platform/Capture/PulseError.hpp"

#include <pulse/def.h>
#include <pulse/error.h>

namespace capture {

PulseError PulseError::fromPulseErrno(int error, const std::string& what) {
  Code code = Code::operationFailed;
  switch (error) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_ACCESS:
      code = Code::connectionFailed;
      break;
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_BADSTATE:
      code = Code::connectionLost;
      break;
    case PA_ERR_TIMEOUT:
      code = Code::timedOut;
      break;
    case PA_ERR_NOENTITY:
      code = Code::noSuchEntity;
      break;
    case PA_ERR_KILLED:
      code = Code::streamKilled;
      break;
    // Numbers not listed, PA_ERR_UNKNOWN among them, keep operationFailed.
    default:
      break;
  }
  return PulseError(code, what + ": " + pa_strerror(error));
}

}  // namespace capture
