#include "portal/calib_portal.h"

namespace zembra::portal {

void CalibServerHandlerClass::do_POST() {
  log_request("POST");
  // No action path is known: every POST is answered like an unknown path.
  request_.send_response(404);
  request_.end_headers();
}

}  // namespace zembra::portal
