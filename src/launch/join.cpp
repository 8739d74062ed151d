#include "launch/join.h"

#include "commands/registry.h"

namespace mavren {

util::Result<util::Json> join_match(const framework::AppHandle&, const ServiceConfig&,
                                    const framework::Window&, std::string) {
  return not_yet();
}

}  // namespace mavren
