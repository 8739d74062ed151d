#include "logs/log_upload.h"

#include <string>

#include "logs/logs.h"

namespace logs {

// FIXME: the log upload is built on its own branch; this stand-in keeps the
// freeze tick's call in place until the two are joined.
void request_log_upload(const framework::AppHandle&, std::string_view reason) {
  info("log upload (" + std::string(reason) + ") requested; uploads are not built in this branch");
}

}  // namespace logs
