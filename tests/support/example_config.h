// Service addresses for tests that never reach the service: the rules that
// compare against the site and API addresses only read them.
#pragma once

#include "service_config/service_config.h"

namespace testsupport {

inline mavren::ServiceConfig example_service_config() {
  mavren::ServiceConfig c;
  c.site_url = "https://mavren.example";
  c.api_url = "https://api.mavren.example";
  return c;
}

}  // namespace testsupport
